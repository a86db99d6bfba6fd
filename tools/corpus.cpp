#include "corpus.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace Korvel::Cli {
namespace {

namespace fs = std::filesystem;

// Extensions of the formats libsndfile reads, with their common variants. Header-less raw files
// are left out: they cannot be read without being told their layout.
constexpr std::array<std::string_view, 31> kAudioExtensions{"aif", "aifc", "aiff", "au",  "avr",  "caf",  "flac", "htk",
                                                            "iff", "m1a",  "mat",  "mp2", "mp3",  "mpc",  "nist", "oga",
                                                            "ogg", "opus", "paf",  "pvf", "rf64", "sd2",  "sds",  "sf",
                                                            "snd", "sph",  "voc",  "w64", "wav",  "wave", "wve"};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// plain char can give for bytes above 0x7f.
std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool IsHidden(const fs::path& name) { return name.native().starts_with('.'); }

// A failure gives 0 instead of an error: the size only feeds estimates, and a file that cannot be
// read fails when it is opened.
std::uintmax_t SizeOrZero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// A file or folder as the file system identifies it, whatever path reaches it.
struct Identity {
  dev_t device;
  ino_t inode;
  auto operator<=>(const Identity&) const = default;
};

// stat follows links, so a link and its target get the same identity. Without a result callers
// skip their duplicate check and keep the entry.
std::optional<Identity> IdentityOf(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return Identity{status.st_dev, status.st_ino};
}

InputFile Entry(const fs::path& root, const fs::path& relative) {
  InputFile entry;
  entry.display = (root / relative).string();
  entry.path = root / relative;
  entry.relative = relative;
  return entry;
}

// Walks one directory level at a time so that an unreadable folder becomes a failing entry of its
// own instead of ending or silently shortening the walk. `walked` holds every folder entered, so
// that followed links can neither loop nor walk a folder twice. Followed links are entered only
// once every real folder has been, in path order: a folder is then walked under its own path, and
// the links to it are the ones skipped, whatever order the directories list their entries in.
class Walker {
 public:
  Walker(const fs::path& root, const CollectOptions& options, std::vector<InputFile>& found)
      : root_(root), options_(options), found_(found) {}

  void Run() {
    if (const auto id = IdentityOf(root_)) walked_.emplace(*id, fs::path());
    Walk(fs::path());
    while (!links_.empty()) {
      std::vector<fs::path> round = std::move(links_);
      links_.clear();
      std::sort(round.begin(), round.end());
      for (const auto& relative : round) {
        const auto id = IdentityOf(root_ / relative);
        if (const auto [it, entered] = id ? walked_.emplace(*id, relative) : std::pair{walked_.end(), true}; !entered) {
          Skip(relative, "leads to a directory this walk has already entered (" +
                             (it->second.empty() ? root_ : root_ / it->second).string() + ")");
        } else {
          Walk(relative);
        }
      }
    }
  }

 private:
  void Walk(const fs::path& relative) {
    std::error_code ec;
    // With an error code the iterator does not throw; on failure it equals the end iterator and ec
    // holds the reason.
    fs::directory_iterator it(root_ / relative, ec);
    const auto unreadable = [&] {
      InputFile entry = Entry(root_, relative);
      entry.error = "cannot read directory: " + ec.message();
      found_.push_back(std::move(entry));
    };
    if (ec) return unreadable();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path name = it->path().filename();
      if (!IsHidden(name)) Visit(*it, relative / name);
    }
    // A failed increment also turns the iterator into the end, so the loop stops as if finished
    // and only ec tells the difference. Entries found before the failure stay in the list.
    if (ec) unreadable();
  }

  void Visit(const fs::directory_entry& item, const fs::path& relative) {
    std::error_code ec;
    const bool link = item.is_symlink(ec);
    const fs::file_status target = item.status(ec);  // follows a link
    if (link && !fs::exists(target)) {
      const fs::path pointee = fs::read_symlink(item.path(), ec);
      // A loop may be a folder's or a file's: whatever its name, it is worth a word.
      struct stat status {};
      if (::stat(item.path().c_str(), &status) != 0 && errno == ELOOP) {
        return Skip(relative, "symbolic link loop (to " + pointee.string() + ", which leads back to it)");
      }
      if (IsAudioFileName(relative) || IsAudioFileName(pointee)) {
        Skip(relative, "dangling symbolic link (to " + pointee.string() + ")");
      }
      return;
    }
    if (fs::is_directory(target)) {
      if (link && !options_.follow_symlinks) {
        return Skip(relative, "symbolic link to a directory, not followed (--follow-symlinks follows it)");
      }
      if (link) return links_.push_back(relative);
      const auto id = IdentityOf(item.path());
      if (id && !walked_.emplace(*id, relative).second) {
        return Skip(relative, "leads to a directory this walk has already entered");
      }
      return Walk(relative);
    }
    if (!IsAudioFileName(relative)) return;
    if (!fs::is_regular_file(target)) return Skip(relative, "not a regular file");
    InputFile entry = Entry(root_, relative);
    entry.bytes = SizeOrZero(entry.path);
    found_.push_back(std::move(entry));
  }

  void Skip(const fs::path& relative, std::string reason) {
    InputFile entry = Entry(root_, relative);
    entry.skip_reason = std::move(reason);
    found_.push_back(std::move(entry));
  }

  const fs::path root_;
  const CollectOptions& options_;
  std::vector<InputFile>& found_;
  std::map<Identity, fs::path> walked_;  // by the path it was entered by
  std::vector<fs::path> links_;          // links to folders met, to follow after the real folders
};

std::vector<InputFile> ExpandDirectory(const std::string& argument, const CollectOptions& options) {
  std::vector<InputFile> found;
  Walker(argument, options, found).Run();
  // Comparing native strings makes the order independent of locale and of the order the file
  // system lists entries. '-' sorts before '/', so "a-b.wav" comes before "a/b.wav".
  std::sort(found.begin(), found.end(),
            [](const InputFile& a, const InputFile& b) { return a.relative.native() < b.relative.native(); });
  const bool any_audio = std::any_of(found.begin(), found.end(), [](const InputFile& f) { return f.is_analysed(); });
  // Skipped and failing entries do not count as audio, so this entry can stand beside them and
  // their own reasons are still reported.
  if (!any_audio) {
    InputFile entry;
    entry.display = argument;
    entry.path = argument;
    entry.error = "no audio files found in this directory";
    found.push_back(std::move(entry));
  }
  return found;
}

// Links every entry that reaches a file already in the list to the first that does, so that the
// file is analysed once while every path that names it keeps its row and its output.
void LinkSameFiles(std::vector<InputFile>& files) {
  std::map<Identity, std::size_t> first;
  for (std::size_t i = 0; i < files.size(); ++i) {
    InputFile& file = files[i];
    if (!file.is_analysed() || file.is_stdin()) continue;
    const auto id = IdentityOf(file.path);
    if (!id) continue;
    const auto [it, inserted] = first.emplace(*id, i);
    if (!inserted) {
      file.same_file_as = it->second;
      files[it->second].same_file_as = it->second;
    }
  }
}

// A trailing slash shows up as an empty last part and is refused too.
bool IsSafeRelative(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
  return std::none_of(path.begin(), path.end(),
                      [](const fs::path& part) { return part.empty() || part == "." || part == ".."; });
}

}  // namespace

bool IsAudioFileName(const fs::path& path) {
  std::string extension = path.extension().string();
  // Covers both no extension and a lone dot, as in "take.". The name ".wav" has no extension by
  // the rules of std::filesystem.
  if (extension.size() < 2) return false;
  extension = Lowercase(extension.substr(1));
  const auto matches = [&](std::string_view known) { return known == extension; };
  return std::any_of(kAudioExtensions.begin(), kAudioExtensions.end(), matches);
}

InputList CollectInputs(const std::vector<std::string>& arguments, const CollectOptions& options) {
  InputList list;
  list.several = arguments.size() > 1;
  std::map<Identity, std::string> walked;  // directory arguments, by what they are
  for (const auto& argument : arguments) {
    std::error_code ec;
    if (argument != "-" && options.recursive && fs::is_directory(argument, ec)) {
      list.several = true;
      const auto id = IdentityOf(argument);
      if (id && !walked.emplace(*id, argument).second) {
        InputFile entry;
        entry.display = argument;
        entry.path = argument;
        entry.skip_reason = "the same directory as " + walked.at(*id) + ", walked once";
        list.files.push_back(std::move(entry));
        continue;
      }
      auto found = ExpandDirectory(argument, options);
      list.files.insert(list.files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      continue;
    }
    InputFile entry;
    entry.display = argument;
    entry.path = argument;
    entry.relative = argument == "-" ? fs::path("stdin") : fs::path(argument).filename();
    if (argument != "-") entry.bytes = SizeOrZero(argument);
    list.files.push_back(std::move(entry));
  }
  LinkSameFiles(list.files);
  return list;
}

// Only the last extension is replaced: "sub/a.b.wav" with ".tsv" gives "sub/a.b.tsv". A path that
// still starts with ".." after normalising, or is empty, becomes "unnamed" plus the extension.
fs::path OutputRelativePath(const InputFile& file, std::string_view extension) {
  fs::path relative = file.relative.lexically_normal();
  if (!IsSafeRelative(relative)) relative = "unnamed";
  relative.replace_extension(fs::path(std::string(extension)));
  return relative;
}

void RefuseOutputCollisions(std::vector<InputFile>& files, const std::vector<fs::path>& outputs) {
  std::map<fs::path::string_type, std::size_t> first_owner;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].is_analysed()) continue;
    const auto [it, inserted] = first_owner.emplace(outputs[i].native(), i);
    if (!inserted && files[i].same_file_as && files[i].same_file_as == files[it->second].same_file_as) {
      files[i].skip_reason = "the same file as " + files[it->second].message_name() + ", whose output it shares";
    } else if (!inserted) {
      files[i].error = "its output " + outputs[i].string() + " would replace that of " +
                       files[it->second].message_name() + "; rename one of the two";
    }
  }
}

std::vector<std::size_t> ShardPositions(std::size_t count, const Shard& shard) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < count; ++i) {
    if (shard.Contains(i)) positions.push_back(i);
  }
  return positions;
}

}  // namespace Korvel::Cli
