// Steps of the StoneMask refiner, reachable by the tests. Nothing here is part of the public API.
#ifndef KORVEL_STONEMASK_STONEMASK_INTERNAL_H
#define KORVEL_STONEMASK_STONEMASK_INTERNAL_H

#include <korvel/stonemask.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/kernels.h"

namespace Korvel::stonemask_internal {

// Most harmonics one estimate reads.
inline constexpr int kMaxHarmonics = kernels::kMaxBinGroup;

using kernels::BinSpectrum;
using kernels::WindowedPair;

// Scratch of one StoneMask call: the per-frame arrays, reused frame after frame (every one is filled
// completely before it is read, so reuse changes no result).
class StoneMaskWorkspace {
 public:
  // The kernel table of transforms of fft_size points, from a process-wide cache.
  const double* Twiddles(int fft_size);
  // The window's sample times relative to the frame, (k - half_length) / fs for k = 0 .. 2 half_length.
  const double* BaseTime(int half_length, int fs);
  // The transform size of GetFrameSizes for a window of this half length, worked out once.
  int TransformSize(int half_length);
  // The main window of a frame at sample 0 (the frame time and every window position on whole
  // samples): the window values and their slope in time, kept per half length for one rate, for the
  // samples up to the frame only (GridHalf; the window is even in time and its slope odd, bit for
  // bit, so the later samples mirror them; the sample times are worked out again where they are
  // needed, with the same arithmetic). Null on the first kGridWindowUse - 1 uses of a half length:
  // a table costs about two windows computed directly (and, in a short run, fresh memory), so it
  // pays off only for half lengths that recur.
  struct GridWindow {
    std::vector<double> value, slope;
    int uses = 0;
  };
  const GridWindow* WholeSampleWindow(int half_length, int fs, double window_length_in_time);
  // The tables count three values per window point (as when they held the sample times too) and
  // hold at most max(2^18, signal_length) such values (2 MiB, or 8 bytes per sample of the signal);
  // further half lengths keep the per-sample window. The count decides which frames take the
  // table, so it stays.
  void LimitGridWindows(int signal_length) {
    most_grid_values_ = std::max(kLeastGridValueLimit, static_cast<std::size_t>(std::max(signal_length, 0)));
  }
  static constexpr std::size_t kLeastGridValueLimit = std::size_t{1} << 18;
  static constexpr int kGridWindowUse = 3;

  std::vector<int> index_raw;
  std::vector<double> main_window;
  std::vector<WindowedPair> pairs;
  // Written only at the bins the estimate reads; known_bins lists those of the current frame.
  std::vector<double> power_spectrum;
  std::vector<double> numerator_i;
  std::vector<int> known_bins;
  // Evaluate bins with the portable code even where a wider instruction set is available (the
  // versions give the same bits; tests compare them).
  bool portable_only = false;

 private:
  std::vector<std::pair<int, const double*>> twiddles_;
  std::vector<double> base_times_;
  std::vector<int> transform_sizes_;
  int base_half_length_ = -1;
  int base_fs_ = 0;
  // Longer windows only occur for F0 near the lower limit at very high rates; they are not kept.
  static constexpr int kLongestCachedWindowHalfLength = 4096;
  std::size_t grid_values_ = 0;
  std::size_t most_grid_values_ = kLeastGridValueLimit;
  void FillGridWindow(int half_length, int fs, double window_length_in_time, GridWindow* window);
  std::vector<GridWindow> grid_windows_;
  std::vector<int> grid_offsets_;
  int window_fs_ = 0;
};

// Whether the frame position in samples, current_position * fs, is a whole number up to the
// rounding of the position itself.
bool OnWholeSample(double current_position, int fs);

// out[i] = the spectra at bins[i] (0 <= bins[i] <= fft_size / 2) of the frame of `length` samples,
// zero-padded to fft_size points (a power of two, at least `length`), for i < count.
void EvaluateBins(const WindowedPair* pairs, int length, int fft_size, const int* bins, int count, BinSpectrum* out,
                  StoneMaskWorkspace* workspace);

// Where the frame position in samples lies clearly away from a half sample, writes the window
// positions of a window of half length h as consecutive integers, exactly the values of the
// per-sample rounding below, and returns true; false (nothing written) otherwise.
bool ConsecutivePositions(double current_position, int fs, int half_length, int base_time_length, int* index_raw);
// The same test, giving only the first of those positions.
bool FirstConsecutivePosition(double current_position, int fs, int half_length, int base_time_length, int* first_index);

// index_raw[k] = matlab_round((base_time[k] + current_position) * fs) for every k, by a loop that
// vectorises, and true; false (index_raw unspecified) when a position lies beyond the int range.
bool RoundPositionsFast(double current_position, const double* base_time, int base_time_length, int fs, int* index_raw);

// Writes the Blackman window of a frame by a polynomial evaluation of its cosines and returns true;
// returns false (window contents unspecified) when a sample lies too far outside the window for
// the polynomial, which only frames far beyond the signal reach.
bool BlackmanWindowFast(double current_position, const int* index_raw, int base_time_length, int fs,
                        double window_length_in_time, double* main_window);

// The main window of a frame within rounding of a whole sample, whose window positions are
// first_index + k, from the window `grid` of a frame at sample 0 by a first-order correction for the
// difference of the sample times (those of the grid window as GridSampleTime forms them).
void CorrectGridWindow(double current_position, int first_index, int base_time_length, int fs, const double* grid_value,
                       const double* grid_slope, double* main_window);

// The samples of a grid window that are kept: k = 0 .. h + 1, those at or before the frame (sample k
// lies k - h - 1 samples from it). Sample k > h + 1 has the time of sample 2h + 2 - k negated.
inline int GridHalf(int half_length) { return half_length + 2; }

// The time of sample k of the window of a frame at sample 0 whose half length is `half_length`.
inline double GridSampleTime(int k, int half_length, double inverse_fs) {
  return (static_cast<double>(k - half_length) - 1.0) * inverse_fs - 0.0;
}

// slope[k] = the window's derivative in time at sample k of the window of a frame at sample 0
// (offsets[k] = k - half length), to about 1e-8 relative.
void GridWindowSlope(int length, int fs, double window_length_in_time, const int* offsets, double* slope);

// Window and transform sizes of a frame with F0 `f0` at rate `fs`.
struct FrameSizes {
  int half_length;       // trunc(fs * 1.5 / f0 + 1): one and a half periods plus one sample
  int base_time_length;  // 2 * half_length + 1 window points
  int fft_size;          // two doublings above the largest power of two <= base_time_length
};
// With a workspace, the transform size comes from its table of sizes per half length.
FrameSizes GetFrameSizes(int fs, double f0, StoneMaskWorkspace* workspace = nullptr);

// One frame: 0 outside (40, fs / 12] (NaN included) or for an empty signal, the input where the
// estimate strays more than 20 %, the estimate otherwise.
double GetRefinedF0(const double* x, int x_length, int fs, double current_position, double initial_f0,
                    StoneMaskWorkspace* workspace);

// A piece of a signal of signal_length samples: samples[k] is sample first + k. It must hold every
// sample a frame's window reads, positions outside the signal clamped to its first or last sample.
struct SignalWindow {
  const double* samples;
  long long first;
  int signal_length;
};
// The same frame from a piece of the signal; with one workspace for all frames of a signal, in
// order, the values are those of one StoneMask call over the whole signal.
double GetRefinedF0(const SignalWindow& x, int fs, double current_position, double initial_f0,
                    StoneMaskWorkspace* workspace);

// Amplitude-weighted mean of the instantaneous frequencies of the first `number_of_harmonics`
// harmonics of `initial_f0`; harmonics whose bin lies above fft_size / 2 contribute nothing.
double FixF0(const double* power_spectrum, const double* numerator_i, int fft_size, int fs, double initial_f0,
             int number_of_harmonics);

}  // namespace Korvel::stonemask_internal

#endif
