/*
 * Turns a signal into a dB picture, one transform per column. The column loop stores absolute
 * levels, and a final sweep makes them relative, since the loudest bin is known only once every
 * column is done. The columns share one transform buffer.
 */
#include "spectrogram/spectrogram.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/fft.h"

namespace Korvel::Pictures {
namespace {

constexpr float kSilenceLevel = -300.0f;  // 10 log10 of the guard added to every power

int PowerOfTwoAtLeast(int n) {
  int size = 2;
  while (size < n) size *= 2;
  return size;
}

std::vector<double> HannWindow(int length) {
  std::vector<double> w(static_cast<std::size_t>(length));
  // The half-sample offset keeps the window symmetric with no zero at either end: length 2 gives
  // 0.5, 0.5.
  for (int i = 0; i < length; ++i) w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (i + 0.5) / length);
  return w;
}

}  // namespace

Spectrogram ComputeSpectrogram(std::span<const double> x, int fs, std::size_t columns, double window_seconds) {
  const int window_length = std::max(2, static_cast<int>(std::lround(window_seconds * fs)));
  // A 400-sample window at 16 kHz needs 800, so 1024: 513 bins, 15.625 Hz apart.
  const int fft_size = PowerOfTwoAtLeast(2 * window_length);
  const std::vector<double> window = HannWindow(window_length);
  const auto length = static_cast<double>(x.size());

  Spectrogram s;
  s.columns = columns;
  s.bins = static_cast<std::size_t>(fft_size / 2 + 1);
  s.bin_hz = static_cast<double>(fs) / fft_size;
  s.level.assign(columns * s.bins, 0.0f);

  ForwardRealFFTOwner fft(fft_size);
  for (std::size_t c = 0; c < columns; ++c) {
    const double centre = (static_cast<double>(c) + 0.5) / static_cast<double>(columns) * length;
    // Negative near the start: 1000 samples in 4 columns put the first centre at 125, so a
    // 400-sample window begins at -75.
    const auto first = static_cast<long long>(std::floor(centre)) - window_length / 2;
    // Positions outside the signal are skipped below, so without this they would keep an earlier
    // column's samples.
    std::fill(fft->waveform, fft->waveform + fft_size, 0.0);
    for (int i = 0; i < window_length; ++i) {
      const long long n = first + i;
      if (n >= 0 && n < static_cast<long long>(x.size())) fft->waveform[i] = x[static_cast<std::size_t>(n)] * window[i];
    }
    fft_execute(fft->plan);
    for (std::size_t k = 0; k < s.bins; ++k) {
      const double power = fft->spectrum[k][0] * fft->spectrum[k][0] + fft->spectrum[k][1] * fft->spectrum[k][1];
      s.level[c * s.bins + k] = static_cast<float>(10.0 * std::log10(power + 1e-30));
    }
  }
  // With zero columns there is no maximum to dereference.
  const float loudest = s.level.empty() ? 0.0f : *std::max_element(s.level.begin(), s.level.end());
  // Only the guard against log(0) is left in a silent signal: show it as silence, not as the loudest.
  const bool silent = loudest < kSilenceLevel + 1.0f;
  for (float& v : s.level) v = silent ? kSilentLevel : v - loudest;
  return s;
}

}  // namespace Korvel::Pictures
