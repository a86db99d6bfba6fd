// The robust F0 mode: right where the plain contour doubles on a phone-band voice, the same bits on
// every run and thread, independent of the signal's scale, and as careful with odd input as the
// plain contour.
#include <gtest/gtest.h>
#include <korvel/f0_contour.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/synthetic_signals.h"

namespace Korvel {
namespace {

F0Settings Robust() {
  F0Settings settings;
  settings.robust = true;
  return settings;
}

// A voice at 8 kHz through a phone channel: harmonics of a 105-125 Hz glide only between 300 and
// 3400 Hz, so the fundamental and the second harmonic are missing. Silence around it; a little
// deterministic noise everywhere.
std::vector<double> PhoneVoice(double scale = 1.0) {
  constexpr int fs = 8000;
  std::vector<double> x(static_cast<std::size_t>(1.6 * fs), 0.0);
  double phase = 0.0;
  std::uint32_t state = 12345;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double t = static_cast<double>(n) / fs;
    const bool voiced = t >= 0.3 && t < 1.3;
    const double f0 = 105.0 + 20.0 * (t - 0.3);
    if (voiced) {
      for (int h = 3; h * f0 < 3400.0; ++h) x[n] += 0.08 * std::sin(h * phase + 0.7 * h);
    }
    phase += 2.0 * testing::kPi * f0 / fs;
    state = state * 1664525u + 1013904223u;
    x[n] = scale * (x[n] + 1e-4 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5));
  }
  return x;
}

double TrueF0(double t) { return 105.0 + 20.0 * (t - 0.3); }

// Of the frames well inside the voiced stretch (0.35 .. 1.25 s): the share within 5 % of the truth.
double ShareRight(const F0Track& track) {
  int inside = 0, right = 0;
  for (std::size_t i = 0; i < track.f0.size(); ++i) {
    const double t = track.temporal_positions[i];
    if (t < 0.35 || t > 1.25) continue;
    ++inside;
    right += std::abs(track.f0[i] - TrueF0(t)) <= 0.05 * TrueF0(t);
  }
  return static_cast<double>(right) / inside;
}

TEST(RobustF0Test, FindsTheMissingFundamentalOfAPhoneVoice) {
  const std::vector<double> x = PhoneVoice();
  const F0Track plain = F0Contour(x, 8000);
  const F0Track robust = F0Contour(x, 8000, Robust());
  EXPECT_LT(ShareRight(plain), 0.5);  // the plain contour reports a multiple of the F0 here
  EXPECT_GT(ShareRight(robust), 0.95);
  ASSERT_EQ(robust.temporal_positions, plain.temporal_positions);
  // The silence around the voice stays unvoiced.
  for (std::size_t i = 0; i < robust.f0.size(); ++i) {
    const double t = robust.temporal_positions[i];
    if (t < 0.25 || t > 1.35) {
      EXPECT_EQ(robust.f0[i], 0.0) << t;
    }
  }
}

// A low voice at 8 kHz through a phone channel (72-80 Hz: only the fifth harmonic up remain), loud
// from 0.3 to 1.3 s, then 26 dB fainter until 1.6 s (a vowel ringing down into a pause), then silence.
std::vector<double> LowPhoneVoiceWithFaintTail() {
  constexpr int fs = 8000;
  std::vector<double> x(static_cast<std::size_t>(1.9 * fs), 0.0);
  double phase = 0.0;
  std::uint32_t state = 777;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double t = static_cast<double>(n) / fs;
    const double f0 = 72.0 + 6.0 * std::sin(2.0 * testing::kPi * 1.5 * t);
    const double gain = t < 0.3 ? 0.0 : t < 1.3 ? 0.05 : t < 1.6 ? 0.0025 : 0.0;
    for (int h = 5; h * f0 < 3400.0; ++h) x[n] += gain * std::sin(h * phase + 0.3 * h * h);
    phase += 2.0 * testing::kPi * f0 / fs;
    state = state * 1664525u + 1013904223u;
    x[n] += 1e-5 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5);
  }
  return x;
}

TEST(RobustF0Test, FindsALowPhoneVoiceAndLeavesItsFaintTailUnvoiced) {
  const F0Track robust = F0Contour(LowPhoneVoiceWithFaintTail(), 8000, Robust());
  int inside = 0, right = 0, tail_voiced = 0;
  for (std::size_t i = 0; i < robust.f0.size(); ++i) {
    const double t = robust.temporal_positions[i];
    const double truth = 72.0 + 6.0 * std::sin(2.0 * testing::kPi * 1.5 * t);
    if (t > 0.35 && t < 1.25) {
      ++inside;
      right += std::abs(robust.f0[i] - truth) <= 0.05 * truth;
    }
    if (t > 1.35) tail_voiced += robust.f0[i] > 0.0;
  }
  EXPECT_GT(static_cast<double>(right) / inside, 0.8);  // the two contours alone: about 0.4
  EXPECT_EQ(tail_voiced, 0);                            // periodic, but far below the voice
}

TEST(RobustF0Test, SameBitsOnEveryRunAndThreadAndAtAnyPowerOfTwoScale) {
  const std::vector<double> x = PhoneVoice();
  const F0Track first = F0Contour(x, 8000, Robust());
  std::vector<F0Track> results(4);
  {
    // std::thread, not std::jthread: the WebAssembly build's C++ library has no jthread.
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r, &x] { r = F0Contour(x, 8000, Robust()); });
    for (std::thread& t : threads) t.join();
  }
  for (const F0Track& r : results) EXPECT_EQ(r.f0, first.f0);
  // The signal is brought to one scale by a power of two, so these are exactly the same analysis.
  for (const double scale : {std::ldexp(1.0, -30), 0.25, 4.0}) {
    EXPECT_EQ(F0Contour(PhoneVoice(scale), 8000, Robust()).f0, first.f0) << scale;
  }
  // Any other scale, however small, moves the values only by rounding.
  const F0Track tiny = F0Contour(PhoneVoice(1e-10), 8000, Robust());
  ASSERT_EQ(tiny.f0.size(), first.f0.size());
  for (std::size_t i = 0; i < first.f0.size(); ++i) {
    EXPECT_EQ(tiny.f0[i] > 0.0, first.f0[i] > 0.0) << i;
    EXPECT_NEAR(tiny.f0[i], first.f0[i], 1e-6 * first.f0[i]) << i;
  }
}

TEST(RobustF0Test, OddInputIsHandledLikeThePlainContour) {
  // Exact silence, a signal shorter than a frame, an empty one: unvoiced frames on the same grid.
  for (const std::size_t length : {std::size_t{16000}, std::size_t{100}, std::size_t{0}}) {
    const std::vector<double> silence(length, 0.0);
    const F0Track plain = F0Contour(silence, 16000);
    const F0Track robust = F0Contour(silence, 16000, Robust());
    EXPECT_EQ(robust.temporal_positions, plain.temporal_positions) << length;
    EXPECT_EQ(robust.f0, std::vector<double>(plain.f0.size(), 0.0)) << length;
  }
  // Non-finite samples raise no error and leave every frame unvoiced.
  std::vector<double> x = PhoneVoice();
  x[4000] = std::numeric_limits<double>::quiet_NaN();
  const F0Track broken = F0Contour(x, 8000, Robust());
  EXPECT_EQ(broken.f0, std::vector<double>(broken.f0.size(), 0.0));
  EXPECT_EQ(F0Contour(x, 8000).f0, broken.f0);  // as the plain contour
  x[4000] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(F0Contour(x, 8000, Robust()).f0, broken.f0);
  // Settings out of range: the same errors as without the mode.
  const std::vector<double> y(1600, 0.0);
  EXPECT_THROW(F0Contour(y, 0, Robust()), std::invalid_argument);
  F0Settings settings = Robust();
  settings.dio.f0_floor = 900.0;
  EXPECT_THROW(F0Contour(y, 16000, settings), std::invalid_argument);
  settings = Robust();
  settings.dio.frame_period = 1e-9;
  EXPECT_THROW(F0Contour(y, 16000, settings), std::length_error);
  // An interruption stops it like the plain contour.
  EXPECT_THROW(F0Contour(PhoneVoice(), 8000, Robust(), [] { return true; }), InterruptedError);
  // A search range above what the restored signal can hold at 8 kHz still runs (plain candidates only).
  settings = Robust();
  settings.dio.f0_floor = 700.0;
  settings.dio.f0_ceil = 1000.0;
  EXPECT_NO_THROW(F0Contour(PhoneVoice(), 8000, settings));
}

}  // namespace
}  // namespace Korvel
