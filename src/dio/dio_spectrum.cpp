#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/constants.h"
#include "common/fft.h"
#include "common/primitives.h"
#include "dio/dio_internal.h"

namespace Korvel::dio_internal {

void GetSpectrumForEstimation(const double* x, int x_length, int y_length, double actual_fs, int decimation_ratio,
                              fft_pair* y_spectrum, DioWorkspace* workspace) {
  const int fft_size = workspace->fft_size;
  // The record's input holds the prepared signal first, then the low-cut filter.
  ForwardRealFFT* forward = workspace->forward.get();
  double* y = forward->waveform;
  std::fill(y, y + fft_size, 0.0);
  if (decimation_ratio != 1) {
    decimate(x, x_length, decimation_ratio, y);
  } else {
    std::copy(x, x + x_length, y);
  }
  // With ratio 1 the trailing zero at index x_length belongs to the signal and to its mean.
  double mean = 0.0;
  for (int i = 0; i < y_length; ++i) mean += y[i];
  mean /= y_length;
  for (int i = 0; i < y_length; ++i) y[i] -= mean;
  std::fill(y + y_length, y + fft_size, 0.0);

  ExecuteInRecord(forward);
  std::memcpy(y_spectrum, forward->spectrum, sizeof(fft_pair) * static_cast<std::size_t>(fft_size / 2 + 1));
  const fft_pair* filter_spectrum = forward->spectrum;

  const int taps = 2 * matlab_round(actual_fs / 50.0) + 1;
  // A transform no longer than the filter cannot hold it: the spectrum stays unfiltered.
  if (fft_size <= taps) return;
  DesignLowCutFilter(taps, fft_size, y);
  ExecuteInRecord(forward);
  for (int k = 0; k <= fft_size / 2; ++k) {
    const double yr = y_spectrum[k][0];
    const double yi = y_spectrum[k][1];
    const double hr = filter_spectrum[k][0];
    const double hi = filter_spectrum[k][1];
    y_spectrum[k][0] = yr * hr - yi * hi;
    y_spectrum[k][1] = yr * hi + yi * hr;
  }
}

void DesignLowCutFilter(int N, int fft_size, double* low_cut_filter) {
  if (fft_size <= N) return;
  // The N interior points of a Hann window of N + 2 points.
  std::vector<double> g(static_cast<std::size_t>(N));
  for (int k = 1; k <= N; ++k) g[k - 1] = 0.5 - 0.5 * std::cos(k * 2.0 * kPi / (N + 1));
  double sum = 0.0;
  for (int i = 0; i < N; ++i) sum += g[i];
  for (int i = 0; i < N; ++i) g[i] = -g[i] / sum;

  // Centre tap at index 0, the taps before it wrapped to the end of the buffer.
  const int s = (N - 1) / 2;
  std::fill(low_cut_filter, low_cut_filter + fft_size, 0.0);
  for (int j = 0; j <= N - 1 - s; ++j) low_cut_filter[j] = g[s + j];
  for (int i = 0; i < s; ++i) low_cut_filter[fft_size - s + i] = g[i];
  low_cut_filter[0] += 1.0;
}

}  // namespace Korvel::dio_internal
