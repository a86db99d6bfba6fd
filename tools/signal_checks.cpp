#include "signal_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <type_traits>
#include <variant>
#include <vector>

namespace Korvel::Cli {
namespace {

constexpr std::size_t kMaxProbes = 2000;
constexpr std::size_t kProbeEvery = 4;    // frames: one probe per 20 ms at the default period
constexpr std::size_t kProbeRate = 2000;  // Hz, about: the rate the band is measured at
constexpr std::size_t kBandBins = 16;
constexpr std::size_t kMinVoicedProbes = 5;
constexpr double kProbeWindowSeconds = 0.064;

long long CentreSample(double seconds, int fs) { return std::llround(seconds * fs); }

// The samples as the checks read them. Scaled(k): sample k on full scale 1; Run(first, count): the
// unscaled values first .. first + count - 1 in a row, to be multiplied by `scale`.
template <class T>
struct VectorSamples {
  const std::vector<T>& v;
  double scale;
  long long size() const { return static_cast<long long>(v.size()); }
  double Scaled(long long k) const { return v[static_cast<std::size_t>(k)] * scale; }
  const T* Run(long long first, long long) const { return v.data() + first; }
};

// A source read page by page around the positions asked for. Its values are already on full
// scale 1 (16-bit samples times 2^-15), so `scale` is 1: a product with a power of two rounds the
// same either way, and every check gives the bits it gives on the samples in memory.
class PagedSamples {
 public:
  static constexpr double scale = 1.0;
  PagedSamples(SampleSource& source, int sample_rate)
      : source_(source), size_(source.size()), back_(std::max<long long>(4096, sample_rate / 5)) {}
  long long size() const { return size_; }
  double Scaled(long long k) { return *Run(k, 1); }
  const double* Run(long long first, long long count) {
    if (first < low_ || first + count > low_ + static_cast<long long>(page_.size())) Load(first, count);
    return page_.data() + (first - low_);
  }

 private:
  // Pages reach 0.2 s back, for the running sums that trail their window (64 ms at most) and the
  // probe's window, read after the low-passed samples ahead of it.
  static constexpr long long kPage = 1 << 18;
  void Load(long long first, long long count) {
    low_ = std::clamp(first - back_, 0LL, first);
    const long long high = std::min(size_, std::max(low_ + kPage, first + count));
    page_.resize(static_cast<std::size_t>(high - low_));
    source_.Read(low_, page_);
  }
  SampleSource& source_;
  long long size_;
  long long back_;
  long long low_ = 0;
  std::vector<double> page_;
};

// The samples of a signal in memory, as the view the checks take.
template <class F>
auto WithSamples(const AudioSignal& signal, const F& f) {
  return std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        VectorSamples<T> samples{v, std::is_same_v<T, std::int16_t> ? 1.0 / 32768.0 : 1.0};
        return f(samples);
      },
      signal.samples);
}

template <class Samples>
std::vector<double> FrameLevelsOf(Samples& samples, int sample_rate, const FrameGrid& grid) {
  const long long half = std::max(1LL, std::llround(kLevelWindowSeconds * sample_rate / 2.0));
  const double length = static_cast<double>(2 * half + 1);
  std::vector<double> levels(grid.count);
  const auto square = [&](long long k) {
    const double x = samples.Scaled(k);
    return x * x;
  };
  const auto n = samples.size();
  // A running sum over the sliding window, recomputed now and then so that rounding cannot
  // drift, and wherever it has cancelled down to almost nothing (silence after loud sound).
  long long low = 0, high = 0;  // the sum covers samples [low, high)
  double sum = 0.0;
  double peak = 0.0;
  for (std::size_t i = 0; i < grid.count; ++i) {
    const long long c = CentreSample(grid.Time(i), sample_rate);
    const long long from = std::clamp(c - half, 0LL, n);
    const long long to = std::clamp(c + half + 1, 0LL, n);
    if (i % 4096 == 0 || from >= high) {
      sum = 0.0;
      low = high = from;
    }
    for (; high < to; ++high) sum += square(high);
    for (; low < from; ++low) sum -= square(low);
    peak = std::max(peak, sum);
    if (sum < peak * 1e-9) {
      sum = 0.0;
      for (long long k = from; k < to; ++k) sum += square(k);
    }
    const double mean_square = std::max(0.0, sum) / length;
    levels[i] = mean_square > 0.0 ? 10.0 * std::log10(mean_square) : -INFINITY;
  }
  return levels;
}

}  // namespace

std::vector<double> FrameLevels(const AudioSignal& signal, const FrameGrid& grid) {
  return WithSamples(signal, [&](auto& samples) { return FrameLevelsOf(samples, signal.sample_rate, grid); });
}

std::vector<double> FrameLevels(SampleSource& source, int sample_rate, const FrameGrid& grid) {
  PagedSamples samples(source, sample_rate);
  return FrameLevelsOf(samples, sample_rate, grid);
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

namespace {

// The signal low-passed (Hann-windowed sinc, flat to 250 Hz, 44 dB down from 1.1 kHz) and kept at
// every `factor`-th sample, about 2 kHz: enough for the band, at a fraction of the cost per frame.
template <class Samples>
class Decimator {
 public:
  Decimator(Samples& samples, int sample_rate, std::size_t factor) : samples_(samples), factor_(factor) {
    const double rate = static_cast<double>(sample_rate) / static_cast<double>(factor);
    const double cutoff = 0.35 * rate;     // Hz
    const double transition = 0.4 * rate;  // Hz
    half_ = static_cast<long long>(std::ceil(1.55 * sample_rate / transition));
    taps_.resize(static_cast<std::size_t>(2 * half_ + 1));
    double sum = 0.0;
    for (long long j = -half_; j <= half_; ++j) {
      const double t = static_cast<double>(j) / sample_rate;
      const double sinc =
          j == 0 ? 1.0 : std::sin(2.0 * std::numbers::pi * cutoff * t) / (2.0 * std::numbers::pi * cutoff * t);
      const double hann =
          0.5 + 0.5 * std::cos(std::numbers::pi * static_cast<double>(j) / static_cast<double>(half_ + 1));
      taps_[static_cast<std::size_t>(j + half_)] = sinc * hann;
      sum += sinc * hann;
    }
    for (double& tap : taps_) tap /= sum;
  }

  // Number of decimated samples.
  std::size_t size() const { return (static_cast<std::size_t>(samples_.size()) + factor_ - 1) / factor_; }

  // Decimated samples first .. first + count - 1 into out; those outside the signal are 0.
  void Fill(long long first, std::size_t count, double* out) const {
    const auto n = samples_.size();
    const auto total = static_cast<long long>(size());
    for (std::size_t i = 0; i < count; ++i) {
      const long long m = first + static_cast<long long>(i);
      out[i] = m >= 0 && m < total ? Sample(n, m) * samples_.scale : 0.0;
    }
  }

 private:
  double Sample(long long n, long long m) const {
    const long long centre = m * static_cast<long long>(factor_);
    const long long first = std::max(0LL, centre - half_);
    const long long last = std::min(n - 1, centre + half_);
    // Four partial sums, so that the additions do not wait on one another.
    const double* h = taps_.data() + (first - centre + half_);
    const auto length = static_cast<std::size_t>(last - first + 1);
    const auto* x = samples_.Run(first, static_cast<long long>(length));
    std::array<double, 4> acc{};
    std::size_t k = 0;
    for (; k + 4 <= length; k += 4) {
      for (std::size_t lane = 0; lane < 4; ++lane) acc[lane] += h[k + lane] * static_cast<double>(x[k + lane]);
    }
    for (; k < length; ++k) acc[0] += h[k] * static_cast<double>(x[k]);
    return acc[0] + acc[1] + acc[2] + acc[3];
  }

  Samples& samples_;
  std::size_t factor_;
  long long half_ = 0;
  std::vector<double> taps_;
};

// Mean square of the full-band signal over the probe window centred on each probed frame, by a
// running sum over the frames in order.
template <class Samples>
class WindowPower {
 public:
  WindowPower(Samples& samples, long long half) : samples_(samples), half_(half) {}
  double At(long long centre) {
    const auto n = samples_.size();
    const long long from = std::clamp(centre - half_, 0LL, n);
    const long long to = std::clamp(centre + half_ + 1, 0LL, n);
    if (from < low_ || from >= high_ || ++uses_ % 1024 == 0) {
      sum_ = 0.0;
      low_ = high_ = from;
    }
    const auto square = [&](long long k) {
      const double x = samples_.Scaled(k);
      return x * x;
    };
    double sum = sum_;
    for (; high_ < to; ++high_) sum += square(high_);
    for (; low_ < from; ++low_) sum -= square(low_);
    sum_ = sum;
    return std::max(0.0, sum_) / static_cast<double>(2 * half_ + 1);
  }

 private:
  Samples& samples_;
  long long half_;
  long long low_ = 0, high_ = 0;  // the sum covers samples [low_, high_)
  double sum_ = 0.0;
  std::size_t uses_ = 0;
};

template <class Samples>
LowBandProbe ProbeLowBandOf(Samples& samples, int fs, const FrameGrid& grid) {
  const std::size_t factor = std::max<std::size_t>(1, static_cast<std::size_t>(fs) / kProbeRate);
  const double rate = static_cast<double>(fs) / static_cast<double>(factor);
  const Decimator<Samples> decimator(samples, fs, factor);
  const auto length = static_cast<std::size_t>(std::max(16L, std::lround(kProbeWindowSeconds * rate)));
  std::vector<double> window(length);
  double window_power = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(length - 1);
    window[i] = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
    window_power += window[i] * window[i];
  }
  // Goertzel's recurrence for each bin of the band, all bins in one pass over a segment, in lanes of
  // a fixed count (the band holds 13 bins of 15.6 Hz at any rate) so that they run side by side.
  const double bin_hz = rate / static_cast<double>(length);
  std::array<double, kBandBins> coefficient{};
  std::size_t bins = 0;
  for (auto k = static_cast<std::size_t>(std::ceil(kLowBandBottom / bin_hz));
       static_cast<double>(k) * bin_hz <= kLowBandTop && bins < kBandBins; ++k) {
    coefficient[bins++] = 2.0 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(length));
  }

  LowBandProbe probe;
  WindowPower<Samples> full_band(samples, std::llround(kProbeWindowSeconds * fs / 2.0));
  const std::size_t step = std::max(kProbeEvery, (grid.count + kMaxProbes - 1) / kMaxProbes);
  // Where the probed windows overlap (short files), the signal is decimated once; where they are
  // sparse (long files: at most kMaxProbes of them), only the windows are, which costs a fraction.
  const double probe_spacing = static_cast<double>(step) * grid.frame_period / 1000.0 * rate;
  std::vector<double> low_passed;
  if (probe_spacing < static_cast<double>(length)) {
    low_passed.resize(decimator.size());
    decimator.Fill(0, low_passed.size(), low_passed.data());
  }
  std::vector<double> segment(length);
  for (std::size_t frame = step / 2; frame < grid.count; frame += step) {
    const long long centre = CentreSample(grid.Time(frame), fs);
    const long long start =
        std::llround(static_cast<double>(centre) / static_cast<double>(factor)) - static_cast<long long>(length / 2);
    if (low_passed.empty()) {
      decimator.Fill(start, length, segment.data());
    } else {
      for (std::size_t i = 0; i < length; ++i) {
        const long long at = start + static_cast<long long>(i);
        segment[i] =
            at >= 0 && at < static_cast<long long>(low_passed.size()) ? low_passed[static_cast<std::size_t>(at)] : 0.0;
      }
    }
    double mean = 0.0;
    for (std::size_t i = 0; i < length; ++i) mean += segment[i];
    mean /= static_cast<double>(length);
    for (std::size_t i = 0; i < length; ++i) segment[i] = (segment[i] - mean) * window[i];
    std::array<double, kBandBins> s1{}, s2{};
    for (const double v : segment) {
      for (std::size_t k = 0; k < kBandBins; ++k) {
        const double s0 = v + coefficient[k] * s1[k] - s2[k];
        s2[k] = s1[k];
        s1[k] = s0;
      }
    }
    // By Parseval, the band's share of the windowed segment's mean square: its power counts twice,
    // for both signs of frequency.
    double band = 0.0;
    for (std::size_t k = 0; k < bins; ++k) band += s1[k] * s1[k] + s2[k] * s2[k] - coefficient[k] * s1[k] * s2[k];
    probe.frames.push_back(frame);
    probe.low.push_back(2.0 * band / static_cast<double>(length) / window_power);
    probe.total.push_back(full_band.At(centre));
  }
  return probe;
}

}  // namespace

LowBandProbe ProbeLowBand(const AudioSignal& signal, const FrameGrid& grid) {
  return WithSamples(signal, [&](auto& samples) { return ProbeLowBandOf(samples, signal.sample_rate, grid); });
}

LowBandProbe ProbeLowBand(SampleSource& source, int sample_rate, const FrameGrid& grid) {
  PagedSamples samples(source, sample_rate);
  return ProbeLowBandOf(samples, sample_rate, grid);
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
