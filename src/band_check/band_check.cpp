// The telephone-band check: the mean power spectrum of a sample of speech-active windows, and the
// drop across each edge of the 300-3400 Hz band. Comparing each side of an edge with its neighbour
// across it, rather than with the band as a whole, makes the test one of the channel: a voice's
// spectral tilt and its F0 change both sides alike, a channel's edge only one.
#include <korvel/band_check.h>
#include <korvel/f0_stream.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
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
constexpr double kQuietQuantile = 0.1;  // the quietest tenth of the windows, by their whole power
constexpr double kPauseBelowDb = 10.0;  // the quietest must be this far below the active ones in the band
constexpr double kFloorResidue = 1e-3;  // what is left of a band that the floor fills entirely
// The largest standard deviation, relative to the mean, of the level above the channel over the
// active windows for it to count as a steady floor: hiss reads 0.1-0.4, speech and babble over 1.
constexpr double kSteadyFloorSpread = 0.6;
constexpr double kLowestRate = 7600.0;   // Hz: below it the band above 3.4 kHz is not there to see
constexpr double kWideNyquist = 5000.0;  // Hz: from here on the upper band is 3.7-7 kHz

struct Band {
  double low, high;  // Hz, [low, high)
};
constexpr Band kWholeBand{300.0, 3400.0};
constexpr Band kBelow{60.0, 200.0};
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

// The bands measured, in this order, and the mean power per bin of each in one window.
enum BandIndex { kWhole, kBelowEdge, kLow, kHigh, kAboveEdge, kBands };
using BandLevels = std::array<double, kBands>;

// Bins [first, end) of each band, for bins of bin_hz (bin k at k * bin_hz Hz) up to `bins`.
struct BinRange {
  std::size_t first, end;
};
std::array<BinRange, kBands> BinRanges(double fs, double bin_hz, std::size_t bins) {
  const std::array<Band, kBands> bands{kWholeBand, kBelow, kLowSide, kHighSide, Above(fs)};
  std::array<BinRange, kBands> ranges{};
  for (std::size_t b = 0; b < kBands; ++b) {
    ranges[b].first = static_cast<std::size_t>(std::ceil(bands[b].low / bin_hz));
    ranges[b].end = std::min(bins, static_cast<std::size_t>(std::ceil(bands[b].high / bin_hz)));
  }
  return ranges;
}

double Db(double numerator, double denominator) {
  if (!(denominator > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return 10.0 * std::log10(std::max(numerator, std::numeric_limits<double>::min()) / denominator);
}

// The value of rank `quantile` among `values` (0: the smallest, 1: the largest); NaN (from
// non-finite samples) ranks as 0, so that the order stays well defined.
double Quantile(std::vector<double> values, double quantile) {
  std::replace_if(
      values.begin(), values.end(), [](double v) { return std::isnan(v); }, 0.0);
  const auto rank = static_cast<std::ptrdiff_t>(quantile * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + rank, values.end());
  return values[static_cast<std::size_t>(rank)];
}

struct Windows {
  std::vector<BandLevels> levels;
  std::vector<double> total;  // power of the whole window
};

// `fill(start, length, out)` writes samples start .. start + length - 1 of a signal of `size` samples
// to `out` as doubles.
template <class Fill>
Windows MeasureWindows(std::size_t size, int fs, Fill fill) {
  const int n = WindowLength(fs);
  const auto length = static_cast<std::size_t>(n);
  // Window starts spread evenly from the first sample to the last full window, at least two window
  // lengths apart: half of a short signal is looked at, a sample of a long one.
  const std::size_t span = size - length;
  const std::size_t count = std::min(kMaxWindows, span / (2 * length) + 1);
  std::vector<double> window(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(length - 1);
    window[i] = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
  }
  const std::size_t bins = length / 2 + 1;
  const auto ranges = BinRanges(fs, static_cast<double>(fs) / static_cast<double>(n), bins);
  ForwardRealFFTOwner fft(n);
  std::vector<double> power(bins);
  std::vector<double> piece(length);
  Windows windows{std::vector<BandLevels>(count), std::vector<double>(count)};
  for (std::size_t w = 0; w < count; ++w) {
    const std::size_t start = count == 1 ? 0 : span * w / (count - 1);
    fill(start, length, piece.data());
    double mean = 0.0;
    for (std::size_t i = 0; i < length; ++i) mean += piece[i];
    mean /= static_cast<double>(length);
    for (std::size_t i = 0; i < length; ++i) fft->waveform[i] = (piece[i] - mean) * window[i];
    ExecuteInRecord(fft.get());
    double total = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
      power[k] = fft->spectrum[k][0] * fft->spectrum[k][0] + fft->spectrum[k][1] * fft->spectrum[k][1];
      total += power[k];
    }
    windows.total[w] = total;
    for (std::size_t b = 0; b < kBands; ++b) {
      double sum = 0.0;
      for (std::size_t k = ranges[b].first; k < ranges[b].end; ++k) sum += power[k];
      const std::size_t width = ranges[b].end > ranges[b].first ? ranges[b].end - ranges[b].first : 0;
      windows.levels[w][b] = width > 0 ? sum / static_cast<double>(width) : 0.0;
    }
  }
  return windows;
}

// The mean band levels of the windows that `keep` selects; how many it selected.
template <class Keep>
std::size_t MeanLevels(const Windows& windows, Keep keep, BandLevels& mean) {
  mean.fill(0.0);
  std::size_t kept = 0;
  for (std::size_t w = 0; w < windows.levels.size(); ++w) {
    if (!keep(w)) continue;
    for (std::size_t b = 0; b < kBands; ++b) mean[b] += windows.levels[w][b];
    ++kept;
  }
  for (double& level : mean) level /= static_cast<double>(std::max<std::size_t>(kept, 1));
  return kept;
}

template <class Fill>
TelephoneBandCheck Check(std::size_t size, int fs, Fill fill) {
  if (fs <= 0) throw std::invalid_argument("CheckTelephoneBand: fs must be positive");
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  TelephoneBandCheck result{nan, nan, nan, nan, 0, false};
  if (fs < kLowestRate || size < static_cast<std::size_t>(WindowLength(fs))) return result;
  const Windows windows = MeasureWindows(size, fs, fill);

  // The speech-active windows: within kActiveBelowDb of the loudest tenth in the band.
  std::vector<double> in_band(windows.levels.size());
  for (std::size_t w = 0; w < in_band.size(); ++w) in_band[w] = windows.levels[w][kWhole];
  const double active_from = Quantile(in_band, kLoudQuantile) * std::pow(10.0, -kActiveBelowDb / 10.0);
  BandLevels active{};
  const std::size_t kept = MeanLevels(
      windows, [&](std::size_t w) { return in_band[w] > 0.0 && in_band[w] >= active_from; }, active);
  result.windows = static_cast<int>(kept);
  if (kept == 0) return result;

  // A steady noise floor (line hiss, a noisy recording) fills the bands outside the channel as much
  // as inside it. Where the quietest windows are pauses, well below the active ones in the band,
  // their mean levels are that floor, and it is taken off each band; but only where the band above
  // the channel stays as steady over the active windows as such a floor does. Speech there (of the
  // voice, or of others in the background) comes and goes, and its quiet moments are no floor.
  const double quiet_to = Quantile(windows.total, kQuietQuantile);
  BandLevels floor{};
  MeanLevels(
      windows, [&](std::size_t w) { return windows.total[w] <= quiet_to; }, floor);
  double spread = 0.0;  // squared deviations of the band above the channel over the active windows
  for (std::size_t w = 0; w < windows.levels.size(); ++w) {
    if (!(in_band[w] > 0.0) || in_band[w] < active_from) continue;
    const double d = windows.levels[w][kAboveEdge] - active[kAboveEdge];
    spread += d * d;
  }
  const bool steady = std::sqrt(spread / static_cast<double>(kept)) <= kSteadyFloorSpread * active[kAboveEdge];
  if (steady && floor[kWhole] <= active[kWhole] * std::pow(10.0, -kPauseBelowDb / 10.0)) {
    for (std::size_t b = 0; b < kBands; ++b) active[b] = std::max(active[b] - floor[b], kFloorResidue * active[b]);
  }

  result.low_edge_db = Db(active[kBelowEdge], active[kLow]);
  result.high_edge_db = Db(active[kAboveEdge], active[kHigh]);
  result.low_side_db = Db(active[kLow], active[kWhole]);
  result.high_side_db = Db(active[kHigh], active[kWhole]);
  const double high_threshold = fs / 2.0 >= kWideNyquist ? kTelephoneHighEdgeDb : kTelephoneHighEdgeNarrowDb;
  result.telephone_band = result.low_edge_db <= kTelephoneLowEdgeDb && result.high_edge_db <= high_threshold &&
                          result.low_side_db >= kTelephoneLowSideDb && result.high_side_db >= kTelephoneHighSideDb;
  return result;
}

template <class T>
TelephoneBandCheck CheckSamples(std::span<const T> x, int fs) {
  return Check(x.size(), fs, [x](std::size_t start, std::size_t length, double* out) {
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<double>(x[start + i]);
  });
}

}  // namespace

TelephoneBandCheck CheckTelephoneBand(std::span<const double> x, int fs) { return CheckSamples(x, fs); }
TelephoneBandCheck CheckTelephoneBand(std::span<const float> x, int fs) { return CheckSamples(x, fs); }
TelephoneBandCheck CheckTelephoneBand(std::span<const std::int16_t> x, int fs) { return CheckSamples(x, fs); }

TelephoneBandCheck CheckTelephoneBand(SampleSource& source, int fs) {
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(source.size(), 0));
  return Check(size, fs, [&source](std::size_t start, std::size_t length, double* out) {
    source.Read(static_cast<std::int64_t>(start), std::span<double>(out, length));
  });
}

}  // namespace Korvel
