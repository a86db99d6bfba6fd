// The one-line progress display of a run on a terminal.
#ifndef KORVEL_TOOLS_PROGRESS_H
#define KORVEL_TOOLS_PROGRESS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvel::Cli {

struct ProgressCounts {
  std::size_t total = 0;     // files in this run
  std::size_t finished = 0;  // analysed, failed or skipped
  std::size_t failed = 0;
  std::size_t skipped = 0;
  double audio_seconds = 0.0;      // audio analysed so far
  std::uintmax_t bytes_total = 0;  // input bytes of the run, 0 if unknown
  std::uintmax_t bytes_finished = 0;
  double elapsed_seconds = 0.0;
};

// "[=====>    ] 12/40 files  0.52 h audio  310x real time  ETA 1m05s", cut to `width` columns.
// The time left is extrapolated from the input bytes done when sizes are known, else from files.
std::string FormatProgress(const ProgressCounts& counts, std::size_t width);

// "1h02m03s", "4m05s", "6s".
std::string FormatDuration(double seconds);

// The width of the terminal on standard error, 80 if it cannot be told.
std::size_t TerminalWidth();

}  // namespace Korvel::Cli

#endif
