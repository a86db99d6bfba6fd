// The telephone-band check: the mean power spectrum of a sample of speech-active windows, and the
// drop across each edge of the 300-3400 Hz band. Comparing each side of an edge with its neighbour
// across it, rather than with the band as a whole, makes the test one of the channel: a voice's
// spectral tilt and its F0 change both sides alike, a channel's edge only one.
#include <korvel/band_check.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "common/fft.h"

namespace Korvel {
namespace {

constexpr std::size_t kMaxWindows = 300;
constexpr double kWindowSeconds = 0.04;  // at least; the length is the next power of two
constexpr double kActiveBelowDb = 30.0;  // below the loudest tenth of the windows
constexpr double kLoudQuantile = 0.9;
constexpr double kLowestRate = 7600.0;  // Hz: below it the band above 3.4 kHz is not there to see
constexpr double kWideNyquist = 5000.0;  // Hz: from here on the upper band is 3.7-7 kHz

struct Band {
  double low, high;  // Hz, [low, high)
};
constexpr Band kWholeBand{300.0, 3400.0};
constexpr Band kBelow{60.0, 240.0};
constexpr Band kLowSide{350.0, 700.0};
constexpr Band kHighSide{2600.0, 3250.0};

Band Above(double fs) {
  const double nyquist = fs / 2.0;
  if (nyquist >= kWideNyquist) return {3700.0, std::min(7000.0, 0.9 * nyquist)};
  return {3550.0, 0.95 * nyquist};
}

int WindowLength(int fs) {
  int n = 16;
  while (n < kWindowSeconds * fs) n *= 2;
  return n;
}

// Mean of the bins of `power` (bin k at k * fs / n Hz) inside the band.
double BandMean(const std::vector<double>& power, Band band, double bin_hz) {
  const auto first = static_cast<std::size_t>(std::ceil(band.low / bin_hz));
  const auto end = std::min(power.size(), static_cast<std::size_t>(std::ceil(band.high / bin_hz)));
  if (first >= end) return 0.0;
  double sum = 0.0;
  for (std::size_t k = first; k < end; ++k) sum += power[k];
  return sum / static_cast<double>(end - first);
}

double Db(double numerator, double denominator) {
  if (!(denominator > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return 10.0 * std::log10(std::max(numerator, std::numeric_limits<double>::min()) / denominator);
}

template <class T>
TelephoneBandCheck Check(std::span<const T> x, int fs) {
  if (fs <= 0) throw std::invalid_argument("CheckTelephoneBand: fs must be positive");
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  TelephoneBandCheck result{nan, nan, nan, nan, 0, false};
  const int n = WindowLength(fs);
  const auto length = static_cast<std::size_t>(n);
  if (fs < kLowestRate || x.size() < length) return result;

  // Window starts spread evenly from the first sample to the last full window, never overlapping:
  // a short signal is covered once, a long one sampled.
  const std::size_t span = x.size() - length;
  const std::size_t count = std::min(kMaxWindows, span / length + 1);
  std::vector<double> window(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(length - 1);
    window[i] = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
  }
  const std::size_t bins = length / 2 + 1;
  const double bin_hz = static_cast<double>(fs) / static_cast<double>(n);
  ForwardRealFFTOwner fft(n);
  std::vector<double> spectra(count * bins);
  std::vector<double> in_band(count);
  for (std::size_t w = 0; w < count; ++w) {
    const std::size_t start = count == 1 ? 0 : span * w / (count - 1);
    double mean = 0.0;
    for (std::size_t i = 0; i < length; ++i) mean += static_cast<double>(x[start + i]);
    mean /= static_cast<double>(length);
    for (std::size_t i = 0; i < length; ++i) fft->waveform[i] = (static_cast<double>(x[start + i]) - mean) * window[i];
    ExecuteInRecord(fft.get());
    double* power = spectra.data() + w * bins;
    for (std::size_t k = 0; k < bins; ++k) {
      power[k] = fft->spectrum[k][0] * fft->spectrum[k][0] + fft->spectrum[k][1] * fft->spectrum[k][1];
    }
    const auto first = static_cast<std::size_t>(std::ceil(kWholeBand.low / bin_hz));
    const auto end = std::min(bins, static_cast<std::size_t>(std::ceil(kWholeBand.high / bin_hz)));
    for (std::size_t k = first; k < end; ++k) in_band[w] += power[k];
  }

  // The speech-active windows: within kActiveBelowDb of the loudest tenth.
  std::vector<double> sorted = in_band;
  const auto loud = static_cast<std::size_t>(kLoudQuantile * static_cast<double>(count - 1));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(loud), sorted.end());
  const double threshold = sorted[loud] * std::pow(10.0, -kActiveBelowDb / 10.0);
  std::vector<double> mean_power(bins, 0.0);
  for (std::size_t w = 0; w < count; ++w) {
    if (!(in_band[w] > 0.0) || in_band[w] < threshold) continue;
    const double* power = spectra.data() + w * bins;
    for (std::size_t k = 0; k < bins; ++k) mean_power[k] += power[k];
    ++result.windows;
  }
  if (result.windows == 0) return result;

  const double whole = BandMean(mean_power, kWholeBand, bin_hz);
  const double low_side = BandMean(mean_power, kLowSide, bin_hz);
  const double high_side = BandMean(mean_power, kHighSide, bin_hz);
  result.low_edge_db = Db(BandMean(mean_power, kBelow, bin_hz), low_side);
  result.high_edge_db = Db(BandMean(mean_power, Above(fs), bin_hz), high_side);
  result.low_side_db = Db(low_side, whole);
  result.high_side_db = Db(high_side, whole);
  const double high_threshold = fs / 2.0 >= kWideNyquist ? kTelephoneHighEdgeDb : kTelephoneHighEdgeNarrowDb;
  result.telephone_band = result.low_edge_db <= kTelephoneLowEdgeDb && result.high_edge_db <= high_threshold &&
                          result.low_side_db >= kTelephoneLowSideDb && result.high_side_db >= kTelephoneHighSideDb;
  return result;
}

}  // namespace

TelephoneBandCheck CheckTelephoneBand(std::span<const double> x, int fs) { return Check(x, fs); }
TelephoneBandCheck CheckTelephoneBand(std::span<const float> x, int fs) { return Check(x, fs); }
TelephoneBandCheck CheckTelephoneBand(std::span<const std::int16_t> x, int fs) { return Check(x, fs); }

}  // namespace Korvel
