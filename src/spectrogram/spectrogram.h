// A short-time power spectrum of a signal, for pictures: the tool's plot and the WebAssembly module's
// page draw it. An internal library (korvel_spectrogram) over the library's transform layer.
#ifndef KORVEL_SPECTROGRAM_SPECTROGRAM_H
#define KORVEL_SPECTROGRAM_SPECTROGRAM_H

#include <cstddef>
#include <span>
#include <vector>

namespace Korvel::Pictures {

inline constexpr float kSilentLevel = -1000.0f;  // dB, far below any range a picture shows

struct Spectrogram {
  std::size_t columns = 0;
  std::size_t bins = 0;  // per column, bin k at k * bin_hz
  double bin_hz = 0.0;
  std::vector<float> level;  // dB relative to the loudest bin, columns * bins values, column-major

  float At(std::size_t column, std::size_t bin) const { return level[column * bins + bin]; }
};

// `columns` spectra of Hann windows `window_seconds` long, centred at evenly spaced times across
// the signal (column c at (c + 0.5) / columns of its duration), zero-padded to twice the window.
// A silent signal gives kSilentLevel in every bin.
Spectrogram ComputeSpectrogram(std::span<const double> x, int fs, std::size_t columns, double window_seconds);

}  // namespace Korvel::Pictures

#endif
