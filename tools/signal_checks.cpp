#include "signal_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace Korvel::Cli {
namespace {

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

TelephoneBandCheck CheckBand(const AudioSignal& signal) {
  return std::visit([&](const auto& v) { return CheckTelephoneBand(std::span(v), signal.sample_rate); },
                    signal.samples);
}

TelephoneBandCheck CheckBand(SampleSource& source, int sample_rate) { return CheckTelephoneBand(source, sample_rate); }

std::optional<std::string> TelephoneBandWarning(const TelephoneBandCheck& check) {
  if (!check.telephone_band) return std::nullopt;
  char levels[96];
  std::snprintf(levels, sizeof levels, "%.0f dB below 300 Hz, %.0f dB above 3.4 kHz", check.low_edge_db,
                std::max(check.high_edge_db, -999.0));
  return std::string("telephone band: little energy below 300 Hz and above 3.4 kHz (") + levels +
         "), as through a phone line: a voice below about 300 Hz has lost its fundamental there, and its F0 "
         "may read 2-3 times too high; use --robust";
}

}  // namespace Korvel::Cli
