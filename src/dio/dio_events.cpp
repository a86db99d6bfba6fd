/*
 * Cuts one band out of the signal's spectrum and turns it into four series of F0 estimates.
 * GetFilteredSignal leaves the band signal in the workspace's backward record;
 * GetFourZeroCrossingIntervals takes such a signal and rewrites it between its four passes through
 * ZeroCrossingEngine. The signal's spectrum is only read, so it can serve further bands, while
 * both workspace records are overwritten.
 */
#include <algorithm>
#include <vector>

#include "common/fft.h"
#include "common/primitives.h"
#include "dio/dio_internal.h"

namespace Korvel::dio_internal {

int HalfAverageLength(double fs, double boundary_f0) { return matlab_round(fs / boundary_f0 * 0.5); }

// Must round as the tap count in GetSpectrumForEstimation does: 8000 Hz gives 160 here and 2 * 160
// + 1 = 321 taps there.
int LowCutHalfLength(double actual_fs) { return matlab_round(actual_fs / 50.0); }

DioWorkspace::DioWorkspace(int size) : fft_size(size), forward(size), backward(size) {}

// Needs y_length + 2h <= fft_size, because the final shift reads up to index y_length - 1 + 2h.
void GetFilteredSignal(int half_average_length, const fft_pair* y_spectrum, int y_length, DioWorkspace* workspace) {
  const int h = half_average_length;
  const int fft_size = workspace->fft_size;
  double* window = workspace->forward->waveform;
  const fft_pair* window_spectrum = workspace->forward->spectrum;
  fft_pair* filtered_spectrum = workspace->backward->spectrum;
  double* filtered_signal = workspace->backward->waveform;

  // Clears what the record's last user left beyond the 4h window points, which would otherwise
  // enter the transform.
  std::fill(window, window + fft_size, 0.0);
  NuttallWindow(4 * h, window);
  ExecuteInRecord(workspace->forward.get());
  for (int k = 0; k <= fft_size / 2; ++k) {
    const double wr = window_spectrum[k][0];
    const double wi = window_spectrum[k][1];
    const double yr = y_spectrum[k][0];
    const double yi = y_spectrum[k][1];
    filtered_spectrum[k][0] = wr * yr - wi * yi;
    filtered_spectrum[k][1] = wr * yi + wi * yr;
  }
  ExecuteInRecordDestroyingInput(workspace->backward.get());

  // The window's centre lies at 2h - 0.5: shift the band signal back into line with the input.
  for (int i = 0; i < y_length; ++i) filtered_signal[i] = filtered_signal[i + 2 * h];
}

int ZeroCrossingEngine(const double* filtered_signal, int y_length, double fs, std::vector<double>* interval_locations,
                       std::vector<double>* intervals) {
  interval_locations->clear();
  intervals->clear();
  if (y_length < 2) return 0;
  const double* s = filtered_signal;
  // Each edge names the first sample after a crossing.
  std::vector<int> edges;
  // Zeros after a positive sample count as one crossing, and an all-zero stretch gives none.
  for (int i = 0; i < y_length - 1; ++i) {
    if (s[i] > 0.0 && s[i + 1] <= 0.0) edges.push_back(i + 1);
  }
  const int count = static_cast<int>(edges.size());
  if (count < 2) return 0;

  // One sample later than the zero of the line through the two samples: the offset cancels in the
  // intervals and is part of the location definition.
  std::vector<double> fine_edges(edges.size());
  for (int k = 0; k < count; ++k) {
    const int e = edges[k];
    // The divisor is below zero at every edge, so it cannot vanish. Samples 3 and -1 at indices 0
    // and 1 give 1 + 3/4 = 1.75, where the line itself crosses at 0.75.
    fine_edges[k] = e - s[e - 1] / (s[e] - s[e - 1]);
  }
  interval_locations->resize(static_cast<std::size_t>(count - 1));
  intervals->resize(static_cast<std::size_t>(count - 1));
  for (int k = 0; k < count - 1; ++k) {
    (*intervals)[k] = fs / (fine_edges[k + 1] - fine_edges[k]);
    (*interval_locations)[k] = (fine_edges[k] + fine_edges[k + 1]) * 0.5 / fs;
  }
  return count - 1;
}

void GetFourZeroCrossingIntervals(double* filtered_signal, int y_length, double actual_fs,
                                  ZeroCrossings* zero_crossings) {
  ZeroCrossings& zc = *zero_crossings;
  double* x = filtered_signal;
  const int L = y_length;

  zc.number_of_negatives = ZeroCrossingEngine(x, L, actual_fs, &zc.negative_interval_locations, &zc.negative_intervals);

  // Negated, the rising crossings become the falling ones that the engine detects.
  for (int i = 0; i < L; ++i) x[i] = -x[i];
  zc.number_of_positives = ZeroCrossingEngine(x, L, actual_fs, &zc.positive_interval_locations, &zc.positive_intervals);

  // On the negated signal this is the forward difference of the band signal.
  for (int i = 0; i < L - 1; ++i) x[i] = x[i] - x[i + 1];
  // A peak is where the difference falls through zero; the difference has one sample fewer than
  // the signal.
  zc.number_of_peaks = ZeroCrossingEngine(x, L - 1, actual_fs, &zc.peak_interval_locations, &zc.peak_intervals);

  for (int i = 0; i < L - 1; ++i) x[i] = -x[i];
  zc.number_of_dips = ZeroCrossingEngine(x, L - 1, actual_fs, &zc.dip_interval_locations, &zc.dip_intervals);
}

}  // namespace Korvel::dio_internal
