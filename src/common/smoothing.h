// Spectral smoothing, DC correction and the deterministic noise source shared by the spectral
// envelope and aperiodicity estimators.
#ifndef KORVEL_COMMON_SMOOTHING_H
#define KORVEL_COMMON_SMOOTHING_H

#include <cstdint>

namespace Korvel {

// Moving average of a one-sided spectrum (fft_size/2 + 1 bins, bin k at k * fs / fft_size Hz) over a
// band `width` Hz wide around each bin, with the spectrum mirrored at 0 Hz and at fs/2.
// `output` may be the same array as `input`.
// Needs boundary = trunc(fft_size * width / fs) + 1 <= fft_size / 2; beyond that the mirrored reads
// are clamped to the spectrum (defined, never out of bounds) and debug builds assert.
void LinearSmoothing(const double* input, double width, int fs, int fft_size, double* output);

// Adds to every bin k <= K = trunc(fft_size * f0 / fs) the input spectrum at f0 - k * fs / fft_size Hz
// (linearly interpolated); other bins of `output` are left as they were. `output` may alias `input`.
// Needs K + 2 <= fft_size / 2; beyond that reads are clamped to the last bin and writes stop at the
// last bin. A negative or NaN f0 writes nothing.
void DCCorrection(const double* input, double f0, int fs, int fft_size, double* output);

// The next value of the deterministic, approximately Gaussian noise source (a sum of twelve uniform
// values on [0, 1) minus 6, drawn from an xorshift128 generator): always in [-6, 6).
// The generator state is per thread: every thread starts from the fixed seed, and runs on different
// threads never disturb each other.
double randn();

// Resets the calling thread's generator to its fixed seed.
void randn_reseed();

// The state of one xorshift128 generator; default-constructed, the fixed seed.
struct NoiseState {
  std::uint32_t x = 123456789u;
  std::uint32_t y = 362436069u;
  std::uint32_t z = 521288629u;
  std::uint32_t w = 88675123u;
};

// Exchanges the calling thread's generator state with `state`.
void SwapNoiseState(NoiseState& state);

// Lets randn() draw from `state` while the scope lives, and keeps where it got to: an estimation
// run in several calls (a stream, chunk by chunk) draws one unbroken sequence, whatever else the
// thread draws in between.
class NoiseScope {
 public:
  explicit NoiseScope(NoiseState& state) : state_(state) { SwapNoiseState(state_); }
  ~NoiseScope() { SwapNoiseState(state_); }
  NoiseScope(const NoiseScope&) = delete;
  NoiseScope& operator=(const NoiseScope&) = delete;

 private:
  NoiseState& state_;
};

}  // namespace Korvel

#endif
