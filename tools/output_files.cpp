#include "output_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "errors.h"

namespace Korvel::Cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporaryMarker = ".korvel-tmp-";
constexpr std::size_t kTemporarySuffix = 6;  // the XXXXXX of mkostemp
// Keeps ".NAME.korvel-tmp-XXXXXX" within the 255-byte limit of a file name.
constexpr std::size_t kMaxNameInTemporary = 200;

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

mode_t FileModeUnderUmask() {
  // umask can only be read by setting it; this runs once, before any thread creates files.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::string ErrnoText() { return std::strerror(errno); }

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void CreateParents(const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw FileError("cannot create output folder " + parent.string() + ": " + ec.message());
}

}  // namespace

OutputFiles::OutputFiles() : mode_(FileModeUnderUmask()) {}

fs::path OutputFiles::CreateTemporary(const fs::path& target, int& fd) {
  const std::string name = target.filename().string().substr(0, kMaxNameInTemporary);
  std::string pattern = (target.parent_path() / ("." + name + std::string(kTemporaryMarker) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const std::lock_guard lock(mutex_);
  if (abandoned_) throw Abandoned{};
  for (;;) {
    std::copy(pattern.begin(), pattern.end(), buffer.begin());
    fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) throw FileError("cannot create " + target.string() + ": " + ErrnoText());
    // The lock tells other runs that the file is ours. One cleaning up in between may have removed
    // it, taking it for abandoned: then it has no name any more, and another one is made.
    struct stat status {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &status) == 0 && status.st_nlink > 0) break;
    ::close(fd);
  }
  fs::path temporary(buffer.data());
  pending_.insert(temporary);
  return temporary;
}

void OutputFiles::Discard(const fs::path& temporary) noexcept {
  const std::lock_guard lock(mutex_);
  // After Abandon the name is no longer ours: it was removed then.
  if (pending_.erase(temporary) > 0) ::unlink(temporary.c_str());
}

namespace {

bool SetModified(int fd, fs::file_time_type modified) {
  const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())}};
  return ::futimens(fd, times) == 0;
}

}  // namespace

void OutputFiles::Write(const fs::path& target, std::string_view bytes, std::optional<fs::file_time_type> modified) {
  Write(target, Pieces([bytes](const std::function<void(std::string_view)>& write) { write(bytes); }), modified);
}

void OutputFiles::Write(const fs::path& target, const Pieces& pieces, std::optional<fs::file_time_type> modified) {
  CreateParents(target);
  int fd = -1;
  const fs::path temporary = CreateTemporary(target, fd);
  // Closing releases the file's lock, so it stays open until it has its final name.
  const FileCloser closer{fd};
  bool written = true;
  try {
    pieces([&](std::string_view bytes) { written = written && WriteAll(fd, bytes); });
  } catch (...) {
    Discard(temporary);
    throw;
  }
  if (!(written && ::fchmod(fd, mode_) == 0 && (!modified || SetModified(fd, *modified)) && ::fsync(fd) == 0)) {
    const std::string reason = ErrnoText();
    Discard(temporary);
    throw FileError("cannot write " + target.string() + ": " + reason);
  }
  // Renaming under the mutex means Abandon either sees the temporary or comes after the rename.
  std::unique_lock lock(mutex_);
  if (abandoned_) throw Abandoned{};
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string reason = ErrnoText();
    lock.unlock();
    Discard(temporary);
    throw FileError("cannot write " + target.string() + ": " + reason);
  }
  pending_.erase(temporary);
}

void OutputFiles::Abandon() noexcept {
  const std::lock_guard lock(mutex_);
  for (const auto& temporary : pending_) ::unlink(temporary.c_str());
  pending_.clear();
  abandoned_ = true;
}

std::size_t RemoveAbandonedTemporaryFiles(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto marker = name.find(kTemporaryMarker);
    if (!name.starts_with('.') || marker == std::string::npos ||
        name.size() != marker + kTemporaryMarker.size() + kTemporarySuffix) {
      continue;
    }
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    const FileCloser closer{fd};
    struct stat held {};
    struct stat named {};
    // Locked: a live run is writing it. Unlocked but renamed meanwhile: it is no temporary now.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || ::lstat(it->path().c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev || !S_ISREG(named.st_mode)) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void PrepareOutputDirectory(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) throw FileError("cannot create output directory: " + ec.message());
  if (!fs::is_directory(directory, ec)) throw FileError("cannot use as output directory: not a directory");
  std::string pattern = (directory / ".korvel-probe-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) throw FileError("cannot write to output directory: " + ErrnoText());
  ::close(fd);
  ::unlink(buffer.data());
}

}  // namespace Korvel::Cli
