// Bad input at the C++ and C entry points that the per-module tests leave out, and the crashes found
// by fuzzing as literal cases. docs/reliability.md lists what every entry point does with every kind
// of bad input and which test shows it.
#include <gtest/gtest.h>
#include <korvel/dio.h>
#include <korvel/korvel.h>
#include <korvel/stonemask.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "reliability/reliability_signals.h"

namespace Korvel::Reliability {
namespace {

bool AllFrequencies(const std::vector<double>& f0) {
  for (const double v : f0) {
    if (!std::isfinite(v) || v < 0.0) return false;
  }
  return true;
}

// Found by fuzzing: at rates below the band boundaries the block-wise band filter read one sample
// before its buffer (inputs fuzz/regressions/estimators/dio-empty-signal-at-1hz and
// fuzz/regressions/capi/f0-band-read-before-buffer: 1 and 2 Hz, empty signals). Every rate from 1 Hz
// up, with empty, short and longer signals, must give a contour of unvoiced frames or frequencies.
TEST(ReliabilityBadInput, AnyPositiveRateAndLengthGivesAContour) {
  const int rates[] = {1, 2, 3, 10, 24, 25, 26, 49, 50, 99, 100, 141, 200, 400, 999, 1000, 1600, 4000};
  const int lengths[] = {0, 1, 2, 9, 10, 11, 100, 1000, 5000};
  for (const int fs : rates) {
    for (const int n : lengths) {
      SCOPED_TRACE("fs " + std::to_string(fs) + ", " + std::to_string(n) + " samples");
      std::vector<std::int16_t> x(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t>(i)] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
      const std::int64_t frames = 1 + static_cast<std::int64_t>(static_cast<double>(n) * 1000.0 / fs / 5.0);
      if (frames > 200000) continue;
      Analysis a(std::span<const std::int16_t>(x), fs);
      const std::vector<double> f0 = a.F0();
      EXPECT_EQ(static_cast<std::int64_t>(f0.size()), frames);
      EXPECT_TRUE(AllFrequencies(f0));

      int status = -1;
      korvel_analysis* c = korvel_analysis_new_int16(x.data(), n, fs, &status);
      ASSERT_NE(c, nullptr);
      std::vector<double> cf0(f0.size());
      EXPECT_EQ(korvel_analysis_f0(c, cf0.data(), static_cast<std::int32_t>(cf0.size())), KORVEL_OK);
      EXPECT_EQ(cf0, f0);
      korvel_analysis_delete(c);
    }
  }
}

// Samples at the limits of their types are not bad input: the contour stays made of frequencies.
TEST(ReliabilityBadInput, ExtremeButFiniteSamplesGiveFrequencies) {
  const TestSignal voice = MakeSignal("16k", 16000, 0.2, 150.0, 160.0, true);
  struct Case {
    const char* name;
    float (*sample)(float voice_sample, std::size_t i);
  };
  const Case cases[] = {
      {"FLT_MAX square wave", [](float v, std::size_t) { return v >= 0 ? FLT_MAX : -FLT_MAX; }},
      {"voice times 1e30", [](float v, std::size_t) { return v * 1e30f; }},
      {"denormals only", [](float v, std::size_t) { return v * 1e-40f; }},
      {"smallest denormal", [](float, std::size_t i) { return i % 2 ? FLT_TRUE_MIN : -FLT_TRUE_MIN; }},
      {"negative zero", [](float, std::size_t) { return -0.0f; }},
      {"constant", [](float, std::size_t) { return 0.75f; }},
      {"one impulse", [](float, std::size_t i) { return i == 1600 ? 1.0f : 0.0f; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(voice.floats.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = c.sample(voice.floats[i], i);
    Analysis a(std::span<const float>(x), 16000);
    EXPECT_TRUE(AllFrequencies(a.F0()));
  }
  // Full-scale 16-bit input, both extremes.
  std::vector<std::int16_t> full(3200);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = (i / 40) % 2 ? INT16_MIN : INT16_MAX;
  Analysis a(std::span<const std::int16_t>(full), 16000);
  EXPECT_TRUE(AllFrequencies(a.F0()));
}

// Options far outside the tool's ranges but inside Dio's contract run to the end; the ones outside
// it are refused before anything is written.
TEST(ReliabilityBadInput, DioOptionExtremes) {
  const TestSignal voice = MakeSignal("8k", 8000, 0.1, 150.0, 160.0, false);
  std::vector<double> x(voice.shorts.size());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = voice.shorts[i] / 32768.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    DioOption option;
    bool accepted;
  };
  const Case cases[] = {
      {"floor = ceiling", {300.0, 300.0, 2.0, 5.0, 1, 0.1}, true},
      {"tiny floor", {1e-6, 800.0, 2.0, 5.0, 1, 0.1}, false},  // the filter would not fit any transform
      {"ceiling above Nyquist", {71.0, 1e6, 0.1, 5.0, 1, 0.1}, true},
      {"speed INT_MAX", {71.0, 800.0, 2.0, 5.0, INT_MAX, 0.1}, true},
      {"speed INT_MIN", {71.0, 800.0, 2.0, 5.0, INT_MIN, 0.1}, true},
      {"allowed range NaN", {71.0, 800.0, 2.0, 5.0, 1, nan}, false},
      {"allowed range -inf", {71.0, 800.0, 2.0, 5.0, 1, -inf}, false},
      {"allowed range 0", {71.0, 800.0, 2.0, 5.0, 1, 0.0}, false},
      {"allowed range above 1", {71.0, 800.0, 2.0, 5.0, 1, 1.0000001}, false},
      {"allowed range 1", {71.0, 800.0, 2.0, 5.0, 1, 1.0}, true},
      {"frame period 1000 ms", {71.0, 800.0, 2.0, 1000.0, 1, 0.1}, true},
      {"frame period NaN", {71.0, 800.0, 2.0, nan, 1, 0.1}, false},
      {"frame period 0", {71.0, 800.0, 2.0, 0.0, 1, 0.1}, false},
      {"floor NaN", {nan, 800.0, 2.0, 5.0, 1, 0.1}, false},
      {"floor above ceiling", {900.0, 800.0, 2.0, 5.0, 1, 0.1}, false},
      {"ceiling inf", {71.0, inf, 2.0, 5.0, 1, 0.1}, false},
      {"channels 0", {71.0, 800.0, 0.0, 5.0, 1, 0.1}, false},
      {"channels 1e9", {71.0, 800.0, 1e9, 5.0, 1, 0.1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int frames = 0;
    try {
      frames = GetSamplesForDIO(8000, static_cast<int>(x.size()), c.option.frame_period);
    } catch (const std::invalid_argument&) {
      EXPECT_FALSE(c.accepted);
      continue;
    }
    std::vector<double> times(static_cast<std::size_t>(frames), -1.0);
    std::vector<double> f0(static_cast<std::size_t>(frames), -1.0);
    bool ran = true;
    try {
      Dio(x.data(), static_cast<int>(x.size()), 8000, &c.option, times.data(), f0.data());
    } catch (const std::invalid_argument&) {
      ran = false;
    } catch (const std::length_error&) {
      ran = false;
    }
    EXPECT_EQ(ran, c.accepted);
    if (ran) {
      EXPECT_TRUE(AllFrequencies(f0));
    } else {
      for (const double v : f0) EXPECT_EQ(v, -1.0);
    }
  }
}

// StoneMask on contours that are not contours: NaN, infinite and huge frame times and F0 values
// are refused with their index; odd but placeable frames give finite values, 0 outside the range.
TEST(ReliabilityBadInput, StoneMaskOnGarbageContours) {
  const TestSignal voice = MakeSignal("8k", 8000, 0.1, 150.0, 160.0, false);
  std::vector<double> x(voice.shorts.size());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = voice.shorts[i] / 32768.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double time, f0;
    bool accepted;
  } frames[] = {{nan, 150.0, false},    {inf, 150.0, false}, {-inf, 150.0, false}, {1e300, 150.0, false},
                {-1e300, 150.0, false}, {1e9, 41.0, false},  {0.05, nan, false},   {0.05, inf, false},
                {0.05, -150.0, true},   {0.05, 1e300, true}, {1e5, 41.0, true},    {-1e5, 150.0, true}};
  for (const auto& frame : frames) {
    SCOPED_TRACE(testing::Message() << frame.time << " s, " << frame.f0 << " Hz");
    const double times[] = {0.02, frame.time};
    const double f0[] = {150.0, frame.f0};
    double refined[] = {-1.0, -1.0};
    try {
      StoneMask(x.data(), static_cast<int>(x.size()), 8000, times, f0, 2, refined);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(frame.accepted) << e.what();
      EXPECT_NE(std::string(e.what()).find("[1]"), std::string::npos) << e.what();
      EXPECT_TRUE(refined[0] == -1.0 && refined[1] == -1.0);
      continue;
    }
    EXPECT_TRUE(frame.accepted);
    EXPECT_TRUE(std::isfinite(refined[0]) && std::isfinite(refined[1]));
    if (!(frame.f0 > 40.0 && frame.f0 <= 8000 / 12.0)) {
      EXPECT_EQ(refined[1], 0.0);
    }
  }
}

}  // namespace
}  // namespace Korvel::Reliability
