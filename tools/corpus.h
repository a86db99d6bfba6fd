// Turning command-line arguments into the list of files to analyse, and naming their outputs.
#ifndef KORVEL_TOOLS_CORPUS_H
#define KORVEL_TOOLS_CORPUS_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace Korvel::Cli {

struct InputFile {
  std::string display;             // the argument as given, or root/relative for files found by -r
  std::filesystem::path path;      // what to open; "-" is standard input
  std::filesystem::path relative;  // the path below its command-line root, which names its output
  std::uintmax_t bytes = 0;        // size when known, for progress estimates
  std::string error;               // non-empty: fails with this reason without being opened
  std::string skip_reason;         // non-empty: left out with this reason (reported, not a failure)
  // The position in the list of the first entry that reaches the same file (hard links, a file
  // named twice or found by two walks; the first's own position), so that it is analysed once;
  // none for a file no other entry reaches.
  std::optional<std::size_t> same_file_as;

  bool is_stdin() const { return path == "-"; }
  bool is_analysed() const { return error.empty() && skip_reason.empty(); }
  // The name used in messages.
  std::string message_name() const { return is_stdin() ? "(standard input)" : display; }
};

struct InputList {
  std::vector<InputFile> files;
  bool several = false;  // more than one argument, or a directory: outputs must say which file is which
};

struct CollectOptions {
  bool recursive = false;        // directories become their audio files
  bool follow_symlinks = false;  // walks enter symbolic links to directories (each directory once)
};

// Arguments in order; a directory with `recursive` becomes its audio files (hidden entries
// skipped), sorted by path so that every machine sees the same list. Entries a walk passes over
// for a reason the user should hear of (a dangling link, a link to a directory not followed, a
// directory reached twice, an audio name that is not a regular file) become skipped entries in
// their place in the list. Entries that reach the same file (hard links, the same file given twice
// or found by two walks) keep their places and name the first of them in `same_file_as`: the file
// is analysed once, and each entry gets its own output. A directory without `recursive`, or one
// without audio files, becomes an entry that fails with the reason; a missing file fails when it
// is opened.
InputList CollectInputs(const std::vector<std::string>& arguments, const CollectOptions& options);

// Whether a directory walk takes this file: an extension that libsndfile reads, in any case.
bool IsAudioFileName(const std::filesystem::path& path);

// The output path below the output directory: the input's relative path with its extension
// replaced by `extension`; standard input is "stdin". Always a relative path without "." or ".."
// components, so that it stays inside the output directory.
std::filesystem::path OutputRelativePath(const InputFile& file, std::string_view extension);

// Gives every analysed entry whose output path an earlier one already has an error naming both, so
// that no output is overwritten by another input's result; an entry of the same file with the same
// output is skipped instead, its output being written once. `outputs` holds one path per file.
void RefuseOutputCollisions(std::vector<InputFile>& files, const std::vector<std::filesystem::path>& outputs);

// Positions in 0 .. count-1 that belong to `shard`.
std::vector<std::size_t> ShardPositions(std::size_t count, const Shard& shard);

}  // namespace Korvel::Cli

#endif
