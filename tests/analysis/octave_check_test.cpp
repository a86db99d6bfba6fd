// The robust mode's octave check: a contour at a whole fraction of a voice's F0 is raised to it, a
// right contour stays, and a phone-band signal (no low harmonics to judge by) is left alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "robust/octave_check.h"
#include "robust/robust_f0.h"
#include "support/synthetic_signals.h"

namespace Korvel::robust_internal {
namespace {

constexpr int kRate = 8000;

// `seconds` of a steady voice, starting at full strength: harmonics of f0 from `lowest` Hz up to 2 kHz, falling 6 dB per
// octave, in deterministic white noise (about 20 dB down) where `noisy`, else a trace of it; with `other`, a second
// voice of that F0 12 dB below the first, as babble has.
std::vector<double> Voice(double f0, double lowest, bool noisy, double seconds, double other = 0.0) {
  std::vector<double> x(static_cast<std::size_t>(seconds * kRate), 0.0);
  std::uint32_t state = 777;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double phase = 2.0 * testing::kPi * f0 * static_cast<double>(n) / kRate;
    for (int h = 1; h * f0 < 2000.0; ++h) {
      if (h * f0 >= lowest) x[n] += 0.3 / h * std::sin(h * phase + 0.5 * h);
    }
    const double other_phase = 2.0 * testing::kPi * other * static_cast<double>(n) / kRate;
    for (int h = 1; other > 0.0 && h * other < 2000.0; ++h) x[n] += 0.075 / h * std::sin(h * other_phase + 1.3 * h);
    state = state * 1664525u + 1013904223u;
    x[n] += (noisy ? 0.1 : 1e-3) * (static_cast<double>(state >> 8) / 16777216.0 - 0.5);
  }
  return x;
}

TEST(OctaveCheckTest, RaisesWholeFractionsAndKeepsTheRest) {
  struct Case {
    const char* what;
    double voice, lowest;
    bool noisy;
    double contour, expected;
    double seconds = 1.0;
    double other = 0.0;
  };
  const Case cases[] = {
      {"half of a 240 Hz voice", 240.0, 0.0, false, 120.0, 240.0},
      {"a third of a 240 Hz voice", 240.0, 0.0, false, 80.0, 240.0},
      {"a quarter of a 300 Hz voice in noise", 300.0, 0.0, true, 75.0, 300.0},
      {"half of a 180 Hz voice in noise", 180.0, 0.0, true, 90.0, 180.0},
      {"a right 110 Hz voice", 110.0, 0.0, false, 110.0, 110.0},
      {"a right 110 Hz voice in noise", 110.0, 0.0, true, 110.0, 110.0},
      {"a right 240 Hz voice", 240.0, 0.0, false, 240.0, 240.0},
      {"a right 500 Hz voice (its double is above the ceiling)", 500.0, 0.0, false, 500.0, 500.0},
      {"half of a 240 Hz voice on a phone band: left alone", 240.0, 300.0, false, 120.0, 120.0},
      {"a right 110 Hz voice on a phone band", 110.0, 300.0, false, 110.0, 110.0},
      // As a live stream's window sees it: the spectra cut by the signal's edges must not decide.
      {"a right 110 Hz voice on a phone band, 0.15 s", 110.0, 300.0, false, 110.0, 110.0, 0.15},
      // Babble: a fainter voice whose F0 is half or twice the talker's fills the talker's troughs with peaks.
      {"half of a 300 Hz voice, a fainter one at 150 Hz", 300.0, 0.0, true, 150.0, 300.0, 1.0, 150.0},
      {"a right 120 Hz voice, a fainter one at 240 Hz", 120.0, 0.0, true, 120.0, 120.0, 1.0, 240.0},
  };
  for (const Case& c : cases) {
    const std::vector<double> x = Voice(c.voice, c.lowest, c.noisy, c.seconds, c.other);
    SpanSource signal(x);  // the check scores the signal itself; here it is its own band
    const Band band(x, kRate);
    const auto frames = static_cast<std::size_t>(c.seconds * 200.0) + 1;
    std::vector<double> times(frames), f0(frames, c.contour);
    for (std::size_t i = 0; i < frames; ++i) times[i] = 0.005 * static_cast<double>(i);
    std::vector<bool> voiced(frames, true);
    voiced[0] = voiced[frames / 2] = false;  // a frame without voice splits the run and keeps its value
    CorrectOctaves(band, signal, kRate, 1.0, times, 800.0, voiced, f0);
    for (std::size_t i = 0; i < frames; ++i) {
      const double want = voiced[i] ? c.expected : c.contour;
      ASSERT_NEAR(f0[i], want, 1e-9 * want) << c.what << ", frame " << i;
    }
  }
}

}  // namespace
}  // namespace Korvel::robust_internal
