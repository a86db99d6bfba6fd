#include "common/smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/primitives.h"

namespace Korvel {
namespace {

// Reads bin i of a one-sided spectrum of `half` + 1 bins, clamped into it. Inside the smoothing
// routines' limits the index is always in range and the clamp changes nothing.
double Bin(const double* p, int half, int i) { return p[std::clamp(i, 0, half)]; }

// Mirrors the spectrum about 0 Hz and fs/2 by `boundary` bins on each side, forms its running sum in
// units of power times Hz, and prepares the frequency axis of the lower band edges.
void SetParametersForLinearSmoothing(int boundary, int fft_size, int fs, double width, const double* power_spectrum,
                                     double* mirroring_spectrum, double* mirroring_segment, double* frequency_axis) {
  const int half = fft_size / 2;
  for (int k = 0; k < boundary; ++k) mirroring_spectrum[k] = Bin(power_spectrum, half, boundary - k);
  for (int k = boundary; k < half + boundary; ++k) mirroring_spectrum[k] = Bin(power_spectrum, half, k - boundary);
  for (int k = half + boundary; k <= half + 2 * boundary; ++k)
    mirroring_spectrum[k] = Bin(power_spectrum, half, half - (k - half - boundary));

  mirroring_segment[0] = static_cast<double>(fs) * mirroring_spectrum[0] / fft_size;
  for (int k = 1; k <= half + 2 * boundary; ++k)
    mirroring_segment[k] = static_cast<double>(fs) * mirroring_spectrum[k] / fft_size + mirroring_segment[k - 1];

  for (int i = 0; i <= half; ++i) frequency_axis[i] = static_cast<double>(i) / fft_size * fs - width * 0.5;
}

// One xorshift128 generator per thread, so that concurrent estimator runs neither race nor disturb
// each other's noise sequence. Aligned to a cache line: without, the tool's envelope took about 5 %
// more time (measured on 600 s at 16 kHz, the draws' share of the time growing by a third).
alignas(64) thread_local NoiseState g_randn;

std::uint32_t NextWord(NoiseState& s) {
  const std::uint32_t t = s.x ^ (s.x << 11);
  s.x = s.y;
  s.y = s.z;
  s.z = s.w;
  s.w = s.w ^ (s.w >> 19) ^ t ^ (t >> 8);
  return s.w;
}

}  // namespace

void LinearSmoothing(const double* input, double width, int fs, int fft_size, double* output) {
  const int half = fft_size / 2;
  const double bins_in_band = static_cast<double>(fft_size) * width / fs;
  // A band wider than the spectrum (or a NaN width) is outside the routine's limits: the mirror is
  // capped at the spectrum's own length so that no read or allocation runs away.
  const int boundary = bins_in_band < half ? std::max(static_cast<int>(bins_in_band) + 1, 1) : std::max(half, 1);
  const int grid_length = half + 2 * boundary + 1;

  std::vector<double> mirroring_spectrum(static_cast<size_t>(grid_length));
  std::vector<double> mirroring_segment(static_cast<size_t>(grid_length));
  std::vector<double> frequency_axis(static_cast<size_t>(half + 1));
  SetParametersForLinearSmoothing(boundary, fft_size, fs, width, input, mirroring_spectrum.data(),
                                  mirroring_segment.data(), frequency_axis.data());

  const double origin = -((static_cast<double>(boundary) - 0.5) * fs) / fft_size;
  const double bin_width = static_cast<double>(fs) / fft_size;
  std::vector<double> low_levels(static_cast<size_t>(half + 1));
  interp1Q(origin, bin_width, mirroring_segment.data(), grid_length, frequency_axis.data(), half + 1,
           low_levels.data());
  for (double& f : frequency_axis) f += width;
  std::vector<double> high_levels(static_cast<size_t>(half + 1));
  interp1Q(origin, bin_width, mirroring_segment.data(), grid_length, frequency_axis.data(), half + 1,
           high_levels.data());

  for (int i = 0; i <= half; ++i) output[i] = (high_levels[i] - low_levels[i]) / width;
}

void DCCorrection(const double* input, double f0, int fs, int fft_size, double* output) {
  if (!(f0 >= 0.0)) return;
  const int half = fft_size / 2;
  const double upper = static_cast<double>(fft_size) * f0 / fs;
  // Beyond half the spectrum has no bins: the reads clamp to the last bin and the writes stop there.
  const int grid_top = upper <= half ? static_cast<int>(upper) + 2 : half + 2;
  const int highest = std::min(grid_top - 2, half);

  std::vector<double> source(static_cast<size_t>(grid_top + 1));
  for (int k = 0; k <= grid_top; ++k) source[k] = Bin(input, half, k);
  std::vector<double> queries(static_cast<size_t>(highest + 1));
  for (int i = 0; i <= highest; ++i) queries[i] = static_cast<double>(i) * fs / fft_size;
  std::vector<double> replica(static_cast<size_t>(highest + 1));
  interp1Q(f0, -(static_cast<double>(fs) / fft_size), source.data(), grid_top + 1, queries.data(), highest + 1,
           replica.data());

  for (int i = 0; i <= highest; ++i) output[i] = input[i] + replica[i];
}

double randn() {
  std::uint32_t sum = 0;
  for (int i = 0; i < 12; ++i) sum += NextWord(g_randn) >> 4;
  return static_cast<double>(sum) * 3.725290298461914e-09 - 6.0;
}

void randn_reseed() { g_randn = NoiseState{}; }

void SwapNoiseState(NoiseState& state) { std::swap(state, g_randn); }

}  // namespace Korvel
