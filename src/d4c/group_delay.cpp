// Per-frame estimate of the aperiodicity: static group delay and band values.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/constants.h"
#include "common/fft.h"
#include "common/primitives.h"
#include "common/smoothing.h"
#include "d4c/d4c_internal.h"

namespace Korvel {
namespace {

// Turns the signal around one frame time into dB values for a few coarse frequency bands and, as a
// separate last step, turns band values into amplitude ratios for the output bins. D4CGeneralBody
// sets the order: centroid, smoothed power, their quotient as group delay, then the band values.
// The transforms run in one ForwardRealFFT record, and a step overwrites what the step before left
// in its waveform and spectrum. Results needed later therefore have to be copied out before the
// next fft_execute, and one record cannot serve two frames at once.
constexpr int kHannWindow = 1;
constexpr int kBlackmanWindow = 2;

// Sample index c + offset clamped to the signal; formed in 64 bits, since c saturates for frame
// times far outside the signal.
int ClampToSignal(int centre, int offset, int x_length) {
  // A centre of 2 with offset -5 gives -3 and so sample 0. x_length must be at least 1, since
  // std::clamp is undefined when its upper bound lies below the lower one.
  const long long index = static_cast<long long>(centre) + offset;
  return static_cast<int>(std::clamp<long long>(index, 0, x_length - 1));
}

// Ascending order with any NaN (from a spectrum that overflowed) moved behind the numbers first:
// a plain sort over NaN would break its ordering requirement and may run outside its range.
void SortAscending(std::vector<double>& values) {
  // The NaNs stay at the end, so running sums over the sorted values become NaN only from there
  // on, including the total.
  const auto numbers_end = std::partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
  std::sort(values.begin(), numbers_end);
}

void PowerSpectrum(const ForwardRealFFT* forward_real_fft, int fft_size, double* power) {
  const fft_pair* spectrum = forward_real_fft->spectrum;
  for (int k = 0; k <= fft_size / 2; ++k) power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
}

}  // namespace

namespace d4c_internal {

void SetParametersForGetWindowedWaveform(int half_window_length, int x_length, double current_position, int fs,
                                         double current_f0, int window_type, double window_length_ratio,
                                         int* base_index, int* safe_index, double* window) {
  const int length = 2 * half_window_length + 1;
  for (int j = 0; j < length; ++j) base_index[j] = j - half_window_length;
  // The added 0.001 sample shifts the rounding point: a position of 100.4995 becomes 100.5005 and
  // rounds to 101, not 100.
  const int centre = matlab_round(static_cast<double>(fs) * current_position + 0.001);
  for (int j = 0; j < length; ++j) safe_index[j] = ClampToSignal(centre, base_index[j], x_length);

  for (int j = 0; j < length; ++j) {
    // The angle runs from about -pi to pi over the window. With fs 48000, F0 100 and ratio 4,
    // offset 960 gives exactly pi, where both window types fall to 0; offset 0 gives 1 for both.
    const double a = ((2.0 * base_index[j] / window_length_ratio) / fs) * kPi * current_f0;
    window[j] =
        window_type == kHannWindow ? 0.5 * std::cos(a) + 0.5 : 0.08 * std::cos(2.0 * a) + (0.5 * std::cos(a) + 0.42);
  }
}

void GetWindowedWaveform(const double* x, int x_length, int fs, double current_f0, double current_position,
                         int window_type, double window_length_ratio, double* waveform, int x_first) {
  // At fs 48000, F0 100 and ratio 4 this is 960, so waveform must have room for 1921 values.
  const int half_window_length = matlab_round(((static_cast<double>(fs) * window_length_ratio) / current_f0) * 0.5);
  const auto length = static_cast<size_t>(2 * half_window_length + 1);
  std::vector<int> base_index(length);
  std::vector<int> safe_index(length);
  std::vector<double> window(length);
  SetParametersForGetWindowedWaveform(half_window_length, x_length, current_position, fs, current_f0, window_type,
                                      window_length_ratio, base_index.data(), safe_index.data(), window.data());

  // safe_index counts from the start of the signal, hence the shift by x_first. Beyond either end
  // the edge sample repeats. The noise keeps a silent stretch from being all zeros, which
  // GetCentroid would otherwise divide by a zero norm.
  for (size_t j = 0; j < length; ++j) waveform[j] = x[safe_index[j] - x_first] * window[j] + 1e-12 * randn();

  double waveform_sum = 0.0;
  double window_sum = 0.0;
  for (size_t j = 0; j < length; ++j) {
    waveform_sum += waveform[j];
    window_sum += window[j];
  }
  // Subtracting window * mean makes the samples sum to 0 up to rounding and keeps the tapered
  // edges; subtracting a plain mean would leave a step there. A constant signal is reduced to its
  // noise.
  const double mean = waveform_sum / window_sum;
  for (size_t j = 0; j < length; ++j) waveform[j] = waveform[j] - window[j] * mean;
}

void GetCentroid(const double* x, int x_length, int fs, double current_f0, int fft_size, double current_position,
                 const ForwardRealFFT* forward_real_fft, double* centroid, int x_first) {
  double* waveform = forward_real_fft->waveform;
  // The stretch is usually shorter than the transform, and the record still holds the previous
  // call's samples, so the tail has to be cleared.
  std::fill_n(waveform, fft_size, 0.0);
  GetWindowedWaveform(x, x_length, fs, current_f0, current_position, kBlackmanWindow, 4.0, waveform, x_first);

  // Must equal the last index GetWindowedWaveform wrote for ratio 4. Both expressions differ only
  // by powers of two, so they round alike.
  const int last = 2 * matlab_round(static_cast<double>(fs) * 2.0 / current_f0);
  double power = 0.0;
  for (int j = 0; j <= last; ++j) power += waveform[j] * waveform[j];
  const double norm = std::sqrt(power);
  for (int j = 0; j <= last; ++j) waveform[j] = waveform[j] / norm;

  const int half = fft_size / 2;
  fft_execute(forward_real_fft->plan);
  // The second transform overwrites the spectrum, so the first one is kept here.
  std::vector<double> real(static_cast<size_t>(half + 1));
  std::vector<double> imag(static_cast<size_t>(half + 1));
  for (int k = 0; k <= half; ++k) {
    real[k] = forward_real_fft->spectrum[k][0];
    imag[k] = forward_real_fft->spectrum[k][1];
  }

  // Weighting by time makes the product below the power of each bin times its mean time, counted
  // from 1. A single unit pulse at j = 9 gives 10 in every bin.
  for (int j = 0; j < fft_size; ++j) waveform[j] = waveform[j] * (j + 1.0);
  fft_execute(forward_real_fft->plan);
  const fft_pair* weighted = forward_real_fft->spectrum;
  for (int k = 0; k <= half; ++k) centroid[k] = real[k] * weighted[k][0] + imag[k] * weighted[k][1];
}

void GetStaticCentroid(const double* x, int x_length, int fs, double current_f0, int fft_size, double current_position,
                       const ForwardRealFFT* forward_real_fft, double* static_centroid, int x_first) {
  const auto bins = static_cast<size_t>(fft_size / 2 + 1);
  std::vector<double> before(bins);
  std::vector<double> after(bins);
  // At 100 Hz this is 2.5 ms, which puts the two centroids half a period apart; parts that change
  // sign over half a period cancel in their sum.
  const double quarter_period = 0.25 / current_f0;
  GetCentroid(x, x_length, fs, current_f0, fft_size, current_position - quarter_period, forward_real_fft,
              before.data(), x_first);
  GetCentroid(x, x_length, fs, current_f0, fft_size, quarter_period + current_position, forward_real_fft, after.data(),
              x_first);
  for (size_t k = 0; k < bins; ++k) static_centroid[k] = before[k] + after[k];
  DCCorrection(static_centroid, current_f0, fs, fft_size, static_centroid);
}

void GetSmoothedPowerSpectrum(const double* x, int x_length, int fs, double current_f0, int fft_size,
                              double current_position, const ForwardRealFFT* forward_real_fft,
                              double* smoothed_power_spectrum, int x_first) {
  std::fill_n(forward_real_fft->waveform, fft_size, 0.0);
  GetWindowedWaveform(x, x_length, fs, current_f0, current_position, kHannWindow, 4.0, forward_real_fft->waveform,
                      x_first);
  fft_execute(forward_real_fft->plan);
  PowerSpectrum(forward_real_fft, fft_size, smoothed_power_spectrum);
  // Folding comes before smoothing, which would otherwise spread the uncorrected low bins into
  // their neighbours.
  DCCorrection(smoothed_power_spectrum, current_f0, fs, fft_size, smoothed_power_spectrum);
  LinearSmoothing(smoothed_power_spectrum, current_f0, fs, fft_size, smoothed_power_spectrum);
}

void GetStaticGroupDelay(const double* static_centroid, const double* smoothed_power_spectrum, int fs, double f0,
                         int fft_size, double* static_group_delay) {
  const int half = fft_size / 2;
  // Where the power is below rounding of the power accumulated beneath it, the smoothing's running
  // sums cancel to exactly 0 although the 1e-12 noise floor is there. The group delay of such a bin
  // is taken as 0; a division would put an inf there, and the smoothing below would spread it (as
  // inf - inf = NaN) over every bin above. Bins with nonzero power are untouched.
  for (int k = 0; k <= half; ++k)
    static_group_delay[k] = smoothed_power_spectrum[k] != 0.0 ? static_centroid[k] / smoothed_power_spectrum[k] : 0.0;

  LinearSmoothing(static_group_delay, f0 * 0.5, fs, fft_size, static_group_delay);
  std::vector<double> trend(static_cast<size_t>(half + 1));
  // The trend is taken from the already smoothed delay and needs its own array, because the
  // subtraction uses both.
  LinearSmoothing(static_group_delay, f0, fs, fft_size, trend.data());
  for (int k = 0; k <= half; ++k) static_group_delay[k] = static_group_delay[k] - trend[k];
}

void GetCoarseAperiodicity(const double* static_group_delay, int fs, int fft_size, int number_of_aperiodicities,
                           const double* window, int window_length, const ForwardRealFFT* forward_real_fft,
                           double* coarse_aperiodicity) {
  const int half = fft_size / 2;
  const int strongest = GetNumberOfStrongestBins(fft_size, window_length);
  const int half_window_length = window_length / 2;
  double* waveform = forward_real_fft->waveform;
  // Clearing once is enough: every band rewrites the same leading samples and the rest stays zero.
  std::fill_n(waveform, fft_size, 0.0);

  std::vector<double> power(static_cast<size_t>(half + 1));
  for (int band = 1; band <= number_of_aperiodicities; ++band) {
    // At fs 48000 and fft_size 4096 the window has 513 points and band 1 is centred at bin 256, so
    // it covers bins 0 to 512. A centre closer to either end would read outside the array.
    const int first = GetCoarseBandCentre(band, fs, fft_size) - half_window_length;
    for (int j = 0; j <= 2 * half_window_length; ++j) waveform[j] = static_group_delay[first + j] * window[j];
    fft_execute(forward_real_fft->plan);
    PowerSpectrum(forward_real_fft, fft_size, power.data());
    SortAscending(power);
    for (int k = 1; k <= half; ++k) power[k] = power[k - 1] + power[k];
    // After sorting and summing, the numerator lacks the strongest + 1 largest components. With
    // half 4, strongest 1 and sorted powers 1, 1, 2, 6, 10, the ratio is 4 / 20, about -7 dB. An
    // all-zero band gives 0 / 0, a NaN that D4CGeneralBody turns into 0 dB.
    coarse_aperiodicity[band - 1] = 10.0 * std::log10(power[half - strongest - 1] / power[half]);
  }
}

void D4CGeneralBody(const double* x, int x_length, int fs, double current_f0, int fft_size, double current_position,
                    int number_of_aperiodicities, const double* window, int window_length,
                    const ForwardRealFFT* forward_real_fft, double* coarse_aperiodicity, int x_first) {
  const auto bins = static_cast<size_t>(fft_size / 2 + 1);
  std::vector<double> static_centroid(bins);
  std::vector<double> smoothed_power_spectrum(bins);
  std::vector<double> static_group_delay(bins);
  // The centroid and power steps both draw noise, so swapping them would change which noise values
  // each receives.
  GetStaticCentroid(x, x_length, fs, current_f0, fft_size, current_position, forward_real_fft, static_centroid.data(),
                    x_first);
  GetSmoothedPowerSpectrum(x, x_length, fs, current_f0, fft_size, current_position, forward_real_fft,
                           smoothed_power_spectrum.data(), x_first);
  GetStaticGroupDelay(static_centroid.data(), smoothed_power_spectrum.data(), fs, current_f0, fft_size,
                      static_group_delay.data());
  GetCoarseAperiodicity(static_group_delay.data(), fs, fft_size, number_of_aperiodicities, window, window_length,
                        forward_real_fft, coarse_aperiodicity);

  for (int i = 0; i < number_of_aperiodicities; ++i) {
    // The offset is 0 at 100 Hz, +2 dB at 200 Hz and -1 dB at 50 Hz; a band at -1 dB with F0 200
    // reaches +1 and is held at 0.
    const double value = coarse_aperiodicity[i] + (current_f0 - 100.0) / 50.0;
    // Written as a comparison, not std::min, so that a NaN band value ends at 0 dB.
    coarse_aperiodicity[i] = value <= 0.0 ? value : 0.0;
  }
}

void GetAperiodicity(const double* coarse_frequency_axis, const double* coarse_aperiodicity,
                     int number_of_aperiodicities, const double* frequency_axis, int fft_size, double* aperiodicity) {
  const int bins = fft_size / 2 + 1;
  // The array holds the band values between two end values, hence the + 2, whereas D4CGeneralBody
  // writes only the band values, starting at the pointer it is given.
  interp1(coarse_frequency_axis, coarse_aperiodicity, number_of_aperiodicities + 2, frequency_axis, bins, aperiodicity);
  // Interpolation is done in dB: halfway between -60 and -20 lies -40, which becomes 0.01.
  for (int k = 0; k < bins; ++k) aperiodicity[k] = std::pow(10.0, aperiodicity[k] / 20.0);
}

}  // namespace d4c_internal
}  // namespace Korvel
