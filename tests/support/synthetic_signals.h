// Synthetic voice-like signals with a known F0 track, shared by the estimator tests.
#ifndef KORVEL_TESTS_SUPPORT_SYNTHETIC_SIGNALS_H
#define KORVEL_TESTS_SUPPORT_SYNTHETIC_SIGNALS_H

#include <cmath>
#include <functional>
#include <vector>

namespace Korvel::testing {

inline constexpr double kPi = 3.141592653589793;

// F0 in Hz at time t in seconds; 0 means silence.
using F0Curve = std::function<double(double)>;

// A harmonic tone that follows `track`: harmonics h = 1 .. 10 below the Nyquist frequency with
// amplitude 0.3 / h, the phase integrated sample by sample so that glides stay continuous.
inline std::vector<double> HarmonicSignal(int fs, double seconds, const F0Curve& track) {
  const int length = static_cast<int>(seconds * fs);
  std::vector<double> x(static_cast<std::size_t>(length), 0.0);
  double phase = 0.0;
  for (int n = 0; n < length; ++n) {
    const double f0 = track(static_cast<double>(n) / fs);
    if (f0 > 0.0) {
      for (int h = 1; h <= 10 && h * f0 < 0.45 * fs; ++h) x[n] += 0.3 / h * std::sin(h * phase + 0.3 * h);
    }
    phase += 2.0 * kPi * f0 / fs;
  }
  return x;
}

inline std::vector<float> ToFloat(const std::vector<double>& x) { return {x.begin(), x.end()}; }

}  // namespace Korvel::testing

#endif
