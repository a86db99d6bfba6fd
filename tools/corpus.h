// Turning command-line arguments into the list of files to analyse, and naming their outputs.
#ifndef KORVEL_TOOLS_CORPUS_H
#define KORVEL_TOOLS_CORPUS_H

#include <cstdint>
#include <filesystem>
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
// their place in the list. A file reached a second time (the same file given twice, or found by
// two walks) is skipped as a duplicate of the first. A directory without `recursive`, or one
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
// that no output is overwritten by another input's result. `outputs` holds one path per file.
void RefuseOutputCollisions(std::vector<InputFile>& files, const std::vector<std::filesystem::path>& outputs);

// Positions in 0 .. count-1 that belong to `shard`.
std::vector<std::size_t> ShardPositions(std::size_t count, const Shard& shard);

}  // namespace Korvel::Cli

#endif
