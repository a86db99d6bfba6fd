#include <korvel/stonemask.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/constants.h"
#include "common/frame_check.h"
#include "common/interruption.h"
#include "common/primitives.h"
#include "common/simd.h"
#include "common/text.h"
#include "stonemask/stonemask_internal.h"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace Korvel {
namespace stonemask_internal {
namespace {

void GetBaseIndex(double current_position, const double* base_time, int base_time_length, int fs, int* index_raw) {
  if (RoundPositionsFast(current_position, base_time, base_time_length, fs, index_raw)) return;
  for (int k = 0; k < base_time_length; ++k) index_raw[k] = matlab_round((base_time[k] + current_position) * fs);
}

// A Blackman window of duration window_length_in_time centred on the frame, evaluated at the
// rounded sample times (so not exactly symmetric).
void GetMainWindow(double current_position, const int* index_raw, int base_time_length, int fs,
                   double window_length_in_time, double* main_window) {
  if (BlackmanWindowFast(current_position, index_raw, base_time_length, fs, window_length_in_time, main_window)) return;
  for (int k = 0; k < base_time_length; ++k) {
    const double tau = (index_raw[k] - 1.0) / fs - current_position;
    main_window[k] = (std::cos((tau * kTwoPi) / window_length_in_time) * 0.5 + 0.42) +
                     std::cos((tau * kFourPi) / window_length_in_time) * 0.08;
  }
}

// The windowed frame as the bin evaluation reads it: for every sample under the window, the signal
// times the main window and the signal times the derivative window (the negated central difference
// of the main window, zero beyond both ends). index_raw is one-based, and positions outside the
// signal repeat its edge samples; the subtraction is widened because a saturated index could not
// take it in int.
template <class Sample>
void FillWindowedPairsWith(const Sample& sample, const double* main_window, int base_time_length, WindowedPair* pairs) {
  const int M = base_time_length;
  const auto store = [&](int k, double diff) {
    const double s = sample(k);
    const double a = s * main_window[k];
    const double b = s * diff;
    pairs[k] = WindowedPair{a, b};
  };
  store(0, main_window[1] * -0.5);
  for (int k = 1; k < M - 1; ++k) store(k, (main_window[k + 1] - main_window[k - 1]) * -0.5);
  store(M - 1, main_window[M - 2] * 0.5);
}

// Whether a window of base_time_length consecutive positions from first_index (one-based) lies
// inside the signal.
bool InsideSignal(const SignalWindow& x, int first_index, int base_time_length) {
  const std::int64_t first = std::int64_t{first_index} - 1;
  return first >= 0 && first + base_time_length <= x.signal_length;
}

// FillWindowedPairsWith over samples read in a row, in a loop of its own so that it vectorises at
// the widest instruction set (the same products and differences, so the same bits).
KORVEL_WIDE_CLONES void FillWindowedPairsInRow(const double* segment, const double* main_window, int base_time_length,
                                               WindowedPair* pairs) {
  const int M = base_time_length;
  pairs[0] = WindowedPair{segment[0] * main_window[0], segment[0] * (main_window[1] * -0.5)};
  for (int k = 1; k < M - 1; ++k) {
    const double s = segment[k];
    pairs[k] = WindowedPair{s * main_window[k], s * ((main_window[k + 1] - main_window[k - 1]) * -0.5)};
  }
  pairs[M - 1] = WindowedPair{segment[M - 1] * main_window[M - 1], segment[M - 1] * (main_window[M - 2] * 0.5)};
}

// `consecutive`: index_raw[k] = index_raw[0] + k for every k.
void FillWindowedPairs(const SignalWindow& x, const int* index_raw, bool consecutive, const double* main_window,
                       int base_time_length, WindowedPair* pairs) {
  const int M = base_time_length;
  const int x_length = x.signal_length;
  if (consecutive && InsideSignal(x, index_raw[0], M)) {
    // The whole window inside the signal at consecutive positions: the samples are read in a row.
    FillWindowedPairsInRow(x.samples + (std::int64_t{index_raw[0]} - 1 - x.first), main_window, M, pairs);
    return;
  }
  const double* samples = x.samples;
  const std::int64_t offset = x.first;
  FillWindowedPairsWith(
      [&](int k) {
        return samples[std::clamp<std::int64_t>(std::int64_t{index_raw[k]} - 1, 0, x_length - 1) - offset];
      },
      main_window, M, pairs);
}

// Bins n * N * f0 / fs (rounded) for n = 1 .. number_of_harmonics, those within 0 .. N/2.
int HarmonicBins(int fft_size, int fs, double f0, int number_of_harmonics, int* bins) {
  int count = 0;
  for (int n = 1; n <= number_of_harmonics; ++n) {
    const int j = matlab_round(n * ((fft_size * f0) / fs));
    if (j >= 0 && j <= fft_size / 2) bins[count++] = j;
  }
  return count;
}

// Power and instantaneous-frequency numerator at the harmonic bins of `f0` (the bins FixF0 reads);
// spectra of bins an earlier call evaluated are reused from `known`.
void FillHarmonicBins(const WindowedPair* pairs, int base_time_length, int fft_size, int fs, double f0,
                      int number_of_harmonics, StoneMaskWorkspace* workspace) {
  std::vector<int>* known = &workspace->known_bins;
  double* power_spectrum = workspace->power_spectrum.data();
  double* numerator_i = workspace->numerator_i.data();
  int wanted[kMaxHarmonics] = {};
  const int count = HarmonicBins(fft_size, fs, f0, number_of_harmonics, wanted);
  int missing[kMaxHarmonics] = {};
  int missing_count = 0;
  for (int i = 0; i < count; ++i) {
    const int j = wanted[i];
    const bool seen = std::find(known->begin(), known->end(), j) != known->end() ||
                      std::find(missing, missing + missing_count, j) != missing + missing_count;
    if (!seen) missing[missing_count++] = j;
  }
  BinSpectrum spectra[kMaxHarmonics];
  EvaluateBins(pairs, base_time_length, fft_size, missing, missing_count, spectra, workspace);
  for (int i = 0; i < missing_count; ++i) {
    const int j = missing[i];
    const BinSpectrum& v = spectra[i];
    numerator_i[j] = v.xr * v.di - v.xi * v.dr;
    power_spectrum[j] = v.xr * v.xr + v.xi * v.xi;
    known->push_back(j);
  }
}

// The two-harmonic estimate, and from it the six-harmonic one; 0 when the first is unusable.
double GetTentativeF0(const WindowedPair* pairs, int base_time_length, int fft_size, int fs, double initial_f0,
                      StoneMaskWorkspace* workspace) {
  workspace->known_bins.clear();
  FillHarmonicBins(pairs, base_time_length, fft_size, fs, initial_f0, 2, workspace);
  const double* power_spectrum = workspace->power_spectrum.data();
  const double* numerator_i = workspace->numerator_i.data();
  const double tentative_f0 = FixF0(power_spectrum, numerator_i, fft_size, fs, initial_f0, 2);
  // Written to reject NaN as well as values <= 0 or above twice the input.
  if (!(tentative_f0 > 0.0 && tentative_f0 <= initial_f0 * 2.0)) return 0.0;
  FillHarmonicBins(pairs, base_time_length, fft_size, fs, tentative_f0, 6, workspace);
  return FixF0(power_spectrum, numerator_i, fft_size, fs, tentative_f0, 6);
}

double GetMeanF0(const SignalWindow& x, int fs, double current_position, double initial_f0, int fft_size,
                 double window_length_in_time, const double* base_time, int base_time_length,
                 StoneMaskWorkspace* workspace) {
  StoneMaskWorkspace& w = *workspace;
  const auto M = static_cast<std::size_t>(base_time_length);
  w.index_raw.resize(M);
  w.main_window.resize(M);
  w.pairs.resize(M);
  const int bins = fft_size / 2 + 1;
  w.power_spectrum.resize(static_cast<std::size_t>(bins));
  w.numerator_i.resize(static_cast<std::size_t>(bins));

  const int half_length = base_time_length / 2;
  int first_index = 0;
  const bool consecutive = FirstConsecutivePosition(current_position, fs, half_length, base_time_length, &first_index);
  const StoneMaskWorkspace::GridWindow* grid = consecutive && OnWholeSample(current_position, fs)
                                                   ? w.WholeSampleWindow(half_length, fs, window_length_in_time)
                                                   : nullptr;
  if (grid != nullptr && InsideSignal(x, first_index, base_time_length)) {
    // The common case: neither the window nor the samples need the positions one by one.
    CorrectGridWindow(current_position, first_index, base_time_length, fs, grid->value.data(), grid->slope.data(),
                      w.main_window.data());
    FillWindowedPairsInRow(x.samples + (std::int64_t{first_index} - 1 - x.first), w.main_window.data(),
                           base_time_length, w.pairs.data());
    return GetTentativeF0(w.pairs.data(), base_time_length, fft_size, fs, initial_f0, workspace);
  }
  if (consecutive) {
    for (int k = 0; k < base_time_length; ++k) w.index_raw[k] = first_index + k;
  } else {
    GetBaseIndex(current_position, base_time, base_time_length, fs, w.index_raw.data());
  }
  if (grid != nullptr) {
    CorrectGridWindow(current_position, first_index, base_time_length, fs, grid->value.data(), grid->slope.data(),
                      w.main_window.data());
  } else {
    GetMainWindow(current_position, w.index_raw.data(), base_time_length, fs, window_length_in_time,
                  w.main_window.data());
  }
  FillWindowedPairs(x, w.index_raw.data(), consecutive, w.main_window.data(), base_time_length, w.pairs.data());
  return GetTentativeF0(w.pairs.data(), base_time_length, fft_size, fs, initial_f0, workspace);
}

}  // namespace

// The frame times are multiples of the frame period, so at most rates the frames fall on whole
// samples up to the rounding of the time itself; the bound is a few units of that rounding.
bool OnWholeSample(double current_position, int fs) {
  const double t = current_position * fs;
  if (!(std::fabs(t) < 1e15)) return false;
  return std::fabs(t - std::round(t)) <= 4.0 * DBL_EPSILON * (std::fabs(t) + 1.0);
}

const StoneMaskWorkspace::GridWindow* StoneMaskWorkspace::WholeSampleWindow(int half_length, int fs,
                                                                            double window_length_in_time) {
  if (fs != window_fs_) {
    grid_windows_.clear();
    grid_values_ = 0;
    window_fs_ = fs;
  }
  if (half_length > kLongestCachedWindowHalfLength) return nullptr;
  if (half_length >= static_cast<int>(grid_windows_.size())) grid_windows_.resize(half_length + 1);
  GridWindow& window = grid_windows_[static_cast<std::size_t>(half_length)];
  if (window.uses < kGridWindowUse && ++window.uses < kGridWindowUse) return nullptr;
  if (window.value.empty()) {
    const std::size_t values = 3 * (2 * static_cast<std::size_t>(half_length) + 1);
    if (grid_values_ + values > most_grid_values_) return nullptr;
    grid_values_ += values;
    FillGridWindow(half_length, fs, window_length_in_time, &window);
  }
  return &window;
}

void StoneMaskWorkspace::FillGridWindow(int half_length, int fs, double window_length_in_time, GridWindow* window) {
  // Sample k of the window lies k - half_length - 1 samples from the frame (the positions are
  // one-based): the window of a frame at sample 0. Only the samples up to the frame are kept
  // (GridHalf): the later ones mirror them.
  const int kept = GridHalf(half_length);
  const auto size = static_cast<std::size_t>(kept);
  grid_offsets_.resize(size);
  for (int k = 0; k < kept; ++k) grid_offsets_[static_cast<std::size_t>(k)] = k - half_length;
  window->value.resize(size);
  window->slope.resize(size);
  GetMainWindow(0.0, grid_offsets_.data(), kept, fs, window_length_in_time, window->value.data());
  GridWindowSlope(kept, fs, window_length_in_time, grid_offsets_.data(), window->slope.data());
}

// The slope of the grid window at its sample times. The slope multiplies time
// differences of about 1e-9 of a sample, so a relative accuracy of 1e-8 leaves no trace: Taylor
// series to u^13 and u^12 for half the phase u (|u| < 1.7 within the window), then the angle doubled.
KORVEL_WIDE_CLONES void GridWindowSlope(int length, int fs, double window_length_in_time, const int* offsets,
                                        double* slope) {
  const double inverse_fs = 1.0 / fs;
  const double omega = kTwoPi / window_length_in_time;
  for (int k = 0; k < length; ++k) {
    const double t = (offsets[k] - 1.0) * inverse_fs - 0.0;
    const double u = t * (omega * 0.5), z = u * u;
    const double sin_u =
        u * (1.0 +
             z * (-1.0 / 6 +
                  z * (1.0 / 120 + z * (-1.0 / 5040 + z * (1.0 / 362880 + z * (-1.0 / 39916800 + z / 6227020800.0))))));
    const double cos_u =
        1.0 +
        z * (-1.0 / 2 + z * (1.0 / 24 + z * (-1.0 / 720 + z * (1.0 / 40320 + z * (-1.0 / 3628800 + z / 479001600.0)))));
    const double sin_phase = 2.0 * sin_u * cos_u, cos_phase = 2.0 * cos_u * cos_u - 1.0;
    slope[k] = -0.5 * omega * sin_phase - 0.16 * omega * (2.0 * sin_phase * cos_phase);
  }
}

// The window of a frame within rounding of a whole sample, from the window of that sample: its
// sample times differ from the grid's by the rounding of the frame time (at most a few 1e-9 of a
// sample), so the first-order correction leaves an error of the order of the square of that, far
// below the last place. The times are those of the per-sample formula, so the window is that one's
// up to a few units in the last place.
// Samples past the kept half read the mirror sample 2h + 2 - k (its value, its slope negated).
#if defined(__wasm_simd128__)
// The same correction two samples at a time. The sample numbers (first_index + k) - 1 and
// (k - h) - 1 are counted as doubles: whole numbers far below 2^53, so each step of 1 is exact and
// every count equals the converted index, and the times are the same products and differences.
void CorrectGridWindow(double current_position, int first_index, int base_time_length, int fs, const double* grid_value,
                       const double* grid_slope, double* main_window) {
  const double inverse_fs = 1.0 / fs;
  const int half_length = base_time_length / 2;
  const int kept = std::min(GridHalf(half_length), base_time_length);
  const v128_t inverse = wasm_f64x2_splat(inverse_fs), position = wasm_f64x2_splat(current_position);
  const v128_t zero = wasm_f64x2_splat(0.0), two = wasm_f64x2_splat(2.0);
  const double sample0 = static_cast<double>(first_index) - 1.0;
  const double grid0 = static_cast<double>(0 - half_length) - 1.0;
  v128_t sample = wasm_f64x2_make(sample0, sample0 + 1.0), grid = wasm_f64x2_make(grid0, grid0 + 1.0);
  // The difference of the frame's sample times from the grid's, for samples k and k + 1.
  const auto difference = [&] {
    const v128_t tau = wasm_f64x2_sub(wasm_f64x2_mul(sample, inverse), position);
    const v128_t grid_time = wasm_f64x2_sub(wasm_f64x2_mul(grid, inverse), zero);
    sample = wasm_f64x2_add(sample, two);
    grid = wasm_f64x2_add(grid, two);
    return wasm_f64x2_sub(tau, grid_time);
  };
  const auto scalar_difference = [&](int k) {
    const double tau = (static_cast<double>(first_index + k) - 1.0) * inverse_fs - current_position;
    return tau - GridSampleTime(k, half_length, inverse_fs);
  };
  int k = 0;
  for (; k + 2 <= kept; k += 2) {
    const v128_t d = difference();
    const v128_t value = wasm_v128_load(grid_value + k), slope = wasm_v128_load(grid_slope + k);
    wasm_v128_store(main_window + k, wasm_f64x2_add(value, wasm_f64x2_mul(slope, d)));
  }
  for (; k < kept; ++k) main_window[k] = grid_value[k] + grid_slope[k] * scalar_difference(k);
  // Samples past the kept half read the mirror sample 2h + 2 - k (its value, its slope negated).
  const int mirror = 2 * half_length + 2;
  if (k < base_time_length) {
    const double start0 = static_cast<double>(first_index + k) - 1.0;
    const double grid_start0 = static_cast<double>(k - half_length) - 1.0;
    sample = wasm_f64x2_make(start0, start0 + 1.0);
    grid = wasm_f64x2_make(grid_start0, grid_start0 + 1.0);
  }
  for (; k + 2 <= base_time_length; k += 2) {
    const v128_t d = difference();
    // Samples mirror - k and mirror - k - 1, in that order.
    const v128_t value_pair = wasm_v128_load(grid_value + mirror - k - 1);
    const v128_t slope_pair = wasm_v128_load(grid_slope + mirror - k - 1);
    const v128_t value = wasm_i64x2_shuffle(value_pair, value_pair, 1, 0);
    const v128_t slope = wasm_f64x2_neg(wasm_i64x2_shuffle(slope_pair, slope_pair, 1, 0));
    wasm_v128_store(main_window + k, wasm_f64x2_add(value, wasm_f64x2_mul(slope, d)));
  }
  for (; k < base_time_length; ++k)
    main_window[k] = grid_value[mirror - k] + -grid_slope[mirror - k] * scalar_difference(k);
}
#else
KORVEL_WIDE_CLONES void CorrectGridWindow(double current_position, int first_index, int base_time_length, int fs,
                                          const double* grid_value, const double* grid_slope, double* main_window) {
  const double inverse_fs = 1.0 / fs;
  const int half_length = base_time_length / 2;
  const int kept = std::min(GridHalf(half_length), base_time_length);
  for (int k = 0; k < kept; ++k) {
    const double tau = (static_cast<double>(first_index + k) - 1.0) * inverse_fs - current_position;
    main_window[k] = grid_value[k] + grid_slope[k] * (tau - GridSampleTime(k, half_length, inverse_fs));
  }
  // The mirror samples are copied into place a piece at a time, so that the correction vectorises.
  const int mirror = 2 * half_length + 2;
  constexpr int kPiece = 128;
  double value[kPiece], slope[kPiece];
  for (int begin = kept; begin < base_time_length; begin += kPiece) {
    const int n = std::min(kPiece, base_time_length - begin);
    for (int i = 0; i < n; ++i) {
      value[i] = grid_value[mirror - begin - i];
      slope[i] = grid_slope[mirror - begin - i];
    }
    for (int i = 0; i < n; ++i) {
      const int k = begin + i;
      const double tau = (static_cast<double>(first_index + k) - 1.0) * inverse_fs - current_position;
      main_window[k] = value[i] + -slope[i] * (tau - GridSampleTime(k, half_length, inverse_fs));
    }
  }
}
#endif

// When the frame position in samples, current_position * fs, lies clearly away from a half sample,
// every window position rounds to (k - h) plus the rounded frame position: the rounding errors of
// the per-sample formula stay below 2 DBL_EPSILON (|current_position * fs| + M), far inside the
// margin required here. Writes those consecutive positions and returns true; false where the frame
// position is too close to a half sample (or too large) for the shortcut.
bool ConsecutivePositions(double current_position, int fs, int half_length, int base_time_length, int* index_raw) {
  int first_index = 0;
  if (!FirstConsecutivePosition(current_position, fs, half_length, base_time_length, &first_index)) return false;
  for (int k = 0; k < base_time_length; ++k) index_raw[k] = first_index + k;
  return true;
}

bool FirstConsecutivePosition(double current_position, int fs, int half_length, int base_time_length,
                              int* first_index) {
  const double t = current_position * fs;
  if (!(std::fabs(t) < 1e15)) return false;
  const double whole = std::floor(t);
  const double fraction = t - whole;
  const double margin = 4.0 * DBL_EPSILON * (std::fabs(t) + base_time_length + 1.0);
  if (!(std::fabs(fraction - 0.5) > margin)) return false;
  const double first = whole + (fraction > 0.5 ? 1.0 : 0.0) - half_length;
  if (!(first > INT_MIN + 1.0 && first + base_time_length < INT_MAX - 1.0)) return false;
  *first_index = static_cast<int>(first);
  return true;
}

// The rounding rule without branches, so that the loop vectorises: halves away from zero is adding
// 0.5 with the sign of the value (the same sum for every value, zeros included) and truncating.
// Positions beyond the int range (or NaN) are left to the scalar rule, which saturates.
KORVEL_WIDE_CLONES bool RoundPositionsFast(double current_position, const double* base_time, int base_time_length,
                                           int fs, int* index_raw) {
  constexpr double kLimit = 2147483647.0;
  int outside = 0;
  for (int k = 0; k < base_time_length; ++k) {
    const double v = (base_time[k] + current_position) * fs;
    const double w = v + std::copysign(0.5, v);
    outside |= !(w > -kLimit && w < kLimit);
    // Clamped (NaN to the lower end) so that the conversion is defined for every value.
    index_raw[k] = static_cast<int>(w > -kLimit ? (w < kLimit ? w : kLimit) : -kLimit);
  }
  return outside == 0;
}

// The window is the refiner's hot loop: two cosines per sample cost several times the frame's two
// transforms. Half the window's phase, u = pi tau / T, lies within about pi/2 + 0.1 for every frame
// the refiner analyses, where the Taylor series of cos to u^22 is exact to 1e-18; the two cosines
// then follow by doubling the angle twice. The values differ from the library cosine's by a few
// units in the last place, far below any effect on an estimate, and the loop vectorises.
KORVEL_WIDE_CLONES bool BlackmanWindowFast(double current_position, const int* index_raw, int base_time_length, int fs,
                                           double window_length_in_time, double* main_window) {
  constexpr double kMaxHalfPhase = 1.7;
  const double inverse_fs = 1.0 / fs;
  const double phase_per_second = kPi / window_length_in_time;
  int outside = 0;
  for (int k = 0; k < base_time_length; ++k) {
    const double tau = (index_raw[k] - 1.0) * inverse_fs - current_position;
    const double u = tau * phase_per_second;
    outside |= (u < -kMaxHalfPhase) | (u > kMaxHalfPhase) | (u != u);
    const double z = u * u;
    const double c =
        1.0 +
        z * (-1.0 / 2 +
             z * (1.0 / 24 +
                  z * (-1.0 / 720 +
                       z * (1.0 / 40320 + z * (-1.0 / 3628800 +
                                               z * (1.0 / 479001600 +
                                                    z * (-1.0 / 87178291200 +
                                                         z * (1.0 / 20922789888000 +
                                                              z * (-1.0 / 6402373705728000 +
                                                                   z * (1.0 / 2432902008176640000 +
                                                                        z * (-1.0 / 1124000727777607680000.0)))))))))));
    const double cos_phase = 2.0 * c * c - 1.0;
    const double cos_double_phase = 2.0 * cos_phase * cos_phase - 1.0;
    main_window[k] = (cos_phase * 0.5 + 0.42) + cos_double_phase * 0.08;
  }
  return outside == 0;
}

const double* StoneMaskWorkspace::BaseTime(int half_length, int fs) {
  if (half_length > base_half_length_ || fs != base_fs_) {
    // m / fs for m = -H .. H; the window of half length h is the middle 2h + 1 of them.
    const int H = std::max(half_length, fs == base_fs_ ? base_half_length_ : 0);
    base_times_.resize(2 * static_cast<std::size_t>(H) + 1);
    for (int m = -H; m <= H; ++m) base_times_[static_cast<std::size_t>(m + H)] = static_cast<double>(m) / fs;
    base_half_length_ = H;
    base_fs_ = fs;
  }
  return base_times_.data() + (base_half_length_ - half_length);
}

// One and a half periods plus one sample.
static int HalfLength(int fs, double f0) { return static_cast<int>((fs * 1.5) / f0 + 1.0); }

static int TransformSizeFor(int half_length) {
  return static_cast<int>(std::pow(2.0, std::trunc(std::log(half_length * 2.0 + 1.0) / kLn2) + 2.0));
}

FrameSizes GetFrameSizes(int fs, double f0, StoneMaskWorkspace* workspace) {
  FrameSizes sizes{};
  sizes.half_length = HalfLength(fs, f0);
  sizes.base_time_length = sizes.half_length * 2 + 1;
  sizes.fft_size =
      workspace != nullptr ? workspace->TransformSize(sizes.half_length) : TransformSizeFor(sizes.half_length);
  return sizes;
}

int StoneMaskWorkspace::TransformSize(int half_length) {
  // Neighbouring frames mostly share a half length; the size is worked out once per half length
  // (windows of absurd rates are not worth a table).
  constexpr int kLongestCachedHalfLength = 1 << 16;
  if (half_length > kLongestCachedHalfLength) return TransformSizeFor(half_length);
  if (half_length >= static_cast<int>(transform_sizes_.size())) transform_sizes_.resize(half_length + 1, 0);
  int& size = transform_sizes_[half_length];
  if (size == 0) size = TransformSizeFor(half_length);
  return size;
}

double GetRefinedF0(const double* x, int x_length, int fs, double current_position, double initial_f0,
                    StoneMaskWorkspace* workspace) {
  return GetRefinedF0(SignalWindow{x, 0, x_length}, fs, current_position, initial_f0, workspace);
}

double GetRefinedF0(const SignalWindow& x, int fs, double current_position, double initial_f0,
                    StoneMaskWorkspace* workspace) {
  // Written so that NaN fails the range test too.
  if (!(initial_f0 > 40.0 && initial_f0 <= fs / 12.0)) return 0.0;
  // No sample to clamp the window positions to.
  if (x.signal_length < 1) return 0.0;

  const FrameSizes sizes = GetFrameSizes(fs, initial_f0, workspace);
  const int h = sizes.half_length;
  const double* base_time = workspace->BaseTime(h, fs);
  const double window_length_in_time = (h * 2.0 + 1.0) / fs;

  const double mean_f0 = GetMeanF0(x, fs, current_position, initial_f0, sizes.fft_size, window_length_in_time,
                                   base_time, sizes.base_time_length, workspace);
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
        power == 0.0 ? 0.0 : ((((numerator_i[bin] / power) * fs) * 0.5) / kPi) + ((static_cast<double>(bin) * fs) / N);
    amplitude_weighted_frequency += instantaneous_frequency * amplitude;
    amplitude_weighted_order += n * amplitude;
  }
  return amplitude_weighted_frequency / (amplitude_weighted_order + 1e-12);
}

}  // namespace stonemask_internal

void StoneMask(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0, int f0_length,
               double* refined_f0) {
  StoneMask(x, x_length, fs, temporal_positions, f0, f0_length, refined_f0, InterruptionCheck());
}

void StoneMask(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0, int f0_length,
               double* refined_f0, const InterruptionCheck& interruption) {
  constexpr const char* kName = "StoneMask";
  if (fs <= 0) RefuseArgument(kName, "fs must be positive, got " + std::to_string(fs));
  if (x_length < 0) RefuseArgument(kName, "x_length must not be negative, got " + std::to_string(x_length));
  if (f0_length < 0) RefuseArgument(kName, "f0_length must not be negative, got " + std::to_string(f0_length));
  if (x == nullptr && x_length > 0) RefuseArgument(kName, "x must not be null when x_length > 0");
  if ((temporal_positions == nullptr || f0 == nullptr || refined_f0 == nullptr) && f0_length > 0) {
    RefuseArgument(kName, "temporal_positions, f0 and refined_f0 must not be null when f0_length > 0");
  }
  for (int i = 0; i < f0_length; ++i) CheckFrame(kName, i, temporal_positions[i], f0[i], fs);

  InterruptionPoll poll(interruption);
  stonemask_internal::StoneMaskWorkspace workspace;
  workspace.LimitGridWindows(x_length);
  for (int i = 0; i < f0_length; ++i) {
    refined_f0[i] = stonemask_internal::GetRefinedF0(x, x_length, fs, temporal_positions[i], f0[i], &workspace);
    // A refined frame reads a window of three periods; the others cost next to nothing.
    const bool refined = f0[i] > 40.0 && f0[i] <= fs / 12.0;
    poll.After(refined ? 1 + static_cast<std::int64_t>(3.0 * fs / f0[i]) : 1);
  }
}

}  // namespace Korvel
