// Small numerical routines shared by the estimators: transform sizes, windows, rounding,
// interval search, interpolation and decimation. All are plain, reentrant functions over caller-owned
// arrays with explicit lengths; none keeps state between calls.
//
// Outside their preconditions the routines still never read or write outside their arrays; the
// defined results for such inputs are listed per function.
#ifndef KORVEL_COMMON_PRIMITIVES_H
#define KORVEL_COMMON_PRIMITIVES_H

namespace Korvel {

// Largest length the transform-size rule supports: GetSuitableFFTSize(sample) is exact for
// 1 <= sample <= kMaxSuitableFFTInput.
inline constexpr int kMaxSuitableFFTInput = (1 << 30) - 1;

// The smallest power of two strictly greater than `sample` (1 -> 2, 1024 -> 2048), computed as
// pow(2, trunc(ln(sample) / ln 2) + 1). Outside 1 .. 2^30 - 1: 2 for sample < 1, 2^30 above.
int GetSuitableFFTSize(int sample);

// Nuttall window of `y_length` points into y[0 .. y_length-1]; ends are 0 up to rounding.
// y_length <= 0 writes nothing; y_length == 1 writes the single value 1.0.
void NuttallWindow(int y_length, double* y);

// Rounds halves away from zero: trunc(x + 0.5) for x > 0, else trunc(x - 0.5).
// Results beyond the int range saturate; NaN gives 0. Inline: the estimators round per sample.
inline int matlab_round(double x) {
  const double shifted = x > 0.0 ? x + 0.5 : x - 0.5;
  if (!(shifted == shifted)) return 0;
  if (shifted >= 2147483648.0) return 2147483647;
  if (shifted <= -2147483649.0) return -2147483647 - 1;
  return static_cast<int>(shifted);
}

// For each value edges[i] (ascending), the 1-based interval k of the ascending breakpoints x with
// x[k-1] <= edges[i] < x[k]; below x[0] gives 1, at or above x[x_length-1] gives x_length - 1.
// Note the naming: `x` holds the breakpoints, `edges` the values to locate.
// x_length < 2: every index is 1.
void histc(const double* x, int x_length, const double* edges, int edges_length, int* index);

// Linear interpolation of (x, y) at the ascending queries xi, extrapolating the first and last
// segments linearly. At a repeated breakpoint the later value is taken.
// x_length == 1: every yi is y[0]; x_length <= 0: every yi is 0. A zero-length segment chosen for
// extrapolation gives y of its upper end.
void interp1(const double* x, const double* y, int x_length, const double* xi, int xi_length, double* yi);

// Linear interpolation on the uniform grid x + j * shift, j = 0 .. x_length-1 (shift may be negative).
// Valid queries have t = (xi - x) / shift in (-1, x_length); outside, t is clamped to the grid's span
// (the first segment extrapolated down to t = -1, the last value above) and NaN gives NaN.
void interp1Q(double x, double shift, const double* y, int x_length, const double* xi, int xi_length, double* yi);

// Zero-phase low-pass filtering (third-order recursive filter run forward and backward over a signal
// padded by point reflection of 9 samples at each end) followed by keeping every r-th sample:
// writes x_length / r + 1 values into y, the last standing for the last input sample.
// Needs x_length >= 10 for the reflection; shorter signals reflect with clamped indexes
// (x_length == 0 writes y[0] = 0). Ratios 1 and above 12 give all zeros; r < 1 writes nothing.
void decimate(const double* x, int x_length, int r, double* y);

// The state of decimate's recursive filter (its three delayed internal values), and one pass of
// that filter over x from `state`, which it leaves where the pass ends: passes over consecutive
// pieces give the bits of one pass over the whole.
struct DecimationFilterState {
  double w0 = 0.0, w1 = 0.0, w2 = 0.0;
};
void FilterForDecimateFrom(const double* x, int x_length, int r, DecimationFilterState* state, double* y);

}  // namespace Korvel

#endif
