// The two kinds of failure the tool distinguishes: a bad command line (exit status 2) and a bad
// input file (reported, counted, and the run goes on).
#ifndef KORVEL_TOOLS_ERRORS_H
#define KORVEL_TOOLS_ERRORS_H

#include <stdexcept>
#include <string>

namespace Korvel::Cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitSomeFailed = 1;
inline constexpr int kExitUsage = 2;

// A command line that cannot be run; the message is shown as "korvel: MESSAGE".
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One input that cannot be analysed; the message is the reason, without the file name.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace Korvel::Cli

#endif
