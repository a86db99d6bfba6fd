#include "signal_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace Korvel::Cli {
namespace {

constexpr std::size_t kMaxProbes = 1000;
constexpr std::size_t kMinVoicedProbes = 10;
constexpr double kProbeWindowSeconds = 0.064;

// Sample i as the analysis sees it (16-bit samples scaled by 2^-15).
class Samples {
 public:
  explicit Samples(const AudioSignal& signal) : signal_(signal) {}
  std::size_t size() const { return signal_.size(); }
  double operator[](std::size_t i) const {
    return std::visit(
        [&](const auto& v) -> double {
          using T = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (std::is_same_v<T, std::int16_t>) {
            return v[i] / 32768.0;
          } else {
            return v[i];
          }
        },
        signal_.samples);
  }

 private:
  const AudioSignal& signal_;
};

long long CentreSample(double seconds, int fs) { return std::llround(seconds * fs); }

}  // namespace

std::vector<double> FrameLevels(const AudioSignal& signal, const FrameGrid& grid) {
  const Samples x(signal);
  const auto n = static_cast<long long>(x.size());
  const long long half = std::max(1LL, std::llround(kLevelWindowSeconds * signal.sample_rate / 2.0));
  const double length = static_cast<double>(2 * half + 1);
  std::vector<double> levels(grid.count);
  // A running sum over the sliding window, recomputed now and then so that rounding cannot drift,
  // and wherever it has cancelled down to almost nothing (silence after loud sound).
  long long low = 0, high = 0;  // the sum covers samples [low, high)
  double sum = 0.0;
  double peak = 0.0;
  for (std::size_t i = 0; i < grid.count; ++i) {
    const long long c = CentreSample(grid.Time(i), signal.sample_rate);
    const long long from = std::clamp(c - half, 0LL, n);
    const long long to = std::clamp(c + half + 1, 0LL, n);
    if (i % 4096 == 0 || from >= high) {
      sum = 0.0;
      low = high = from;
    }
    for (; high < to; ++high) sum += x[static_cast<std::size_t>(high)] * x[static_cast<std::size_t>(high)];
    for (; low < from; ++low) sum -= x[static_cast<std::size_t>(low)] * x[static_cast<std::size_t>(low)];
    peak = std::max(peak, sum);
    if (sum < peak * 1e-9) {
      sum = 0.0;
      for (long long k = from; k < to; ++k) sum += x[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(k)];
    }
    const double mean_square = std::max(0.0, sum) / length;
    levels[i] = mean_square > 0.0 ? 10.0 * std::log10(mean_square) : -INFINITY;
  }
  return levels;
}

std::size_t ApplySilenceFloor(std::vector<double>& f0, const std::vector<double>& levels, double threshold_db) {
  std::size_t changed = 0;
  for (std::size_t i = 0; i < f0.size() && i < levels.size(); ++i) {
    if (f0[i] != 0.0 && levels[i] < threshold_db) {
      f0[i] = 0.0;
      ++changed;
    }
  }
  return changed;
}

LowBandProbe ProbeLowBand(const AudioSignal& signal, const FrameGrid& grid) {
  const Samples x(signal);
  const int fs = signal.sample_rate;
  const auto length = static_cast<std::size_t>(std::max(16L, std::lround(kProbeWindowSeconds * fs)));
  std::vector<double> window(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(length - 1);
    window[i] = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
  }
  const double bin_hz = static_cast<double>(fs) / static_cast<double>(length);
  const auto first_bin = static_cast<std::size_t>(std::ceil(kLowBandBottom / bin_hz));
  const auto last_bin = static_cast<std::size_t>(std::floor(kLowBandTop / bin_hz));

  LowBandProbe probe;
  const std::size_t step = std::max<std::size_t>(1, (grid.count + kMaxProbes - 1) / kMaxProbes);
  std::vector<double> segment(length);
  for (std::size_t frame = 0; frame < grid.count; frame += step) {
    const long long start = CentreSample(grid.Time(frame), fs) - static_cast<long long>(length / 2);
    double mean = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
      const long long at = start + static_cast<long long>(i);
      segment[i] = at >= 0 && at < static_cast<long long>(x.size()) ? x[static_cast<std::size_t>(at)] : 0.0;
      mean += segment[i];
    }
    mean /= static_cast<double>(length);
    double total = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
      segment[i] = (segment[i] - mean) * window[i];
      total += segment[i] * segment[i];
    }
    // Goertzel's recurrence for each bin of the band; Parseval makes the two sums comparable.
    double low = 0.0;
    for (std::size_t k = first_bin; k <= last_bin; ++k) {
      const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(length));
      double s1 = 0.0, s2 = 0.0;
      for (const double v : segment) {
        const double s0 = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      low += s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    }
    probe.frames.push_back(frame);
    probe.low.push_back(2.0 * low / static_cast<double>(length));
    probe.total.push_back(total);
  }
  return probe;
}

std::optional<double> LowBandShareDb(const LowBandProbe& probe, const std::vector<double>& f0) {
  double low = 0.0, total = 0.0;
  std::size_t voiced = 0;
  for (std::size_t i = 0; i < probe.frames.size(); ++i) {
    if (probe.frames[i] >= f0.size() || f0[probe.frames[i]] == 0.0) continue;
    low += probe.low[i];
    total += probe.total[i];
    ++voiced;
  }
  if (voiced < kMinVoicedProbes || !(total > 0.0)) return std::nullopt;
  return low > 0.0 ? 10.0 * std::log10(low / total) : -INFINITY;
}

std::optional<std::string> BandLimitWarning(const LowBandProbe& probe, const std::vector<double>& f0) {
  const auto share = LowBandShareDb(probe, f0);
  if (!share || *share >= kBandLimitedBelowDb) return std::nullopt;
  char level[32];
  std::snprintf(level, sizeof level, "%.0f dB", std::max(*share, -999.0));
  return std::string("little energy below 250 Hz in its voiced frames (") + level +
         " of their power), as in telephone-band speech: where a voice's lowest harmonics are missing, its F0 "
         "reads as a higher one; voices above about 300 Hz read correctly";
}

}  // namespace Korvel::Cli
