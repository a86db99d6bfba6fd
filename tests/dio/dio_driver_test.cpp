#include "dio/dio_driver.h"

#include <gtest/gtest.h>
#include <korvel/dio.h>
// The cost test caps a child's address space where there are child processes and rlimits (Linux).
#if GTEST_HAS_DEATH_TEST && defined(__linux__)
#define KORVEL_CAP_ADDRESS_SPACE 1
#include <sys/resource.h>
#endif

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/primitives.h"
#include "dio/dio_internal.h"
#include "support/synthetic_signals.h"

namespace Korvel::dio_internal {
namespace {

#ifdef KORVEL_CAP_ADDRESS_SPACE
// Sanitizers reserve address space of their own: no cap for them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The process's virtual size (VmSize), in bytes.
std::size_t AddressSpaceInUse() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  std::size_t kib = 0;
  char line[256];
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
  }
  if (status != nullptr) std::fclose(status);
  return kib << 10;
}
#endif

DioOption Defaults() {
  DioOption option{};
  InitializeDioOption(&option);
  return option;
}

struct Contour {
  std::vector<double> times;
  std::vector<double> f0;
};

Contour RunDio(const std::vector<double>& x, int fs, const DioOption& option) {
  const int frames = GetSamplesForDIO(fs, static_cast<int>(x.size()), option.frame_period);
  Contour c{std::vector<double>(frames, -1.0), std::vector<double>(frames, -1.0)};
  Dio(x.data(), static_cast<int>(x.size()), fs, &option, c.times.data(), c.f0.data());
  return c;
}

TEST(DioOptionTest, InitializeSetsEveryDefault) {
  DioOption option;
  option.f0_floor = option.f0_ceil = option.channels_in_octave = option.frame_period = option.allowed_range = -7.0;
  option.speed = -7;
  InitializeDioOption(&option);
  EXPECT_EQ(option.f0_floor, 71.0);
  EXPECT_EQ(option.f0_ceil, 800.0);
  EXPECT_EQ(option.channels_in_octave, 2.0);
  EXPECT_EQ(option.frame_period, 5.0);
  EXPECT_EQ(option.speed, 1);
  EXPECT_EQ(option.allowed_range, 0.1);
  // The constant the pipeline's settings start from.
  const DioOption& d = kDefaultDioOption;
  EXPECT_TRUE(option.f0_floor == d.f0_floor && option.f0_ceil == d.f0_ceil &&
              option.channels_in_octave == d.channels_in_octave && option.frame_period == d.frame_period &&
              option.speed == d.speed && option.allowed_range == d.allowed_range);
}

TEST(DioSizesTest, DefaultBandList) {
  const DioSizes sizes = DeriveDioSizes(16000, 16000, 5.0, 71.0, 800.0, 2.0, 1, 0.1);
  ASSERT_EQ(sizes.number_of_bands, 7);
  const std::vector<double> expected = {100.40916292848975, 142.0, 200.8183258569795, 284.0,
                                        401.636651713959,   568.0, 803.273303427918};
  const std::vector<double> bands = BoundaryF0List(71.0, 2.0, sizes.number_of_bands);
  ASSERT_EQ(bands.size(), expected.size());
  for (std::size_t i = 0; i < bands.size(); ++i) EXPECT_DOUBLE_EQ(bands[i], expected[i]) << "band " << i;
}

struct SizeCase {
  int x_length;
  int fs;
  int speed;
  int decimation_ratio;
  int y_length;
  double actual_fs;
  int fft_size;
  int f0_length;
};

TEST(DioSizesTest, DerivedSizes) {
  const SizeCase cases[] = {
      {16000, 16000, 1, 1, 16001, 16000.0, 16384, 201},  // 16001 + 320 -> 16384
      {16001, 16000, 2, 2, 8001, 8000.0, 8192, 201},     // odd length, half rate
      {16000, 16000, 0, 1, 16001, 16000.0, 16384, 201},  // speed below 1 acts as 1
      {16000, 16000, -3, 1, 16001, 16000.0, 16384, 201},
      {48000, 48000, 20, 12, 4001, 4000.0, 4096, 201},  // speed above 12 acts as 12
      {9, 16000, 4, 1, 10, 16000.0, 512, 1},            // too short to decimate: analysed at the input rate
      {0, 16000, 1, 1, 1, 16000.0, 512, 1},
  };
  for (const SizeCase& c : cases) {
    const DioSizes s = DeriveDioSizes(c.x_length, c.fs, 5.0, 71.0, 800.0, 2.0, c.speed, 0.1);
    SCOPED_TRACE("x_length " + std::to_string(c.x_length) + " speed " + std::to_string(c.speed));
    EXPECT_EQ(s.decimation_ratio, c.decimation_ratio);
    EXPECT_EQ(s.y_length, c.y_length);
    EXPECT_EQ(s.actual_fs, c.actual_fs);
    EXPECT_EQ(s.fft_size, c.fft_size);
    EXPECT_EQ(s.f0_length, c.f0_length);
  }
}

TEST(GetSamplesForDIOTest, FrameCounts) {
  EXPECT_EQ(GetSamplesForDIO(16000, 16000, 5.0), 201);
  EXPECT_EQ(GetSamplesForDIO(16000, 15999, 5.0), 200);
  EXPECT_EQ(GetSamplesForDIO(16000, 0, 5.0), 1);
  EXPECT_EQ(GetSamplesForDIO(44100, 44100, 1.0), 1001);
}

TEST(GetSamplesForDIOTest, RejectsArgumentsOutsideTheContract) {
  EXPECT_THROW(GetSamplesForDIO(0, 100, 5.0), std::invalid_argument);
  EXPECT_THROW(GetSamplesForDIO(16000, -1, 5.0), std::invalid_argument);
  EXPECT_THROW(GetSamplesForDIO(16000, 100, 0.0), std::invalid_argument);
  EXPECT_THROW(GetSamplesForDIO(16000, 100, std::nan("")), std::invalid_argument);
  EXPECT_THROW(GetSamplesForDIO(1, INT_MAX, 5.0), std::length_error);
}

struct InvalidCase {
  const char* what;
  int fs;
  int x_length;
  DioOption option;
  const char* message;
};

TEST(DioValidationTest, NamesTheViolatedRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const InvalidCase cases[] = {
      {"fs 0", 0, 100, Defaults(), "fs must be positive"},
      {"fs negative", -16000, 100, Defaults(), "fs must be positive"},
      {"negative length", 16000, -1, Defaults(), "x_length must not be negative"},
      {"frame_period 0", 16000, 100, {71.0, 800.0, 2.0, 0.0, 1, 0.1}, "frame_period must be finite and positive"},
      {"frame_period NaN", 16000, 100, {71.0, 800.0, 2.0, nan, 1, 0.1}, "frame_period must be finite and positive"},
      {"f0_floor 0", 16000, 100, {0.0, 800.0, 2.0, 5.0, 1, 0.1}, "f0_floor must be in (0, f0_ceil]"},
      {"f0_floor above ceil", 16000, 100, {900.0, 800.0, 2.0, 5.0, 1, 0.1}, "f0_floor must be in (0, f0_ceil]"},
      {"f0_floor NaN", 16000, 100, {nan, 800.0, 2.0, 5.0, 1, 0.1}, "f0_floor must be in (0, f0_ceil]"},
      {"f0_ceil infinite", 16000, 100, {71.0, inf, 2.0, 5.0, 1, 0.1}, "f0_ceil must be finite"},
      {"channels 0", 16000, 100, {71.0, 800.0, 0.0, 5.0, 1, 0.1}, "channels_in_octave must be finite and positive"},
      {"channels infinite", 16000, 100, {71.0, 800.0, inf, 5.0, 1, 0.1}, "channels_in_octave must be finite"},
      {"too many bands", 16000, 100, {71.0, 800.0, 1e300, 5.0, 1, 0.1}, "channels_in_octave * log2"},
      // The tool's range: 0, a negative value or NaN would leave every frame unvoiced, above 1 the
      // jump test would accept any candidate.
      {"allowed_range NaN", 16000, 100, {71.0, 800.0, 2.0, 5.0, 1, nan}, "allowed_range must be in (0, 1], got nan"},
      {"allowed_range 0", 16000, 100, {71.0, 800.0, 2.0, 5.0, 1, 0.0}, "allowed_range must be in (0, 1], got 0"},
      {"allowed_range -1", 16000, 100, {71.0, 800.0, 2.0, 5.0, 1, -1.0}, "allowed_range must be in (0, 1], got -1"},
      {"allowed_range above 1", 16000, 100, {71.0, 800.0, 2.0, 5.0, 1, 1.5}, "allowed_range must be in (0, 1]"},
      {"allowed_range infinite", 16000, 100, {71.0, 800.0, 2.0, 5.0, 1, inf}, "allowed_range must be in (0, 1]"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> x(100, 0.0), times(1000, -1.0), f0(1000, -1.0);
    try {
      Dio(x.data(), c.x_length, c.fs, &c.option, times.data(), f0.data());
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(f0[0], -1.0) << "output written before the check";
  }
}

TEST(DioValidationTest, RejectsNullPointers) {
  const DioOption option = Defaults();
  std::vector<double> x(100, 0.0), times(3), f0(3);
  EXPECT_THROW(Dio(x.data(), 100, 16000, nullptr, times.data(), f0.data()), std::invalid_argument);
  EXPECT_THROW(Dio(nullptr, 100, 16000, &option, times.data(), f0.data()), std::invalid_argument);
  EXPECT_THROW(Dio(x.data(), 100, 16000, &option, nullptr, f0.data()), std::invalid_argument);
  EXPECT_THROW(Dio(x.data(), 100, 16000, &option, times.data(), nullptr), std::invalid_argument);
  EXPECT_THROW(InitializeDioOption(nullptr), std::invalid_argument);
}

TEST(DioValidationTest, SignalsTooLongForTheSettingsAreLengthErrors) {
  // Checked from the sizes alone, before any allocation.
  EXPECT_THROW(DeriveDioSizes(INT_MAX, 16000, 5.0, 71.0, 800.0, 2.0, 1, 0.1), std::length_error);
  // 2^30 - 322 samples plus the 320-sample filter margin and the trailing sample just fit.
  EXPECT_NO_THROW(DeriveDioSizes((1 << 30) - 322, 16000, 5.0, 71.0, 800.0, 2.0, 1, 0.1));
  EXPECT_THROW(DeriveDioSizes((1 << 30) - 321, 16000, 5.0, 71.0, 800.0, 2.0, 1, 0.1), std::length_error);
  // Decimation shortens the transform, so the same signal fits.
  EXPECT_NO_THROW(DeriveDioSizes((1 << 30) - 321, 16000, 5.0, 71.0, 800.0, 2.0, 2, 0.1));
  // A very low floor needs very long band filters.
  EXPECT_THROW(DeriveDioSizes(16000, 16000, 5.0, 1e-5, 800.0, 2.0, 1, 0.1), std::length_error);
  // More frames than an int holds.
  EXPECT_THROW(DeriveDioSizes(1 << 29, 1, 5.0, 71.0, 800.0, 2.0, 1, 0.1), std::length_error);
}

// Beyond the transform limit a stream reads the periodic signal with the period the transform size
// rule continues to (2^31, 2^32, ...); up to the limit the continued rule is the rule itself.
TEST(DioSizesTest, ThePeriodBeyondTheTransformLimitContinuesTheTransformSizeRule) {
  std::vector<int> inputs = {1, 2, 3, 320, 16321, 1000001, kMaxSuitableFFTInput - 1, kMaxSuitableFFTInput};
  for (int k = 1; k < 30; ++k) {
    for (const int d : {-1, 0, 1}) inputs.push_back((1 << k) + d);
  }
  for (const int input : inputs) EXPECT_EQ(ContinuedTransformSize(input), GetSuitableFFTSize(input)) << input;
  EXPECT_EQ(ContinuedTransformSize(kMaxSuitableFFTInput + 1.0), 1LL << 31);
  EXPECT_EQ(ContinuedTransformSize(3.0e9), 1LL << 32);

  // Ten hours at 48 kHz: refused by the whole-signal estimation, a period of 2^31 for a stream.
  const int ten_hours = 36000 * 48000;
  EXPECT_THROW(DeriveDioSizes(ten_hours, 48000, 5.0, 71.0, 800.0, 2.0, 1, 0.1), std::length_error);
  const DioSizes s = DeriveDioSizes(ten_hours, 48000, 5.0, 71.0, 800.0, 2.0, 1, 0.1, true);
  EXPECT_EQ(s.fft_size, 1LL << 31);
  EXPECT_EQ(s.y_length, ten_hours + 1);
  EXPECT_EQ(s.f0_length, 7200001);
  EXPECT_EQ(DeriveDioSizes(INT_MAX - 1, 8000, 5.0, 71.0, 800.0, 2.0, 1, 0.1, true).fft_size, 1LL << 32);
  EXPECT_EQ(DeriveDioSizes(INT_MAX - 1, 8000, 5.0, 71.0, 800.0, 2.0, 1, 0.1, true).y_length, INT_MAX);
  // The analysed signal's length itself must fit an int.
  EXPECT_THROW(DeriveDioSizes(INT_MAX, 8000, 5.0, 71.0, 800.0, 2.0, 1, 0.1, true), std::length_error);
  EXPECT_EQ(DeriveDioSizes(INT_MAX, 48000, 5.0, 71.0, 800.0, 2.0, 3, 0.1, true).fft_size, 1LL << 30);
  // Within the limit the sizes are those of the whole-signal estimation.
  for (const int speed : {1, 2}) {
    for (const int length : {16000, (1 << 30) - 322, (1 << 30) - 321 - speed}) {
      if (speed == 1 && length > (1 << 30) - 322) continue;
      const DioSizes whole = DeriveDioSizes(length, 16000, 5.0, 71.0, 800.0, 2.0, speed, 0.1);
      const DioSizes stream = DeriveDioSizes(length, 16000, 5.0, 71.0, 800.0, 2.0, speed, 0.1, true);
      EXPECT_EQ(stream.fft_size, whole.fft_size) << length;
      EXPECT_EQ(stream.y_length, whole.y_length) << length;
    }
  }
}

TEST(DioTest, EmptySignalGivesOneUnvoicedFrameAtTimeZero) {
  for (const int speed : {1, 4}) {
    DioOption option = Defaults();
    option.speed = speed;
    double time = -1.0, f0 = -1.0;
    Dio(nullptr, 0, 16000, &option, &time, &f0);
    EXPECT_EQ(time, 0.0);
    EXPECT_EQ(f0, 0.0);
  }
}

TEST(DioTest, ContoursTooShortForTheRepairAreUnvoiced) {
  // 7 frames (30 ms at 16 kHz) is at most voice_range_minimum: the repair writes nothing.
  const std::vector<double> x = testing::HarmonicSignal(16000, 0.03, [](double) { return 200.0; });
  const Contour c = RunDio(x, 16000, Defaults());
  ASSERT_EQ(c.f0.size(), 7u);
  for (double v : c.f0) EXPECT_EQ(v, 0.0);
  EXPECT_DOUBLE_EQ(c.times.back(), 0.03);
}

TEST(DioTest, FewerThanTenSamplesAreNotDecimated) {
  const std::vector<double> x = {0.1, -0.2, 0.3, 0.0, 0.5, -0.1, 0.2, 0.4, -0.3};
  DioOption option = Defaults();
  option.frame_period = 0.05;  // enough frames for the repair to run
  const Contour undecimated = RunDio(x, 16000, option);
  option.speed = 2;
  const Contour decimated = RunDio(x, 16000, option);
  EXPECT_EQ(decimated.f0, undecimated.f0);
}

TEST(DioTest, NonFiniteSamplesGiveAnUnvoicedContour) {
  std::vector<double> x = testing::HarmonicSignal(16000, 0.5, [](double) { return 200.0; });
  x[100] = std::numeric_limits<double>::quiet_NaN();
  const Contour c = RunDio(x, 16000, Defaults());
  for (double v : c.f0) EXPECT_EQ(v, 0.0);
}

// Fraction of the frames in [first, last) voiced within `tolerance` (relative) of `true_f0`.
double ShareNear(const Contour& c, double true_f0, double tolerance, int first, int last) {
  int good = 0;
  for (int i = first; i < last; ++i) good += std::fabs(c.f0[i] - true_f0) <= tolerance * true_f0;
  return static_cast<double>(good) / (last - first);
}

TEST(DioTest, EverySpeedTracksASteadyTone) {
  const std::vector<double> x = testing::HarmonicSignal(16000, 1.0, [](double) { return 180.0; });
  for (int speed = 1; speed <= 12; ++speed) {
    DioOption option = Defaults();
    option.speed = speed;
    const Contour c = RunDio(x, 16000, option);
    ASSERT_EQ(c.f0.size(), 201u);
    EXPECT_DOUBLE_EQ(c.times[200], 1.0);
    // The raw contour, before refinement, within 2 % everywhere away from the edges.
    EXPECT_EQ(ShareNear(c, 180.0, 0.02, 20, 181), 1.0) << "speed " << speed;
  }
}

struct OptionCase {
  const char* what;
  DioOption option;
};

TEST(DioTest, EveryOptionWorks) {
  const std::vector<double> x = testing::HarmonicSignal(22050, 1.0, [](double) { return 230.0; });
  const OptionCase cases[] = {
      {"defaults", Defaults()},
      {"1 ms frames", {71.0, 800.0, 2.0, 1.0, 1, 0.1}},
      {"10 ms frames", {71.0, 800.0, 2.0, 10.0, 1, 0.1}},
      {"floor 40, ceil 500", {40.0, 500.0, 2.0, 5.0, 1, 0.1}},
      {"floor 150, ceil 300", {150.0, 300.0, 2.0, 5.0, 1, 0.1}},
      {"4 bands per octave", {71.0, 800.0, 4.0, 5.0, 1, 0.1}},
      {"1.5 bands per octave", {71.0, 800.0, 1.5, 5.0, 1, 0.1}},
      {"allowed range 0.2", {71.0, 800.0, 2.0, 5.0, 1, 0.2}},
      {"speed 3, 2 ms frames", {71.0, 800.0, 2.0, 2.0, 3, 0.1}},
  };
  for (const OptionCase& c : cases) {
    const Contour contour = RunDio(x, 22050, c.option);
    const int frames = static_cast<int>(contour.f0.size());
    const int margin = static_cast<int>(100.0 / c.option.frame_period);  // 100 ms
    EXPECT_EQ(ShareNear(contour, 230.0, 0.02, margin, frames - margin), 1.0) << c.what;
  }
}

TEST(DioTest, CeilingBoundsTheReportedF0) {
  // A 300 Hz tone with the ceiling at 250 Hz: no band may vouch for it, and no sub-harmonic fits.
  const std::vector<double> x = testing::HarmonicSignal(16000, 0.5, [](double) { return 300.0; });
  const Contour c = RunDio(x, 16000, {71.0, 250.0, 2.0, 5.0, 1, 0.1});
  for (double v : c.f0) EXPECT_LE(v, 250.0);
}

// 0 when Dio gives the short contour of x: every frame unvoiced at its time; 1 when memory ran out.
int ShortContourProblem(const std::vector<double>& x, int fs, const DioOption& option) {
  try {
    const Contour contour = RunDio(x, fs, option);
    for (const double v : contour.f0) {
      if (v != 0.0) return 2;
    }
    for (std::size_t i = 0; i < contour.times.size(); ++i) {
      if (contour.times[i] != static_cast<double>(i) * option.frame_period / 1000.0) return 3;
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

// A contour too short for the repair is unvoiced whatever the bands would say; at a high rate its
// band filters would still ask for transforms of millions of points, so it must be written without
// running the stages.
TEST(DioCostTest, ContoursTooShortToRepairCostTheirFramesOnly) {
  struct Case {
    int fs;
    int x_length;
    double frame_period;
  };
  // The last two have 7 frames, as many as the repair's margin with 5 ms frames and a 71 Hz floor.
  const Case cases[] = {
      {1'000'000'000, 0, 5.0}, {INT_MAX, 0, 5.0}, {INT_MAX, 60'000, 0.01}, {16000, 500, 5.0}, {48000, 1500, 5.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x_length << " samples at " << c.fs << " Hz");
    DioOption option = Defaults();
    option.frame_period = c.frame_period;
    std::vector<double> x(static_cast<std::size_t>(c.x_length));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3 * std::sin(0.05 * static_cast<double>(i));
#ifdef KORVEL_CAP_ADDRESS_SPACE
    // In a child process whose address space leaves 256 MiB beyond what it holds: the stages alone
    // would need gigabytes at the high rates.
    EXPECT_EXIT(
        {
          if (!kSanitized) {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = static_cast<rlim_t>(AddressSpaceInUse() + (std::size_t{256} << 20));
            setrlimit(RLIMIT_AS, &limit);
          }
          std::_Exit(ShortContourProblem(x, c.fs, option));
        },
        ::testing::ExitedWithCode(0), "");
#else
    // No child processes or rlimits here (WebAssembly, Windows): the contour only.
    EXPECT_EQ(ShortContourProblem(x, c.fs, option), 0);
#endif
  }
}

}  // namespace
}  // namespace Korvel::dio_internal
