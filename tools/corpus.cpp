#include "corpus.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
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

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool IsHidden(const fs::path& name) { return name.native().starts_with('.'); }

std::uintmax_t SizeOrZero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Walks one directory level at a time so that an unreadable folder becomes a failing entry of its
// own instead of ending or silently shortening the walk.
void Walk(const fs::path& root, const fs::path& relative, std::vector<InputFile>& found) {
  std::error_code ec;
  fs::directory_iterator it(root / relative, ec);
  const auto unreadable = [&] {
    InputFile entry;
    entry.display = (root / relative).string();
    entry.path = root / relative;
    entry.relative = relative;
    entry.error = "cannot read directory: " + ec.message();
    found.push_back(std::move(entry));
  };
  if (ec) return unreadable();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (IsHidden(name)) continue;
    std::error_code status_ec;
    if (!it->is_symlink(status_ec) && it->is_directory(status_ec)) {
      Walk(root, relative / name, found);
    } else if (it->is_regular_file(status_ec) && IsAudioFileName(name)) {
      InputFile entry;
      entry.display = (root / relative / name).string();
      entry.path = root / relative / name;
      entry.relative = relative / name;
      entry.bytes = SizeOrZero(entry.path);
      found.push_back(std::move(entry));
    }
  }
  if (ec) unreadable();
}

std::vector<InputFile> ExpandDirectory(const std::string& argument) {
  std::vector<InputFile> found;
  Walk(argument, fs::path(), found);
  std::sort(found.begin(), found.end(),
            [](const InputFile& a, const InputFile& b) { return a.relative.native() < b.relative.native(); });
  if (found.empty()) {
    InputFile entry;
    entry.display = argument;
    entry.path = argument;
    entry.error = "no audio files found in this directory";
    found.push_back(std::move(entry));
  }
  return found;
}

bool IsSafeRelative(const fs::path& path) {
  if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
  return std::none_of(path.begin(), path.end(),
                      [](const fs::path& part) { return part.empty() || part == "." || part == ".."; });
}

}  // namespace

bool IsAudioFileName(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() < 2) return false;
  extension = Lowercase(extension.substr(1));
  const auto matches = [&](std::string_view known) { return known == extension; };
  return std::any_of(kAudioExtensions.begin(), kAudioExtensions.end(), matches);
}

InputList CollectInputs(const std::vector<std::string>& arguments, bool recursive) {
  InputList list;
  list.several = arguments.size() > 1;
  for (const auto& argument : arguments) {
    std::error_code ec;
    if (argument != "-" && recursive && fs::is_directory(argument, ec)) {
      auto found = ExpandDirectory(argument);
      list.files.insert(list.files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      list.several = true;
      continue;
    }
    InputFile entry;
    entry.display = argument;
    entry.path = argument;
    entry.relative = argument == "-" ? fs::path("stdin") : fs::path(argument).filename();
    if (argument != "-") entry.bytes = SizeOrZero(argument);
    list.files.push_back(std::move(entry));
  }
  return list;
}

fs::path OutputRelativePath(const InputFile& file, std::string_view extension) {
  fs::path relative = file.relative.lexically_normal();
  if (!IsSafeRelative(relative)) relative = "unnamed";
  relative.replace_extension(fs::path(std::string(extension)));
  return relative;
}

void RefuseOutputCollisions(std::vector<InputFile>& files, const std::vector<fs::path>& outputs) {
  std::map<fs::path::string_type, std::size_t> first_owner;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].error.empty()) continue;
    const auto [it, inserted] = first_owner.emplace(outputs[i].native(), i);
    if (!inserted) {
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
