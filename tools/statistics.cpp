/*
 * Summarises a contour's voiced frames in Hz and in semitones, and converts frequencies between
 * units. Describe drops the zero frames, converts the rest and passes each set to SpreadOf, which
 * sorts its copy once so that the median, percentiles and extremes can be read by position.
 */
#include "statistics.h"

#include <korvel/analysis.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "errors.h"

namespace Korvel::Cli {
namespace {

// numpy's interpolation between neighbours, exact at both ends.
double Lerp(double a, double b, double t) {
  // Working from the nearer end makes t = 1 return b itself, free of the rounding in a + (b - a).
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

double PlainMean(std::span<const double> values) {
  long double sum = 0.0L;
  for (const double v : values) sum += v;
  return static_cast<double>(sum / static_cast<long double>(values.size()));
}

// Divides by n, not n - 1, so a single value gives 0.
double PopulationSd(std::span<const double> values, double mean) {
  long double sum = 0.0L;
  for (const double v : values) sum += static_cast<long double>(v - mean) * (v - mean);
  return std::sqrt(static_cast<double>(sum / static_cast<long double>(values.size())));
}

// `values` must be non-empty; `mean` is theirs.
Spread SpreadOf(std::vector<double> values, double mean) {
  std::sort(values.begin(), values.end());
  Spread s;
  s.mean = mean;
  s.median = Median(values);
  s.sd = PopulationSd(values, mean);
  s.min = values.front();
  s.max = values.back();
  s.p5 = Percentile(values, 5.0);
  s.p95 = Percentile(values, 95.0);
  return s;
}

}  // namespace

// Needs ascending, non-empty input, as size() - 1 would wrap at zero. With 5 values, p = 95 gives
// position 3.8: four fifths of the way from the fourth value to the fifth.
double Percentile(std::span<const double> sorted, double p) {
  const double position = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  // Clamped for p = 100, where the position is already the last index.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  return Lerp(sorted[below], sorted[above], position - static_cast<double>(below));
}

// Needs sorted, non-empty input too; an even count averages the middle two.
double Median(std::span<const double> sorted) {
  const std::size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

VoicedStatistics Describe(std::span<const double> f0, double reference) {
  VoicedStatistics s;
  s.frames = f0.size();
  s.reference = reference;
  // Sized at once: grown value by value, a long file's copy would be copied again as it grows.
  std::vector<double> voiced;
  voiced.reserve(static_cast<std::size_t>(std::count_if(f0.begin(), f0.end(), [](double v) { return v != 0.0; })));
  for (const double v : f0) {
    if (v != 0.0) voiced.push_back(v);
  }
  s.voiced = voiced.size();
  s.share = s.frames > 0 ? static_cast<double>(s.voiced) / static_cast<double>(s.frames) : 0.0;
  // Without voiced frames the spreads and skewness keep their initial values, and nothing below
  // divides by zero.
  if (voiced.empty()) return s;
  const double mean = Analysis::Mean(f0);
  s.skewness = Analysis::Skewness(f0, mean);
  std::vector<double> semitones(voiced.size());
  std::transform(voiced.begin(), voiced.end(), semitones.begin(),
                 [&](double v) { return Convert(v, Units::semitones, reference); });
  s.hz = SpreadOf(std::move(voiced), mean);
  // Averaged anew because the logarithm is not linear: against a 100 Hz reference, 100 and 400 Hz
  // average 12 semitones, whereas their mean of 250 Hz converts to about 15.9.
  const double mean_st = PlainMean(semitones);
  s.semitones = SpreadOf(std::move(semitones), mean_st);
  return s;
}

Units ParseUnits(std::string_view name) {
  if (name == "hz") return Units::hz;
  if (name == "semitones") return Units::semitones;
  if (name == "cents") return Units::cents;
  if (name == "midi") return Units::midi;
  throw UsageError("--units " + std::string(name) + ": must be one of hz, semitones, cents, midi");
}

// The inverse of ParseUnits; both lists must change together.
std::string_view UnitsName(Units units) {
  switch (units) {
    case Units::hz:
      return "hz";
    case Units::semitones:
      return "semitones";
    case Units::cents:
      return "cents";
    case Units::midi:
      return "midi";
  }
  return "";
}

// An hz of 0 gives minus infinity in every unit but Hz, so Describe filters first. The MIDI scale
// ignores reference and uses its own constants.
double Convert(double hz, Units units, double reference) {
  switch (units) {
    case Units::hz:
      return hz;
    case Units::semitones:
      return 12.0 * std::log2(hz / reference);
    case Units::cents:
      return 1200.0 * std::log2(hz / reference);
    case Units::midi:
      return kMidiA4 + 12.0 * std::log2(hz / kMidiReference);
  }
  return hz;
}

}  // namespace Korvel::Cli
