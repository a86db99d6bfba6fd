/*
 * Turns a signal, in memory or read in pieces, into a contour of frame times and F0 values, and
 * reduces a contour to summary figures. The two in-memory overloads share one template and differ
 * only in what they do once the samples have been converted to double. The streaming overload
 * appends chunks until a read yields nothing. On these paths, invalid_argument and length_error
 * from the library become FileError, while other exceptions pass through unchanged.
 */
#include "contour.h"

#include <korvel/analysis.h>
#include <korvel/f0_contour.h>
#include <korvel/f0_stream.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>

#include "errors.h"

namespace Korvel::Cli {
namespace {

// `release` runs once the library holds its own copy of the samples.
template <class Release>
Contour Estimate(const AudioSignal& signal, const AnalysisSettings& settings, const Release& release) {
  Contour contour;
  contour.sample_rate = signal.sample_rate;
  // Read before release() runs, because the rvalue overload's release empties the samples and the
  // size would then be 0.
  contour.samples = signal.size();
  contour.frame_period = settings.dio.frame_period;
  try {
    const std::vector<double> x =
        std::visit([](const auto& samples) { return SignalFromSamples(std::span(samples)); }, signal.samples);
    release();
    F0Track track = F0Contour(x, contour.sample_rate, settings);
    contour.times = std::move(track.temporal_positions);
    contour.f0 = std::move(track.f0);
  } catch (const std::invalid_argument& e) {
    throw FileError(std::string("cannot analyse: ") + e.what());
  } catch (const std::length_error& e) {
    throw FileError(std::string("too long to analyse: ") + e.what());
  }
  return contour;
}

}  // namespace

Contour EstimateContour(const AudioSignal& signal, const AnalysisSettings& settings) {
  return Estimate(signal, settings, [] {});
}

// The caller's signal is left without samples even if F0Contour then throws, since the release
// comes before that call.
Contour EstimateContour(AudioSignal&& signal, const AnalysisSettings& settings) {
  // The samples are freed as soon as the estimator holds its own copy, so that its tables can reuse
  // their memory instead of fresh pages.
  return Estimate(signal, settings,
                  [&signal] { std::visit([](auto& samples) { std::exchange(samples, {}); }, signal.samples); });
}

Contour EstimateContour(SampleSource& source, int sample_rate, const AnalysisSettings& settings) {
  Contour contour;
  contour.sample_rate = sample_rate;
  contour.samples = static_cast<std::size_t>(source.size());
  contour.frame_period = settings.dio.frame_period;
  try {
    F0Stream stream(source, sample_rate, settings);
    // The contour is allocated once the estimate's own tables are gone (after the first chunk).
    std::vector<double> times(4096), f0(4096);
    while (const std::size_t n = stream.Read(times, f0)) {
      // True only for the first chunk, so the reservation is made once for the whole contour.
      if (contour.f0.empty()) {
        contour.times.reserve(static_cast<std::size_t>(stream.frame_count()));
        contour.f0.reserve(static_cast<std::size_t>(stream.frame_count()));
      }
      // Only the first n values are fresh: a read of 100 frames leaves the other 3996 slots stale.
      contour.times.insert(contour.times.end(), times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
      contour.f0.insert(contour.f0.end(), f0.begin(), f0.begin() + static_cast<std::ptrdiff_t>(n));
    }
  } catch (const std::invalid_argument& e) {
    throw FileError(std::string("cannot analyse: ") + e.what());
  } catch (const std::length_error& e) {
    throw FileError(std::string("too long to analyse: ") + e.what());
  }
  return contour;
}

ContourStats Summarise(const Contour& contour) {
  ContourStats stats;
  stats.mean = Analysis::Mean(contour.f0);
  stats.skewness = Analysis::Skewness(contour.f0, stats.mean);
  // Unvoiced frames hold exactly 0, so {0, 110, 0, 220} counts 2.
  stats.voiced =
      static_cast<std::size_t>(std::count_if(contour.f0.begin(), contour.f0.end(), [](double v) { return v != 0.0; }));
  return stats;
}

}  // namespace Korvel::Cli
