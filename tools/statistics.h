// Figures of the voiced frames of a contour, as speech research reports them.
#ifndef KORVEL_TOOLS_STATISTICS_H
#define KORVEL_TOOLS_STATISTICS_H

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Korvel::Cli {

// The distribution of a set of values: mean, median, population standard deviation (divisor n),
// extremes and 5th/95th percentiles (linear between closest ranks, as numpy's default).
struct Spread {
  double mean = 0.0;
  double median = 0.0;
  double sd = 0.0;
  double min = 0.0;
  double max = 0.0;
  double p5 = 0.0;
  double p95 = 0.0;
};

struct VoicedStatistics {
  std::size_t frames = 0;
  std::size_t voiced = 0;
  double share = 0.0;               // voiced / frames
  std::optional<Spread> hz;         // none when no frame is voiced
  std::optional<double> skewness;   // of the Hz values, Analysis::Skewness about Analysis::Mean
  std::optional<Spread> semitones;  // of 12 log2(F0 / reference)
  double reference = 100.0;         // Hz
};

// `f0`: Hz, 0 for unvoiced frames. The Hz mean is Analysis::Mean's.
VoicedStatistics Describe(std::span<const double> f0, double reference);

// Percentile p (0..100) of sorted values, linear between the closest ranks; median of sorted values.
double Percentile(std::span<const double> sorted, double p);
double Median(std::span<const double> sorted);

// The units F0 can be written in. Semitones and cents are relative to a reference frequency; MIDI
// note numbers put A4 = 440 Hz at 69.
enum class Units { hz, semitones, cents, midi };

inline constexpr double kDefaultReference = 100.0;  // Hz
inline constexpr double kMidiReference = 440.0;
inline constexpr double kMidiA4 = 69.0;

// Throws UsageError listing the accepted names.
Units ParseUnits(std::string_view name);
std::string_view UnitsName(Units units);

// A voiced F0 (Hz, > 0) in `units`.
double Convert(double hz, Units units, double reference);

}  // namespace Korvel::Cli

#endif
