// Analysis settings and work slicing as the user gives them, with their validation.
#ifndef KORVEL_TOOLS_SETTINGS_H
#define KORVEL_TOOLS_SETTINGS_H

#include <korvel/f0_contour.h>

#include <cstddef>
#include <string_view>

namespace Korvel::Cli {

// The estimator settings the command line exposes (tools/f0_options.h lists them), passed to
// Korvel::F0Contour as they are. The defaults are those of Analysis::F0().
using AnalysisSettings = F0Settings;

// Throws UsageError naming the option and its allowed range for the first value out of range (in
// the order of the list, an option bounded by another right after that one).
void Validate(const AnalysisSettings& settings);

// Slice `index` (1-based) of `count` round-robin slices of the input list.
struct Shard {
  std::size_t index = 1;
  std::size_t count = 1;

  bool Contains(std::size_t position) const { return position % count == index - 1; }
};

// Parses "K/N" with 1 <= K <= N; throws UsageError otherwise.
Shard ParseShard(std::string_view text);

}  // namespace Korvel::Cli

#endif
