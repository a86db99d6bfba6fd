// Steps of the StoneMask refiner, reachable by the tests. Nothing here is part of the public API.
#ifndef KORVEL_STONEMASK_STONEMASK_INTERNAL_H
#define KORVEL_STONEMASK_STONEMASK_INTERNAL_H

#include <korvel/stonemask.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/fft.h"

namespace Korvel::stonemask_internal {

// Scratch of one StoneMask call: two forward work records per transform size, for the main and the
// derivative window (their buffers are filled completely before every use, so reuse does not change
// any result), and the per-frame arrays.
class StoneMaskWorkspace {
 public:
  ForwardRealFFT* Transform(int fft_size, int slot);

  std::vector<double> base_time;
  std::vector<int> index_raw;
  std::vector<double> main_window;
  std::vector<double> diff_window;
  std::vector<double> segment;  // the signal samples under the window
  // Written only at the bins the estimate reads.
  std::vector<double> power_spectrum;
  std::vector<double> numerator_i;

 private:
  std::map<std::pair<int, int>, std::unique_ptr<ForwardRealFFTOwner>> transforms_;
};

// index_raw[k] = matlab_round((base_time[k] + current_position) * fs) for every k, by a loop that
// vectorises, and true; false (index_raw unspecified) when a position lies beyond the int range.
bool RoundPositionsFast(double current_position, const double* base_time, int base_time_length, int fs, int* index_raw);

// Writes the Blackman window of a frame by a polynomial evaluation of its cosines and returns true;
// returns false (window contents unspecified) when a sample lies too far outside the window for
// the polynomial, which only frames far beyond the signal reach.
bool BlackmanWindowFast(double current_position, const int* index_raw, int base_time_length, int fs,
                        double window_length_in_time, double* main_window);

// Window and transform sizes of a frame with F0 `f0` at rate `fs`.
struct FrameSizes {
  int half_length;       // trunc(fs * 1.5 / f0 + 1): one and a half periods plus one sample
  int base_time_length;  // 2 * half_length + 1 window points
  int fft_size;          // two doublings above the largest power of two <= base_time_length
};
FrameSizes GetFrameSizes(int fs, double f0);

// One frame: 0 outside (40, fs / 12] (NaN included) or for an empty signal, the input where the
// estimate strays more than 20 %, the estimate otherwise.
double GetRefinedF0(const double* x, int x_length, int fs, double current_potision, double initial_f0,
                    StoneMaskWorkspace* workspace);

// Amplitude-weighted mean of the instantaneous frequencies of the first `number_of_harmonics`
// harmonics of `initial_f0`; harmonics whose bin lies above fft_size / 2 contribute nothing.
double FixF0(const double* power_spectrum, const double* numerator_i, int fft_size, int fs, double initial_f0,
             int number_of_harmonics);

}  // namespace Korvel::stonemask_internal

#endif
