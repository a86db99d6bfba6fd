// Analysis settings and work slicing as the user gives them, with their validation.
#ifndef KORVEL_TOOLS_SETTINGS_H
#define KORVEL_TOOLS_SETTINGS_H

#include <cstddef>
#include <string_view>

namespace Korvel::Cli {

// The estimator settings the command line exposes, passed to Korvel::F0Contour. The defaults are
// those of Analysis::F0().
struct AnalysisSettings {
  double frame_period = 5.0;   // ms
  double f0_floor = 71.0;      // Hz
  double f0_ceil = 800.0;      // Hz
  int speed = 1;               // decimation factor
  double allowed_range = 0.1;  // relative F0 change between frames
  bool refine = true;          // run StoneMask on the raw contour
  bool robust = false;         // the library's robust mode (telephone band, noise)

  bool operator==(const AnalysisSettings&) const = default;
  bool IsDefault() const { return *this == AnalysisSettings{}; }
};

// Ranges the tool accepts; they keep the frame count and the transform sizes of a normal recording
// reasonable and the options meaningful.
inline constexpr double kMinFramePeriod = 0.1;
inline constexpr double kMaxFramePeriod = 1000.0;
inline constexpr double kMinF0Floor = 10.0;
inline constexpr double kMaxF0Ceil = 5000.0;
inline constexpr int kMinSpeed = 1;
inline constexpr int kMaxSpeed = 12;

// Throws UsageError naming the option and its allowed range for the first value out of range.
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
