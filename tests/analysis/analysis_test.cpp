/*
 * Follows an Analysis object through its life: samples are converted and validated on
 * construction, F0() fills the internal record, and Dispose() or a move takes the memory away. The
 * tests read that record through AnalysisAccess, so order matters: it has no contour before F0()
 * and is null after Dispose(). Contours are compared exactly, since equal input must give equal
 * bits. The static statistics and the row tables are tested on their own, with small hand-computed
 * values.
 */
#include <gtest/gtest.h>
#include <korvel/analysis.h>
#include <korvel/dio.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "analysis/analysis_internal.h"
#include "support/synthetic_signals.h"

namespace Korvel {
namespace {

// With the defaults this is 8000 samples and 101 frames. The type cannot be copied; the object is
// built directly in the caller's variable.
Analysis ToneAnalysis(int fs = 16000, double seconds = 0.5) {
  return Analysis(testing::ToFloat(testing::HarmonicSignal(fs, seconds, [](double) { return 200.0; })), fs);
}

TEST(AnalysisTest, ConvertsSamples) {
  const std::vector<std::int16_t> s = {-32768, 32767, 0, 16384};
  Analysis a(s, 16000);
  const double* x = AnalysisAccess::samples(a);
  ASSERT_EQ(AnalysisAccess::samples_length(a), 4);
  EXPECT_EQ(x[0], -1.0);
  // 16-bit samples are divided by 32768, so 32767 becomes 0.999969482421875. The divisor is a
  // power of two, which makes the results exact and EXPECT_EQ valid.
  EXPECT_EQ(x[1], 0.999969482421875);
  EXPECT_EQ(x[2], 0.0);
  EXPECT_EQ(x[3], 0.5);

  // Floats are widened without scaling or clipping, so 2.5 stays 2.5.
  const std::vector<float> f = {2.5f, -0.125f};
  Analysis b(f, 8000);
  EXPECT_EQ(AnalysisAccess::samples(b)[0], 2.5);
  EXPECT_EQ(AnalysisAccess::samples(b)[1], -0.125);
}

TEST(AnalysisTest, NewRecordIsEmpty) {
  Analysis a(std::vector<float>(100, 0.0f), 22050);
  const Params* p = AnalysisAccess::params(a);
  EXPECT_EQ(p->fs, 22050);
  EXPECT_EQ(p->f0_length, 0);
  EXPECT_TRUE(p->f0.empty());
  EXPECT_TRUE(p->temporal_positions.empty());
  EXPECT_TRUE(p->spectrogram.empty());
  EXPECT_TRUE(p->aperiodicity.empty());
}

TEST(AnalysisTest, ContourLengthFollowsTheFrameRule) {
  struct Case {
    int fs;
    int samples;
    std::size_t frames;
  };
  // The count is the duration in 5 ms steps, rounded down, plus one for the frame at 0 s. One
  // sample short of a second gives 199.99 steps and so 200 frames; 1000 samples at 44100 Hz last
  // 22.7 ms, which gives 4 + 1 = 5.
  for (const Case c : {Case{16000, 16000, 201}, Case{16000, 15999, 200}, Case{16000, 0, 1}, Case{44100, 1000, 5}}) {
    Analysis a(std::vector<std::int16_t>(static_cast<std::size_t>(c.samples), 0), c.fs);
    const std::vector<double> f0 = a.F0();
    EXPECT_EQ(f0.size(), c.frames) << c.samples << " samples at " << c.fs;
    for (double v : f0) EXPECT_EQ(v, 0.0);
  }
}

TEST(AnalysisTest, RecordHoldsTheFrameTimesAndTheRefinedContour) {
  Analysis a = ToneAnalysis();
  const std::vector<double> f0 = a.F0();
  const Params* p = AnalysisAccess::params(a);
  ASSERT_EQ(p->f0_length, static_cast<int>(f0.size()));
  for (int i = 0; i < p->f0_length; ++i) {
    EXPECT_EQ(p->f0[i], f0[i]);
    // Written as a product and then a division; i * 0.005 could differ in the last bit and fail
    // the exact comparison.
    EXPECT_EQ(p->temporal_positions[i], i * 5.0 / 1000.0);
  }
}

TEST(AnalysisTest, RepeatedCallsAreBitIdentical) {
  Analysis a = ToneAnalysis();
  const std::vector<double> first = a.F0();
  // The second call starts with a filled record, which must not influence the result.
  const std::vector<double> second = a.F0();
  EXPECT_EQ(first, second);
}

TEST(AnalysisTest, ShortSignalsAreUnvoiced) {
  // 34 ms of a clear tone: 7 frames, too short for the repair.
  Analysis a(testing::ToFloat(testing::HarmonicSignal(16000, 0.034, [](double) { return 200.0; })), 16000);
  const std::vector<double> f0 = a.F0();
  // 34 / 5 = 6.8, rounded down to 6, plus the frame at 0 s.
  ASSERT_EQ(f0.size(), 7u);
  for (double v : f0) EXPECT_EQ(v, 0.0);
}

TEST(AnalysisLifetimeTest, DisposedObjectsRefuseUse) {
  Analysis a = ToneAnalysis();
  a.F0();
  a.Dispose();
  EXPECT_THROW(a.F0(), DisposedError);
  EXPECT_THROW(a.F0(), std::logic_error);  // what callers that predate DisposedError catch
  a.Dispose();                             // does nothing
  EXPECT_EQ(AnalysisAccess::params(a), nullptr);
}

TEST(AnalysisLifetimeTest, MovedFromObjectsAreLikeDisposedOnes) {
  // The object owns its memory alone, so copying is ruled out and a move has to hand the memory
  // over without throwing.
  static_assert(!std::is_copy_constructible_v<Analysis> && !std::is_copy_assignable_v<Analysis>);
  static_assert(std::is_nothrow_move_constructible_v<Analysis> && std::is_nothrow_move_assignable_v<Analysis>);
  Analysis a = ToneAnalysis();
  const std::vector<double> expected = a.F0();

  Analysis b(std::move(a));
  EXPECT_THROW(a.F0(), std::logic_error);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.F0(), expected);

  // A different rate, so anything of c's old state that survived the assignment would change the
  // contour.
  Analysis c = ToneAnalysis(8000);
  c.F0();
  c = std::move(b);                        // releases c's own memory first
  EXPECT_THROW(b.F0(), std::logic_error);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.F0(), expected);

  // The reference makes the next line a self-assignment, which must not release the memory it is
  // about to take.
  Analysis& same = c;
  c = std::move(same);
  EXPECT_EQ(c.F0(), expected);

  b = ToneAnalysis();  // a moved-from object can be assigned to again
  EXPECT_EQ(b.F0(), expected);
  // Assigning to a disposed object must work too, with nothing left to release.
  c.Dispose();
  c = std::move(b);
  EXPECT_EQ(c.F0(), expected);
}

TEST(AnalysisValidationTest, RejectsNonPositiveRates) {
  const std::vector<std::int16_t> s(100, 0);
  for (const int fs : {0, -1, INT_MIN}) {
    EXPECT_THROW(Analysis(s, fs), std::invalid_argument) << fs;
    EXPECT_THROW(Analysis(std::vector<float>(10, 0.0f), fs), std::invalid_argument) << fs;
  }
}

TEST(AnalysisValidationTest, NamesTheFirstNonFiniteSample) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    std::vector<float> f(100, 0.25f);
    f[37] = bad;
    f[60] = bad;
    try {
      Analysis a(f, 16000);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const std::invalid_argument& e) {
      // The index counts from 0. The space after 37 keeps "sample 370" from matching, and the
      // second bad sample at 60 shows that the first one is named.
      EXPECT_NE(std::string(e.what()).find("sample 37 "), std::string::npos) << e.what();
    }
  }
}

TEST(AnalysisValidationTest, LengthLimits) {
  using analysis_internal::CheckSignalShape;
  // The transform holds the signal, its trailing sample and the 320-sample filter margin at 16 kHz.
  EXPECT_NO_THROW(CheckSignalShape((1u << 30) - 322, 16000));
  // One sample fewer sums to (2^30 - 322) + 1 + 320 = 2^30 - 1 and passes; this length reaches
  // 2^30 and is refused. Only the shape is checked, so no such signal has to be allocated.
  EXPECT_THROW(CheckSignalShape((1u << 30) - 321, 16000), std::length_error);
  EXPECT_THROW(CheckSignalShape(static_cast<std::size_t>(INT_MAX), 16000), std::length_error);
  // Does not fit an int, so the length has to be checked before it is narrowed.
  EXPECT_THROW(CheckSignalShape(static_cast<std::size_t>(INT_MAX) + 1, 16000), std::length_error);
  // At 1 Hz the frame count overflows first.
  EXPECT_THROW(CheckSignalShape(20000000, 1), std::length_error);
  // 10^7 seconds make 2 * 10^9 + 1 frames, just within an int; twice that length makes about 4 *
  // 10^9.
  EXPECT_NO_THROW(CheckSignalShape(10000000, 1));
}

TEST(AnalysisStatisticsTest, Mean) {
  struct Case {
    std::vector<double> data;
    double mean;
  };
  const Case cases[] = {
      {{0, 100, 0, 200}, 150.0}, {{0, 0}, 0.0}, {{}, 0.0}, {{-0.0, 5.0}, 5.0}, {{1e-300, 0}, 1e-300},
  };
  // Zeros, including -0.0, count as unvoiced and are skipped: {0, 100, 0, 200} gives 300 / 2 =
  // 150. With nothing left the mean is 0, not 0 / 0. There is no threshold, so 1e-300 still
  // counts.
  for (const Case& c : cases) EXPECT_EQ(Analysis::Mean(c.data), c.mean);
  // NaN is not equal to 0, so it is kept and carries through to the result.
  EXPECT_TRUE(std::isnan(Analysis::Mean(std::vector<double>{100, std::nan("")})));
}

TEST(AnalysisStatisticsTest, Skewness) {
  struct Case {
    std::vector<double> data;
    double mean;
    double skewness;
  };
  const Case cases[] = {
      {{0, 100, 200, 300}, 200.0, 0.0},                   // symmetric
      {{100, 100, 0}, 100.0, 0.0},                        // no spread: the third moment, 0
      {{1, 2, 6}, 3.0, 6.0 / std::pow(14.0 / 3.0, 1.5)},  // about 0.595170
      {{}, 1.0, 0.0},
      {{0, 0}, 1.0, 0.0},
  };
  // Zeros are skipped here as well. For {1, 2, 6} about 3 the deviations are -2, -1 and 3, so m2 =
  // 14/3 and m3 = 18/3 = 6. When m2 is 0 there is no division.
  for (const Case& c : cases) EXPECT_NEAR(Analysis::Skewness(c.data, c.mean), c.skewness, 1e-15);
  EXPECT_NEAR(Analysis::Skewness(std::vector<double>{1, 2, 6}, 3.0), 0.595170, 1e-6);
  // The mean is used as given: about 1, the deviations are 0, 1, 5 (m2 = 26/3, m3 = 42).
  EXPECT_NEAR(Analysis::Skewness(std::vector<double>{1, 2, 6}, 1.0), 42.0 / std::pow(26.0 / 3.0, 1.5), 1e-12);
}

TEST(AnalysisRowTableTest, AllocatesZeroedRows) {
  RowTable table(3, 5);
  ASSERT_EQ(table.row_count(), 3);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 5; ++j) EXPECT_EQ(table[i][j], 0.0);
    if (i > 0) {
      // Rows lie one after another in memory, each starting 5 doubles after the one before.
      EXPECT_EQ(table[i] - table[i - 1], 5);
    }
  }
  EXPECT_TRUE(RowTable().empty());
}

TEST(AnalysisRowTableTest, TablesStayWhileTheFrameCountStays) {
  // LeakSanitizer flags this test if the release misses a table.
  Analysis a = ToneAnalysis();
  a.F0();
  Params* p = AnalysisAccess::params(a);
  // Planted by hand, since the test needs tables of the right row count and not their contents.
  p->spectrogram = RowTable(p->f0_length, 257);
  p->aperiodicity = RowTable(p->f0_length, 257);
  a.F0();  // the frame count is unchanged, so the tables stay
  EXPECT_FALSE(p->spectrogram.empty());
  // Going from 5 to 10 ms cuts the 101 frames to 51.
  AnalysisAccess::F0EstimationDIO(a, 10.0);  // another grid: the tables would be mis-sized
  EXPECT_TRUE(p->spectrogram.empty());
  EXPECT_TRUE(p->aperiodicity.empty());
  a.Dispose();
}

}  // namespace
}  // namespace Korvel
