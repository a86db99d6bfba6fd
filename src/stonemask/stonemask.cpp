#include <korvel/stonemask.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/fft.h"
#include "common/primitives.h"
#include "stonemask/stonemask_internal.h"

namespace Korvel {
namespace stonemask_internal {
namespace {

void GetBaseIndex(double current_position, const double* base_time, int base_time_length, int fs, int* index_raw) {
  for (int k = 0; k < base_time_length; ++k) index_raw[k] = matlab_round((base_time[k] + current_position) * fs);
}

// A Blackman window of duration window_length_in_time centred on the frame, evaluated at the
// rounded sample times (so not exactly symmetric).
void GetMainWindow(double current_position, const int* index_raw, int base_time_length, int fs,
                   double window_length_in_time, double* main_window) {
  for (int k = 0; k < base_time_length; ++k) {
    const double tau = (index_raw[k] - 1.0) / fs - current_position;
    main_window[k] = (std::cos((tau * 6.283185307179586) / window_length_in_time) * 0.5 + 0.42) +
                     std::cos((tau * 12.566370614359172) / window_length_in_time) * 0.08;
  }
}

// The negated central difference of the main window, zero beyond both ends.
void GetDiffWindow(const double* main_window, int base_time_length, double* diff_window) {
  const int M = base_time_length;
  diff_window[0] = main_window[1] * -0.5;
  for (int k = 1; k < M - 1; ++k) diff_window[k] = (main_window[k + 1] - main_window[k - 1]) * -0.5;
  diff_window[M - 1] = main_window[M - 2] * 0.5;
}

void TransformWindowed(const double* x, int x_length, const int* index_raw, const double* window, int base_time_length,
                       ForwardRealFFT* forward_real_fft, fft_pair* spectrum) {
  const int N = forward_real_fft->fft_size;
  for (int k = 0; k < base_time_length; ++k) {
    // index_raw is one-based; positions outside the signal repeat its edge samples. The subtraction
    // is widened because a saturated index could not take it in int.
    const auto sample = std::clamp<std::int64_t>(std::int64_t{index_raw[k]} - 1, 0, x_length - 1);
    forward_real_fft->waveform[k] = x[sample] * window[k];
  }
  std::fill(forward_real_fft->waveform + base_time_length, forward_real_fft->waveform + N, 0.0);
  ExecuteInRecord(forward_real_fft);
  std::memcpy(spectrum, forward_real_fft->spectrum, sizeof(fft_pair) * static_cast<std::size_t>(N / 2 + 1));
}

void GetSpectra(const double* x, int x_length, const int* index_raw, const double* main_window,
                const double* diff_window, int base_time_length, ForwardRealFFT* forward_real_fft,
                fft_pair* main_spectrum, fft_pair* diff_spectrum) {
  TransformWindowed(x, x_length, index_raw, main_window, base_time_length, forward_real_fft, main_spectrum);
  TransformWindowed(x, x_length, index_raw, diff_window, base_time_length, forward_real_fft, diff_spectrum);
}

// The two-harmonic estimate, and from it the six-harmonic one; 0 when the first is unusable.
double GetTentativeF0(const double* power_spectrum, const double* numerator_i, int fft_size, int fs,
                      double initial_f0) {
  const double tentative_f0 = FixF0(power_spectrum, numerator_i, fft_size, fs, initial_f0, 2);
  // Written to reject NaN as well as values <= 0 or above twice the input.
  if (!(tentative_f0 > 0.0 && tentative_f0 <= initial_f0 * 2.0)) return 0.0;
  return FixF0(power_spectrum, numerator_i, fft_size, fs, tentative_f0, 6);
}

double GetMeanF0(const double* x, int x_length, int fs, double current_position, double initial_f0, int fft_size,
                 double window_length_in_time, const double* base_time, int base_time_length,
                 StoneMaskWorkspace* workspace) {
  StoneMaskWorkspace& w = *workspace;
  const auto M = static_cast<std::size_t>(base_time_length);
  w.index_raw.resize(M);
  w.main_window.resize(M);
  w.diff_window.resize(M);
  const int bins = fft_size / 2 + 1;
  if (w.spectrum_capacity < bins) {
    w.main_spectrum = std::make_unique<fft_pair[]>(static_cast<std::size_t>(bins));
    w.diff_spectrum = std::make_unique<fft_pair[]>(static_cast<std::size_t>(bins));
    w.spectrum_capacity = bins;
  }
  w.power_spectrum.resize(static_cast<std::size_t>(bins));
  w.numerator_i.resize(static_cast<std::size_t>(bins));

  ForwardRealFFT* forward_real_fft = w.Transform(fft_size);
  GetBaseIndex(current_position, base_time, base_time_length, fs, w.index_raw.data());
  GetMainWindow(current_position, w.index_raw.data(), base_time_length, fs, window_length_in_time,
                w.main_window.data());
  GetDiffWindow(w.main_window.data(), base_time_length, w.diff_window.data());
  GetSpectra(x, x_length, w.index_raw.data(), w.main_window.data(), w.diff_window.data(), base_time_length,
             forward_real_fft, w.main_spectrum.get(), w.diff_spectrum.get());

  for (int j = 0; j < bins; ++j) {
    const double xr = w.main_spectrum[j][0];
    const double xi = w.main_spectrum[j][1];
    const double dr = w.diff_spectrum[j][0];
    const double di = w.diff_spectrum[j][1];
    w.numerator_i[j] = xr * di - xi * dr;
    w.power_spectrum[j] = xr * xr + xi * xi;
  }
  return GetTentativeF0(w.power_spectrum.data(), w.numerator_i.data(), fft_size, fs, initial_f0);
}

}  // namespace

ForwardRealFFT* StoneMaskWorkspace::Transform(int fft_size) {
  auto& owner = transforms_[fft_size];
  if (!owner) owner = std::make_unique<ForwardRealFFTOwner>(fft_size);
  return owner->get();
}

FrameSizes GetFrameSizes(int fs, double f0) {
  FrameSizes sizes{};
  sizes.half_length = static_cast<int>((fs * 1.5) / f0 + 1.0);
  sizes.base_time_length = sizes.half_length * 2 + 1;
  sizes.fft_size =
      static_cast<int>(std::pow(2.0, std::trunc(std::log(sizes.half_length * 2.0 + 1.0) / 0.6931471805599453) + 2.0));
  return sizes;
}

double GetRefinedF0(const double* x, int x_length, int fs, double current_potision, double initial_f0,
                    StoneMaskWorkspace* workspace) {
  // Written so that NaN fails the range test too.
  if (!(initial_f0 > 40.0 && initial_f0 <= fs / 12.0)) return 0.0;
  // No sample to clamp the window positions to.
  if (x_length < 1) return 0.0;

  const FrameSizes sizes = GetFrameSizes(fs, initial_f0);
  const int h = sizes.half_length;
  std::vector<double>& base_time = workspace->base_time;
  base_time.resize(static_cast<std::size_t>(sizes.base_time_length));
  for (int k = 0; k < sizes.base_time_length; ++k) base_time[k] = static_cast<double>(k - h) / fs;
  const double window_length_in_time = (h * 2.0 + 1.0) / fs;

  const double mean_f0 = GetMeanF0(x, x_length, fs, current_potision, initial_f0, sizes.fft_size, window_length_in_time,
                                   base_time.data(), sizes.base_time_length, workspace);
  if (std::fabs(mean_f0 - initial_f0) / initial_f0 > 0.2) return initial_f0;
  return mean_f0;
}

double FixF0(const double* power_spectrum, const double* numerator_i, int fft_size, int fs, double initial_f0,
             int number_of_harmonics) {
  const int N = fft_size;
  double amplitude_weighted_frequency = 0.0;
  double amplitude_weighted_order = 0.0;
  for (int n = 1; n <= number_of_harmonics; ++n) {
    const int bin = matlab_round(n * ((N * initial_f0) / fs));
    // A harmonic beyond the Nyquist bin has no spectrum entry: zero power, no contribution.
    if (bin < 0 || bin > N / 2) continue;
    const double power = power_spectrum[bin];
    const double amplitude = std::sqrt(power);
    const double instantaneous_frequency =
        power == 0.0
            ? 0.0
            : ((((numerator_i[bin] / power) * fs) * 0.5) / 3.141592653589793) + ((static_cast<double>(bin) * fs) / N);
    amplitude_weighted_frequency += instantaneous_frequency * amplitude;
    amplitude_weighted_order += n * amplitude;
  }
  return amplitude_weighted_frequency / (amplitude_weighted_order + 1e-12);
}

}  // namespace stonemask_internal

void StoneMask(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0, int f0_length,
               double* refined_f0) {
  if (fs <= 0) throw std::invalid_argument("fs must be positive, got " + std::to_string(fs));
  if (x_length < 0) throw std::invalid_argument("x_length must not be negative, got " + std::to_string(x_length));
  if (f0_length < 0) throw std::invalid_argument("f0_length must not be negative, got " + std::to_string(f0_length));
  if (x == nullptr && x_length > 0) throw std::invalid_argument("x must not be null when x_length > 0");
  if ((temporal_positions == nullptr || f0 == nullptr || refined_f0 == nullptr) && f0_length > 0) {
    throw std::invalid_argument("temporal_positions, f0 and refined_f0 must not be null when f0_length > 0");
  }
  stonemask_internal::StoneMaskWorkspace workspace;
  for (int i = 0; i < f0_length; ++i) {
    refined_f0[i] = stonemask_internal::GetRefinedF0(x, x_length, fs, temporal_positions[i], f0[i], &workspace);
  }
}

}  // namespace Korvel
