// Output files that appear under their final name only once they are complete.
#ifndef KORVEL_TOOLS_OUTPUT_FILES_H
#define KORVEL_TOOLS_OUTPUT_FILES_H

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Korvel::Cli {

// Thrown by OutputFiles::Write once the run has been abandoned.
struct Abandoned {};

// Thread safety: Write may run on any number of threads at once, and Abandon on any thread.
class OutputFiles {
 public:
  OutputFiles();

  // Writes `bytes` to a hidden temporary file beside `target` (".NAME.korvel-tmp-XXXXXX", created
  // exclusively and locked while it is written), flushes it to disk and renames it to `target`,
  // creating missing parent folders. `target` therefore holds either its old content or the
  // complete new one, never a part.
  // `modified`, when given, becomes the file's modification time: the time its input was read, so
  // that an input changed while it was analysed is newer than the output made from it.
  // Throws FileError naming the target and the reason, Abandoned after Abandon().
  void Write(const std::filesystem::path& target, std::string_view bytes,
             std::optional<std::filesystem::file_time_type> modified = std::nullopt);
  // Hands out the bytes of a file piece by piece.
  using Producer = std::function<void(const std::function<void(std::string_view)>& append)>;
  // The same as Write, with the bytes that `produce` appends, written to the temporary file as
  // they come. Whatever `produce` throws propagates, with the temporary file removed; after
  // Abandon(), the next append throws Abandoned.
  void WriteStreamed(const std::filesystem::path& target, const Producer& produce,
                     std::optional<std::filesystem::file_time_type> modified = std::nullopt);

  // Removes every temporary file still being written and makes every later Write throw Abandoned:
  // from its return on, no new file appears under a final name.
  void Abandon() noexcept;

 private:
  std::filesystem::path CreateTemporary(const std::filesystem::path& target, int& fd);
  void Discard(const std::filesystem::path& temporary) noexcept;

  std::mutex mutex_;
  std::set<std::filesystem::path> pending_;
  bool abandoned_ = false;
  mode_t mode_;  // permissions of a new file under the process's umask
};

// Removes the temporary files in `folder` (not below it) that no process holds locked, that is
// those a killed run left; returns how many. A run that is writing one holds its lock throughout.
std::size_t RemoveAbandonedTemporaryFiles(const std::filesystem::path& folder);

// Creates `directory` if needed and checks that files can be created in it.
// Throws FileError with the reason.
void PrepareOutputDirectory(const std::filesystem::path& directory);

}  // namespace Korvel::Cli

#endif
