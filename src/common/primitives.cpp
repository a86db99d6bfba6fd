/*
 * Sizes transforms, fills a window, and resamples signals either by linear interpolation or by
 * low-pass filtering and keeping one sample in r. interp1 has histc turn its queries into
 * breakpoint indexes, so both rely on ascending order, while interp1Q computes each index from the
 * grid spacing and takes queries in any order. decimate pads the signal and sends it twice through
 * FilterForDecimateFrom, from a zero state each time; a caller working piecewise carries the state
 * between calls instead.
 */
#include "common/primitives.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "common/constants.h"

namespace Korvel {
namespace {

// a0 to a2 weight the delayed values and are added, so their signs are already those of the
// feedback. The feed-forward weights are symmetric (b0, b1, b1, b0), hence only two are stored. A
// constant passes at gain (2 * b0 + 2 * b1) / (1 - a0 - a1 - a2), which is 1 up to rounding: about
// 1.3438 / 1.3438 for r = 2.
struct DecimationFilter {
  double a0, a1, a2, b0, b1;
};

// Third-order Chebyshev type I low-pass designs (0.05 dB ripple, passband edge 0.8 / r of Nyquist),
// indexed by the ratio r - 2.
constexpr DecimationFilter kDecimationFilters[] = {
    {0.04115673456775719, -0.42599112459189636, 0.041037215479961225, 0.16797464681802227, 0.5039239404540667},
    {0.9503937898323742, -0.6742914674152679, 0.15412211621346475, 0.07122194517117864, 0.2136658355135359},
    {1.4499664446880227, -0.9894349708095058, 0.24578252340690215, 0.03671075033932261, 0.11013225101796784},
    {1.7610939654280557, -1.2554914843859768, 0.3237186507788215, 0.021334858522387423, 0.06400457556716227},
    {1.971535274951214, -1.4686795689225347, 0.3893908434965701, 0.013469181309343825, 0.040407543928031475},
    {2.1225239019534703, -1.6395144861046302, 0.44469707800587366, 0.009036688268160842, 0.027110064804482525},
    {2.2357462340187593, -1.7780899984041358, 0.4915255536596869, 0.006352276340711199, 0.019056829022133598},
    {2.323600349175958, -1.8921545617463598, 0.5314892813372907, 0.004633116404138937, 0.013899349212416812},
    {2.3936475118069387, -1.9873904075111861, 0.5658879979027055, 0.0034818622251927556, 0.010445586675578267},
    {2.450743295230728, -2.06794904601978, 0.595747744383321, 0.0026822508007163792, 0.008046752402149138},
    {2.4981398605924205, -2.1368928194784025, 0.6218751381622148, 0.0021097275904709, 0.0063291827714127},
};

DecimationFilter FilterCoefficients(int r) {
  if (r < 2 || r > 12) return {0.0, 0.0, 0.0, 0.0, 0.0};
  return kDecimationFilters[r - 2];
}

// One pass of the recursive low-pass filter, from a zero state.
void FilterForDecimate(const double* x, int x_length, int r, double* y) {
  DecimationFilterState state;
  FilterForDecimateFrom(x, x_length, r, &state, y);
}

// Sample i of x, with indexes clamped into the signal (only reached for signals shorter than the
// reflection needs).
double ClampedSample(const double* x, int x_length, int i) { return x[std::clamp(i, 0, x_length - 1)]; }

}  // namespace

void FilterForDecimateFrom(const double* x, int x_length, int r, DecimationFilterState* state, double* y) {
  const DecimationFilter c = FilterCoefficients(r);
  double w0 = state->w0, w1 = state->w1, w2 = state->w2;
  for (int i = 0; i < x_length; ++i) {
    const double v = ((x[i] + c.a0 * w0) + c.a1 * w1) + c.a2 * w2;
    // Uses the delayed values from before this sample, so the shift below must come after it.
    y[i] = ((c.b0 * v + c.b1 * w0) + c.b1 * w1) + c.b0 * w2;
    w2 = w1;
    w1 = w0;
    w0 = v;
  }
  *state = {w0, w1, w2};
}

int GetSuitableFFTSize(int sample) {
  if (sample < 1) return 2;
  // The formula would give 2^31 from here on, which an int cannot hold.
  if (sample > kMaxSuitableFFTInput) return 1 << 30;
  return static_cast<int>(std::pow(2.0, std::trunc(std::log(static_cast<double>(sample)) / kLn2) + 1.0));
}

void NuttallWindow(int y_length, double* y) {
  if (y_length <= 0) return;
  if (y_length == 1) {
    y[0] = 1.0;
    return;
  }
  for (int i = 0; i < y_length; ++i) {
    const double t = static_cast<double>(i) / (y_length - 1);
    // The weights sum to 0 at both ends (0.5 - 0.5) and to 1 at the centre, where the first and
    // third cosines are -1.
    y[i] = ((0.355768 - std::cos(t * kTwoPi) * 0.487396) + std::cos(t * kFourPi) * 0.144232) -
           std::cos(t * kSixPi) * 0.012604;
  }
}

void histc(const double* x, int x_length, const double* edges, int edges_length, int* index) {
  if (x_length < 2) {
    std::fill(index, index + std::max(edges_length, 0), 1);
    return;
  }
  int count = 1;
  int i = 0;
  for (; i < edges_length; ++i) {
    index[i] = 1;
    if (edges[i] >= x[0]) break;
  }
  for (; i < edges_length; ++i) {
    if (edges[i] < x[count]) {
      index[i] = count;
    } else {
      // Steps back so that the same value is tried against the next breakpoint. With x = {0, 1,
      // 2}, the value 1 first gets index 1, fails 1 < x[1], and gets 2 on the retry.
      index[i--] = count++;
    }
    if (count == x_length) break;
  }
  // After the break, count is x_length and i is one before the value that passed the last
  // breakpoint; that value and the rest get x_length - 1.
  count--;
  for (i++; i < edges_length; ++i) index[i] = count;
}

void interp1(const double* x, const double* y, int x_length, const double* xi, int xi_length, double* yi) {
  if (xi_length <= 0) return;
  if (x_length < 2) {
    std::fill(yi, yi + xi_length, x_length == 1 ? y[0] : 0.0);
    return;
  }
  std::vector<int> k(static_cast<size_t>(xi_length));
  histc(x, x_length, xi, xi_length, k.data());
  for (int i = 0; i < xi_length; ++i) {
    const int upper = k[i];
    const double span = x[upper] - x[upper - 1];
    if (span == 0.0) {
      yi[i] = y[upper];
      continue;
    }
    const double s = (xi[i] - x[upper - 1]) / span;
    yi[i] = (y[upper] - y[upper - 1]) * s + y[upper - 1];
  }
}

void interp1Q(double x, double shift, const double* y, int x_length, const double* xi, int xi_length, double* yi) {
  if (x_length <= 0 || xi_length <= 0) return;
  std::vector<double> delta(static_cast<size_t>(x_length));
  for (int j = 0; j < x_length - 1; ++j) delta[j] = y[j + 1] - y[j];
  // A flat segment after the last point holds y's last value for t in [x_length - 1, x_length)
  // without reading past y.
  delta[x_length - 1] = 0.0;
  for (int i = 0; i < xi_length; ++i) {
    double t = (xi[i] - x) / shift;
    // Tested before the clamp, which would let NaN through to the integer conversion.
    if (std::isnan(t)) {
      yi[i] = t;
      continue;
    }
    if (!(t > -1.0 && t < x_length)) {
      t = std::clamp(t, std::nextafter(-1.0, 0.0), std::nextafter(static_cast<double>(x_length), 0.0));
    }
    // Truncation towards zero sends t in (-1, 0) to segment 0 with a negative f, which
    // extrapolates it.
    const int k = static_cast<int>(t);
    const double f = t - k;
    yi[i] = delta[k] * f + y[k];
  }
}

void decimate(const double* x, int x_length, int r, double* y) {
  constexpr int kPad = 9;
  if (r < 1) return;
  if (x_length <= 0) {
    y[0] = 0.0;
    return;
  }
  const int padded_length = x_length + 2 * kPad;
  std::vector<double> u(static_cast<size_t>(padded_length));
  std::vector<double> z(static_cast<size_t>(padded_length));
  const double first = x[0];
  const double last = x[x_length - 1];
  for (int i = 0; i < kPad; ++i) u[i] = 2.0 * first - ClampedSample(x, x_length, kPad - i);
  for (int j = 0; j < x_length; ++j) u[kPad + j] = x[j];
  for (int j = 0; j < kPad; ++j) u[x_length + kPad + j] = 2.0 * last - ClampedSample(x, x_length, x_length - 2 - j);

  FilterForDecimate(u.data(), padded_length, r, z.data());
  std::reverse(z.begin(), z.end());
  FilterForDecimate(z.data(), padded_length, r, u.data());
  std::reverse(u.begin(), u.end());

  // x[j] sits at u[kPad + j], and the phase is chosen so that the last output lands on the last
  // sample. For x_length = 100 and r = 12, offset is 12 and the ninth output is u[108], sample 99.
  // When r divides x_length, the first output is u[8], the padding value just before x[0].
  const int offset = x_length % r + kPad - 1;
  const int outputs = x_length / r + 1;
  for (int k = 0; k < outputs; ++k) y[k] = u[offset + k * r];
}

}  // namespace Korvel
