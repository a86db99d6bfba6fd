/*
 * Checks a signal, converts it to the stored samples and estimates its F0 contour on request, with
 * two statistics over such contours. A constructor validates its input, then builds the one Impl
 * that holds the samples and the latest results. F0 reaches that Impl through
 * AnalysisAccess::Open, estimates again on every call and replaces the stored contour only once
 * the new one is complete. Mean and Skewness use no object and skip zeros, the mark of an unvoiced
 * frame.
 */
#include <korvel/analysis.h>
#include <korvel/f0_contour.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "analysis/analysis_internal.h"
#include "common/text.h"
#include "dio/dio_driver.h"

namespace Korvel {
namespace {

int CheckedFrequency(std::span<const std::int16_t> samplesS, int frequency) {
  analysis_internal::CheckSignalShape(samplesS.size(), frequency);
  return frequency;
}

int CheckedFrequency(std::span<const float> samplesF, int frequency) {
  analysis_internal::CheckSignalShape(samplesF.size(), frequency);
  // Runs after the shape check, so a bad rate or length is reported before any sample is scanned.
  // The message carries the first offending index.
  const auto bad = std::find_if(samplesF.begin(), samplesF.end(), [](float v) { return !std::isfinite(v); });
  if (bad != samplesF.end()) RefuseArgument("sample " + std::to_string(bad - samplesF.begin()) + " is not finite");
  return frequency;
}

}  // namespace

namespace analysis_internal {

// Everything that could make the estimation fail on the signal is checked before the object
// allocates anything.
void CheckSignalShape(std::size_t length, int frequency) {
  if (frequency <= 0) RefuseArgument("frequency must be positive, got " + std::to_string(frequency));
  // Compared as size_t, before the cast to int below could change the value.
  if (length > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error("a signal holds at most " + std::to_string(INT_MAX) + " samples, got " +
                            std::to_string(length));
  }
  // The derived sizes are dropped: the call is made for what it throws. These defaults must stay
  // the settings F0() estimates with, or the check would cover a different estimation.
  const F0Settings defaults;
  dio_internal::DeriveDioSizes(static_cast<int>(length), frequency, defaults.dio.frame_period, defaults.dio.f0_floor,
                               defaults.dio.f0_ceil, defaults.dio.channels_in_octave, defaults.dio.speed,
                               defaults.dio.allowed_range);
}

}  // namespace analysis_internal

DisposedError::~DisposedError() = default;

Analysis::Impl& AnalysisAccess::Open(Analysis& a) {
  // An empty impl_ is the only mark of a disposed or moved-from object.
  if (!a.impl_) throw DisposedError("Analysis object used after Dispose() or after being moved from");
  return *a.impl_;
}

// The checks run before anything is allocated; a failing allocation leaves nothing behind.
Analysis::Analysis(std::span<const std::int16_t> samplesS, int frequency) {
  const int fs = CheckedFrequency(samplesS, frequency);
  impl_ = std::make_unique<Impl>(SignalFromSamples(samplesS), fs);
}

Analysis::Analysis(std::span<const float> samplesF, int frequency) {
  const int fs = CheckedFrequency(samplesF, frequency);
  impl_ = std::make_unique<Impl>(SignalFromSamples(samplesF), fs);
}

Analysis::Analysis(Analysis&& other) noexcept = default;
Analysis& Analysis::operator=(Analysis&& other) noexcept = default;
Analysis::~Analysis() = default;

void Analysis::Dispose() noexcept { impl_.reset(); }

std::vector<double> Analysis::F0() { return F0(InterruptionCheck()); }

std::vector<double> Analysis::F0(const InterruptionCheck& interruption) {
  Impl& impl = AnalysisAccess::Open(*this);
  impl.F0EstimationDIO(F0Settings{}.dio.frame_period, interruption);
  // Returns a copy, so a later estimation leaves the caller's vector alone.
  return impl.params.f0;
}

void Analysis::Impl::F0EstimationDIO(double frame_period, const InterruptionCheck& interruption) {
  F0Settings settings;
  settings.dio.frame_period = frame_period;
  // Computed in full before the record changes: an interrupted or failed estimation leaves the
  // previous contour in place.
  F0Track track = F0Contour(samples, params.fs, settings, interruption);
  // Read before the move below empties track.f0.
  const int f0_length = static_cast<int>(track.f0.size());
  // The row tables are sized by the frame count; a different grid would leave them mis-sized.
  if (f0_length != params.f0_length) {
    params.spectrogram = RowTable();
    params.aperiodicity = RowTable();
  }
  params.f0 = std::move(track.f0);
  params.temporal_positions = std::move(track.temporal_positions);
  params.f0_length = f0_length;
}

double Analysis::Mean(std::span<const double> data) {
  double sum = 0.0;
  std::int64_t count = 0;
  for (const double v : data) {
    // NaN compares unequal to 0, so it is counted and makes the result NaN. For {0, 100, 200} the
    // mean is 300 / 2 = 150.
    if (v != 0.0) {
      ++count;
      sum += v;
    }
  }
  return count != 0 ? sum / static_cast<double>(count) : 0.0;
}

// With {0, 1, 1, 4} and mean 2, the deviations -1, -1 and 2 give m2 = 2 and m3 = 2, so the result
// is 2 / 2^1.5, about 0.707.
double Analysis::Skewness(std::span<const double> data, double mean) {
  double m2 = 0.0;
  double m3 = 0.0;
  std::int64_t count = 0;
  for (const double v : data) {
    if (v != 0.0) {
      ++count;
      const double d = v - mean;
      const double d2 = d * d;
      m2 += d2;
      m3 += d2 * d;
    }
  }
  if (count == 0) return 0.0;
  m2 /= static_cast<double>(count);
  m3 /= static_cast<double>(count);
  // When every counted value equals the mean, both moments are 0 and the division would give NaN.
  if (m2 == 0.0) return m3;
  const double s = std::sqrt(m2);
  return m3 / ((s * s) * s);
}

}  // namespace Korvel
