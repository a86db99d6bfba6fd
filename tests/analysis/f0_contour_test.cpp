// F0Contour, the one F0 pipeline: its defaults are Analysis::F0, its settings reach Dio and
// StoneMask unchanged, and it refuses what Dio refuses before allocating.
#include <gtest/gtest.h>
#include <korvel/analysis.h>
#include <korvel/dio.h>
#include <korvel/f0_contour.h>
#include <korvel/stonemask.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "support/synthetic_signals.h"

namespace Korvel {
namespace {

// The F0 glides upwards from 140 Hz, reaching 164 Hz after 0.6 s and 172 Hz after 0.8 s, so it
// stays inside the 60 to 500 Hz band that the settings test searches.
std::vector<double> Voice(int fs, double seconds) {
  return testing::HarmonicSignal(fs, seconds, [](double t) { return 140.0 + 40.0 * t; });
}

// Dio, then StoneMask unless `refine` is false, written out with the public entry points.
F0Track DioThenStoneMask(const std::vector<double>& x, int fs, const DioOption& option, bool refine) {
  const int x_length = static_cast<int>(x.size());
  const int frames = GetSamplesForDIO(fs, x_length, option.frame_period);
  // Dio writes through raw pointers, so both arrays must already hold the full frame count.
  F0Track track{std::vector<double>(frames), std::vector<double>(frames)};
  Dio(x.data(), x_length, fs, &option, track.temporal_positions.data(), track.f0.data());
  if (refine) {
    // StoneMask reads the Dio contour while writing its own, hence the separate output buffer.
    std::vector<double> refined(frames);
    StoneMask(x.data(), x_length, fs, track.temporal_positions.data(), track.f0.data(), frames, refined.data());
    track.f0 = refined;
  }
  return track;
}

TEST(F0ContourTest, DefaultsAreThoseOfAnalysisAndOfDio) {
  const F0Settings defaults;
  DioOption option{};
  InitializeDioOption(&option);
  EXPECT_EQ(defaults.dio.frame_period, option.frame_period);
  EXPECT_EQ(defaults.dio.f0_floor, option.f0_floor);
  EXPECT_EQ(defaults.dio.f0_ceil, option.f0_ceil);
  EXPECT_EQ(defaults.dio.channels_in_octave, option.channels_in_octave);
  EXPECT_EQ(defaults.dio.speed, option.speed);
  EXPECT_EQ(defaults.dio.allowed_range, option.allowed_range);
  EXPECT_TRUE(defaults.refine);

  for (const int fs : {8000, 16000, 44100}) {
    const std::vector<float> samples = testing::ToFloat(Voice(fs, 0.6));
    const F0Track track = F0Contour(SignalFromSamples(samples), fs);
    // The comparison is exact: Analysis converts the samples itself, while F0Contour gets them
    // already converted, and both must end at the same doubles.
    EXPECT_EQ(track.f0, Analysis(samples, fs).F0()) << fs;
    ASSERT_EQ(track.temporal_positions.size(), track.f0.size());
    // Multiplying before dividing rounds only once, in the division; i * 0.005 could differ in the
    // last bit and fail the exact comparison. Frame 3, for example, is at 15.0 / 1000.0 s.
    for (std::size_t i = 0; i < track.temporal_positions.size(); ++i)
      ASSERT_EQ(track.temporal_positions[i], static_cast<double>(i) * 5.0 / 1000.0);
  }
}

TEST(F0ContourTest, SettingsReachTheEstimators) {
  const int fs = 22050;
  const std::vector<double> x = Voice(fs, 0.8);
  F0Settings settings;
  settings.dio.frame_period = 2.5;
  settings.dio.f0_floor = 60.0;
  settings.dio.f0_ceil = 500.0;
  settings.dio.channels_in_octave = 3.0;
  settings.dio.speed = 2;
  settings.dio.allowed_range = 0.2;
  // Positional initialisation follows the member order of DioOption: floor, ceiling, channels,
  // frame period, speed, allowed range. That is not the order of the assignments above.
  const DioOption option{60.0, 500.0, 3.0, 2.5, 2, 0.2};
  // Without refinement the raw Dio contour is compared, so a mismatch seen only with it points to
  // the StoneMask step.
  for (const bool refine : {true, false}) {
    settings.refine = refine;
    const F0Track expected = DioThenStoneMask(x, fs, option, refine);
    const F0Track track = F0Contour(x, fs, settings);
    EXPECT_EQ(track.temporal_positions, expected.temporal_positions);
    EXPECT_EQ(track.f0, expected.f0) << "refine " << refine;
  }
}

TEST(F0ContourTest, SamplesAreConvertedAsTheAnalysisConvertsThem) {
  const std::vector<std::int16_t> shorts = {-32768, 32767, 0, 16384};
  // 16-bit samples are divided by 32768, so 32767 gives 0.999969482421875 and only the negative
  // end reaches full scale.
  EXPECT_EQ(SignalFromSamples(shorts), (std::vector<double>{-1.0, 0.999969482421875, 0.0, 0.5}));
  const std::vector<float> floats = {2.5f, -0.125f};
  // Floats are widened without scaling or clipping: 2.5 stays 2.5.
  EXPECT_EQ(SignalFromSamples(floats), (std::vector<double>{2.5, -0.125}));
  EXPECT_TRUE(SignalFromSamples(std::vector<float>{}).empty());
}

TEST(F0ContourTest, RefusesWhatDioRefuses) {
  const std::vector<double> x(1600, 0.0);
  EXPECT_THROW(F0Contour(x, 0), std::invalid_argument);
  F0Settings settings;
  settings.dio.f0_floor = 900.0;  // above the ceiling
  EXPECT_THROW(F0Contour(x, 16000, settings), std::invalid_argument);
  // Starting again from the defaults leaves one bad field to cause each refusal.
  settings = F0Settings{};
  settings.dio.frame_period = 0.0;
  EXPECT_THROW(F0Contour(x, 16000, settings), std::invalid_argument);
  // NaN compares false with everything, so a test for values outside the range would not catch it
  // by itself.
  for (const double allowed_range : {0.0, -1.0, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
    settings = F0Settings{};
    settings.dio.allowed_range = allowed_range;
    EXPECT_THROW(F0Contour(x, 16000, settings), std::invalid_argument) << allowed_range;
  }
  settings = F0Settings{};
  // The upper bound is inclusive.
  settings.dio.allowed_range = 1.0;
  EXPECT_NO_THROW(F0Contour(x, 16000, settings));
  // 1e11 frames: more than an int holds, refused before anything of that size is allocated.
  settings.dio.frame_period = 1e-9;
  // The 1600 samples last 100 ms at 16 kHz, and 100 / 1e-9 gives the 1e11 frames.
  EXPECT_THROW(F0Contour(x, 16000, settings), std::length_error);
  // An empty signal has one unvoiced frame at 0 s.
  const F0Track empty = F0Contour(std::vector<double>{}, 16000);
  EXPECT_EQ(empty.f0, std::vector<double>{0.0});
  EXPECT_EQ(empty.temporal_positions, std::vector<double>{0.0});
}

}  // namespace
}  // namespace Korvel
