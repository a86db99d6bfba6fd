// The one F0 pipeline: Dio, then StoneMask at Dio's frame times.
#include <korvel/dio.h>
#include <korvel/f0_contour.h>
#include <korvel/stonemask.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/memory.h"
#include "dio/dio_driver.h"
#include "robust/robust_f0.h"

namespace Korvel {
namespace {

// The memory is advised for huge pages before its first write: on a long signal, faulting in small
// pages one by one costs a noticeable share of the analysis. The samples are converted a block at a
// time into a small buffer and appended from there, so every value is written once and both loops
// vectorise (a vector cannot be written past its size, and resizing it would zero it first).
template <typename T, typename Convert>
std::vector<double> Converted(std::span<const T> samples, Convert convert) {
  std::vector<double> x;
  x.reserve(samples.size());
  AdviseHugePages(x.data(), sizeof(double) * samples.size());
  constexpr std::size_t kBlock = 512;
  double block[kBlock];
  for (std::size_t first = 0; first < samples.size(); first += kBlock) {
    const std::size_t count = std::min(kBlock, samples.size() - first);
    for (std::size_t i = 0; i < count; ++i) block[i] = convert(samples[first + i]);
    x.insert(x.end(), block, block + count);
  }
  return x;
}

}  // namespace

std::vector<double> SignalFromSamples(std::span<const std::int16_t> samples) {
  return Converted(samples, [](std::int16_t v) { return v * kInt16SampleScale; });
}

std::vector<double> SignalFromSamples(std::span<const float> samples) {
  return Converted(samples, [](float v) { return static_cast<double>(v); });
}

F0Track F0Contour(std::span<const double> x, int fs, const F0Settings& settings) {
  return F0Contour(x, fs, settings, InterruptionCheck());
}

F0Track F0Contour(std::span<const double> x, int fs, const F0Settings& settings,
                  const InterruptionCheck& interruption) {
  if (x.size() > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error("a signal holds at most " + std::to_string(INT_MAX) + " samples, got " +
                            std::to_string(x.size()));
  }
  const int x_length = static_cast<int>(x.size());
  // Every check of the estimation, before anything is allocated.
  const int f0_length =
      dio_internal::DeriveDioSizes(x_length, fs, settings.dio.frame_period, settings.dio.f0_floor, settings.dio.f0_ceil,
                                   settings.dio.channels_in_octave, settings.dio.speed, settings.dio.allowed_range)
          .f0_length;
  if (settings.robust) return robust_internal::RobustF0(x, fs, settings, interruption);

  F0Track track{std::vector<double>(static_cast<std::size_t>(f0_length)),
                std::vector<double>(static_cast<std::size_t>(f0_length))};
  Dio(x.data(), x_length, fs, &settings.dio, track.temporal_positions.data(), track.f0.data(), interruption);
  if (settings.refine) {
    std::vector<double> refined(static_cast<std::size_t>(f0_length));
    StoneMask(x.data(), x_length, fs, track.temporal_positions.data(), track.f0.data(), f0_length, refined.data(),
              interruption);
    track.f0 = std::move(refined);
  }
  return track;
}

}  // namespace Korvel
