#include "robust/octave_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

#include "common/fft.h"
#include "common/interruption.h"

namespace Korvel::robust_internal {
namespace {

constexpr int kMultiples = 4;             // candidates: the F0 times 1, 2, 3 and 4
constexpr double kWindowMs = 32.0;        // of the spectrum: resolves harmonics 140 Hz apart and more
constexpr double kSpectrumHopMs = 15.0;   // one spectrum serves the frames of 15 ms around its centre
constexpr double kHarmonicDecay = 0.75;   // harmonic k weighs k^-0.75
constexpr double kJumpCost = 2.0;         // per octave between neighbouring frames, in score units
constexpr double kPhoneRatio = 0.4;       // the signal's median of Low / Mid below it: a phone band
constexpr double kLowFrom = 80.0, kLowTo = 220.0;   // Hz: empty on a phone band
constexpr double kMidFrom = 350.0, kMidTo = 1000.0;  // Hz: inside any voice band
constexpr double kBandLowForLevel = 60.0;            // Hz: the level is the mean magnitude above it

int PowerOfTwoAtLeast(int n) {
  int size = 1;
  while (size < n) size *= 2;
  return size;
}

// The compressed magnitude spectrum of the band around a time: the fourth root of the power, so
// that a strong formant does not outweigh the harmonics around it. Only the bins up to `top` Hz.
class FrameSpectrum {
 public:
  FrameSpectrum(int rate, double top)
      : rate_(rate),
        length_(static_cast<int>(std::lround(kWindowMs * 0.001 * rate))),
        size_(PowerOfTwoAtLeast(length_)),
        bins_(std::min(size_ / 2, static_cast<int>(std::ceil(top * size_ / rate)) + 1)),
        fft_(size_),
        window_(static_cast<std::size_t>(length_)),
        magnitude_(static_cast<std::size_t>(bins_) + 1) {
    for (int j = 0; j < length_; ++j)
      window_[static_cast<std::size_t>(j)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (j + 0.5) / length_);
  }

  void At(const Band& band, double time) {
    const auto n = static_cast<std::ptrdiff_t>(band.samples.size());
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(std::llround(time * rate_)) - length_ / 2;
    double* w = fft_->waveform;
    for (int j = 0; j < size_; ++j) {
      const std::ptrdiff_t k = first + j;
      w[j] = j < length_ && k >= 0 && k < n
                 ? band.samples[static_cast<std::size_t>(k)] * window_[static_cast<std::size_t>(j)]
                 : 0.0;
    }
    ExecuteInRecord(fft_.get());
    for (int b = 0; b <= bins_; ++b) {
      const double re = fft_->spectrum[b][0], im = fft_->spectrum[b][1];
      magnitude_[static_cast<std::size_t>(b)] = std::sqrt(std::sqrt(re * re + im * im));
    }
  }

  // Linear between bins; 0 beyond the bins kept.
  double Magnitude(double hz) const {
    const double x = hz * size_ / rate_;
    const auto b = static_cast<int>(x);
    if (b < 0 || b >= bins_) return 0.0;
    const double a = x - b;
    return (1.0 - a) * magnitude_[static_cast<std::size_t>(b)] + a * magnitude_[static_cast<std::size_t>(b) + 1];
  }

  // The mean over the bins between two frequencies.
  double Mean(double from, double to) const {
    const int a = std::max(0, static_cast<int>(std::ceil(from * size_ / rate_)));
    const int b = std::min(bins_, static_cast<int>(std::floor(to * size_ / rate_)));
    double sum = 0.0;
    for (int k = a; k <= b; ++k) sum += magnitude_[static_cast<std::size_t>(k)];
    return b >= a ? sum / (b - a + 1) : 0.0;
  }

 private:
  int rate_, length_, size_, bins_;
  ForwardRealFFTOwner fft_;
  std::vector<double> window_, magnitude_;
};

// How well the harmonics of f0 up to `top` explain the spectrum: at each harmonic, the magnitude
// less the mean of the magnitudes half-way to its neighbours, weighted by weight[k]. A whole fraction
// of the F0 puts half or more of its harmonics, with their weights, in the troughs between the
// voice's; a whole multiple puts its half-way points on the voice's harmonics.
double HarmonicScore(const FrameSpectrum& s, double f0, double top, const std::vector<double>& weight) {
  double sum = 0.0;
  for (std::size_t k = 1; k < weight.size() && static_cast<double>(k) * f0 <= top; ++k) {
    const double h = static_cast<double>(k) * f0;
    sum += weight[k] * (s.Magnitude(h) - 0.5 * (s.Magnitude(h - 0.5 * f0) + s.Magnitude(h + 0.5 * f0)));
  }
  return sum;
}

// Along a run of frames with `count[k]` candidates each (score[k][m] for the F0 times m + 1), the
// multiples of the path with the largest total score less kJumpCost per octave of each step.
void BestPath(std::span<const double> f0, std::span<const std::array<double, kMultiples>> score,
              std::span<const int> count, std::span<int> multiple) {
  const std::size_t n = f0.size();
  std::vector<std::array<double, kMultiples>> total(n);
  std::vector<std::array<int, kMultiples>> from(n);
  for (int m = 0; m < count[0]; ++m) total[0][static_cast<std::size_t>(m)] = score[0][static_cast<std::size_t>(m)];
  for (std::size_t k = 1; k < n; ++k) {
    for (int m = 0; m < count[k]; ++m) {
      double best = -std::numeric_limits<double>::infinity();
      int arg = 0;
      for (int q = 0; q < count[k - 1]; ++q) {
        const double jump = std::abs(std::log2((m + 1) * f0[k] / ((q + 1) * f0[k - 1])));
        const double v = total[k - 1][static_cast<std::size_t>(q)] - kJumpCost * jump;
        if (v > best) {
          best = v;
          arg = q;
        }
      }
      total[k][static_cast<std::size_t>(m)] = best + score[k][static_cast<std::size_t>(m)];
      from[k][static_cast<std::size_t>(m)] = arg;
    }
  }
  int m = 0;
  for (int q = 1; q < count[n - 1]; ++q)
    if (total[n - 1][static_cast<std::size_t>(q)] > total[n - 1][static_cast<std::size_t>(m)]) m = q;
  for (std::size_t k = n; k-- > 0;) {
    multiple[k] = m + 1;
    m = from[k][static_cast<std::size_t>(m)];
  }
}

}  // namespace

void CorrectOctaves(const Band& band, std::span<const double> times, double f0_ceil, const std::vector<bool>& voiced,
                    std::vector<double>& f0, const InterruptionCheck& interruption) {
  InterruptionPoll poll(interruption);
  const std::size_t n = f0.size();
  if (n == 0) return;
  const double top = BandHigh(band.rate);
  const double period = n > 1 ? times[1] - times[0] : kSpectrumHopMs * 0.001;
  const double hop = kSpectrumHopMs * 0.001;
  FrameSpectrum spectrum(band.rate, top + f0_ceil);
  std::vector<double> weight(static_cast<std::size_t>(top / 20.0) + 2, 0.0);
  for (std::size_t k = 1; k < weight.size(); ++k) weight[k] = std::pow(static_cast<double>(k), -kHarmonicDecay);

  // Per voiced frame: the candidates m * f0 up to the ceiling and their scores relative to the
  // spectrum's level; frames whose double is above the ceiling keep their F0 (one candidate).
  std::vector<std::array<double, kMultiples>> score(n);
  std::vector<int> count(n, 0);
  std::vector<double> ratios;
  double centre = -std::numeric_limits<double>::infinity(), level = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!voiced[i] || !(f0[i] > 0.0)) continue;
    count[i] = 1;
    score[i][0] = 0.0;
    if (2.0 * f0[i] > f0_ceil) continue;
    if (times[i] > centre + 0.5 * hop + 1e-9) {
      centre = times[i] + 0.5 * std::max(0.0, hop - period);
      poll.After(2048);  // about the work of a spectrum
      spectrum.At(band, centre);
      level = spectrum.Mean(kBandLowForLevel, top);
      ratios.push_back(spectrum.Mean(kLowFrom, kLowTo) / std::max(spectrum.Mean(kMidFrom, kMidTo), 1e-300));
    }
    if (!(level > 0.0)) continue;
    for (int m = 1; m <= kMultiples && m * f0[i] <= f0_ceil; ++m) {
      score[i][static_cast<std::size_t>(m - 1)] = HarmonicScore(spectrum, m * f0[i], top, weight) / level;
      count[i] = m;
    }
  }
  // A phone band has no harmonics below 300 Hz to tell the F0 from its multiples (the restored
  // candidate already deals with it): the check leaves such a signal alone.
  if (ratios.empty()) return;
  const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
  std::nth_element(ratios.begin(), middle, ratios.end());
  if (*middle < kPhoneRatio) return;

  std::vector<int> multiple(n, 1);
  std::size_t i = 0;
  while (i < n) {
    if (count[i] == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && count[j] > 0) ++j;
    BestPath(std::span(f0).subspan(i, j - i), std::span(score).subspan(i, j - i), std::span(count).subspan(i, j - i),
             std::span(multiple).subspan(i, j - i));
    i = j;
  }
  for (std::size_t k = 0; k < n; ++k) f0[k] *= multiple[k];
}

}  // namespace Korvel::robust_internal
