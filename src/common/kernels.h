// Hand-written kernels of the estimators' hottest loops: a portable version in standard C++
// (kernels.cpp) and one version per instruction set (kernels_avx2.cpp), all giving the same bits.
// Each entry point runs the version for the instruction set it is given, or the portable one where
// that set is not built in; callers pass KernelIsa() (common/cpu.h), tests Isa::portable as well.
#ifndef KORVEL_COMMON_KERNELS_H
#define KORVEL_COMMON_KERNELS_H

#include <array>
#include <cstdint>

#include "common/cpu.h"

namespace Korvel::kernels {

// ---- DIO: event marks ----------------------------------------------------------------------------

// The four event series of a band signal: negative-going and positive-going crossings, peaks, dips.
inline constexpr int kEventSeries = 4;
using EventMarks = std::array<std::uint64_t*, kEventSeries>;

// Marks the pairs of v[0 .. count - 1] at which each event series has an event: bit (j - 2) % 64
// of marks[s][(j - 2) / 64] for an event of series s at the pair joining v[j - 1] and v[j]
// (2 <= j < count), the marks zeroed by the caller. Comparisons only, so every version sets the
// same bits (NaN marks nothing).
void MarkEventPairs(const double* v, int count, const EventMarks& marks, Isa isa);

// ---- DIO: spectra multiplied bin by bin ------------------------------------------------------------

// product[k] = a[k] * b[k] for k < count, each spectrum as (real, imaginary) pairs of doubles: real
// ar * br - ai * bi, imaginary ar * bi + ai * br, each product rounded, then the sum. The same
// operations in every version, so the same bits.
void MultiplySpectra(const double* a, const double* b, int count, double* product, Isa isa);

// ---- StoneMask: spectra at single bins -----------------------------------------------------------

// Most bins one group evaluates together (the most harmonics one estimate reads).
inline constexpr int kMaxBinGroup = 6;

// One sample of the windowed frame: segment * main window and segment * derivative window.
struct WindowedPair {
  double main, diff;
};

// The forward transforms (exp(-2 pi i j k / N)) of the main-window and the derivative-window frame
// at one bin j.
struct BinSpectrum {
  double xr, xi, dr, di;
};

// out[i] = the spectra at bins[i] (0 <= bins[i] <= fft_size / 2) of the frame of `length` samples,
// zero-padded to fft_size points (a power of two, at least `length`), for i < count. `twiddles`
// holds cos(2 pi m / N), -sin(2 pi m / N) for m = 0 .. 2N - 1 (the N values twice over). Every bin
// is summed over even and odd samples separately, in a fixed order, so every run and every version
// gives the same bits.
void EvaluateBins(const WindowedPair* pairs, int length, int fft_size, const double* twiddles, const int* bins,
                  int count, BinSpectrum* out, Isa isa);

}  // namespace Korvel::kernels

#endif
