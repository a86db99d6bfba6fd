#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "dio/dio_internal.h"

namespace Korvel::dio_internal {
namespace {

constexpr double kSentinel = 12345.0;

// Candidate rows for the repair: one row per band.
struct Candidates {
  explicit Candidates(std::vector<std::vector<double>> r) : rows(std::move(r)) {
    for (const auto& row : rows) pointers.push_back(row.data());
  }
  std::vector<std::vector<double>> rows;
  std::vector<const double*> pointers;
  const double* const* get() const { return pointers.data(); }
  int count() const { return static_cast<int>(rows.size()); }
};

TEST(VoiceRangeMinimumTest, Values) {
  EXPECT_EQ(VoiceRangeMinimum(5.0, 71.0), 7);  // 2.8169 + 0.5 -> 3
  EXPECT_EQ(VoiceRangeMinimum(1.0, 71.0), 29);
  EXPECT_EQ(VoiceRangeMinimum(5.0, 40.0), 11);
  EXPECT_EQ(VoiceRangeMinimum(1e-300, 1e-300), INT_MAX);  // saturated, never an overflow
}

TEST(GetBestF0ContourTest, LowestScoreWinsAndTiesKeepTheLowerBand) {
  const Candidates candidates({{100, 100, 100, 100}, {200, 200, 200, 200}, {300, 300, 300, 300}});
  const double nan = std::nan("");
  const Candidates scores({{1.0, 1.0, 1.0, nan}, {1.0, 0.5, 2.0, 0.1}, {1.0, 0.5, nan, 0.01}});
  std::vector<double> best(4);
  GetBestF0Contour(4, candidates.get(), scores.get(), 3, best.data());
  // All equal -> band 0; 0.5 ties 0.5 -> band 1; a NaN score never replaces; a NaN start is never beaten.
  EXPECT_EQ(best, (std::vector<double>{100, 200, 100, 100}));
}

TEST(FixF0ContourTest, ShortContoursAreNotWritten) {
  const Candidates candidates({std::vector<double>(7, 150.0)});
  const std::vector<double> best(7, 150.0);
  std::vector<double> fixed(7, kSentinel);
  FixF0Contour(5.0, 1, candidates.get(), best.data(), 7, 71.0, 0.1, fixed.data());
  for (double v : fixed) EXPECT_EQ(v, kSentinel);
}

TEST(FixF0ContourTest, RepairedContourStartsUnvoicedAndSpansTheRun) {
  // A steady 150 Hz run from frame 10 to 39 of 50, with candidates everywhere: step 1 drops frame 10,
  // step 2 trims 3 frames at each end (14 .. 36), and the extensions regrow it over the whole
  // contour except frame 0.
  const int n = 50;
  std::vector<double> best(n, 0.0);
  for (int i = 10; i < 40; ++i) best[i] = 150.0;
  const Candidates candidates({std::vector<double>(n, 150.0)});
  std::vector<double> fixed(n, kSentinel);
  FixF0Contour(5.0, 1, candidates.get(), best.data(), n, 71.0, 0.1, fixed.data());
  EXPECT_EQ(fixed[0], 0.0);
  for (int i = 1; i < n; ++i) EXPECT_EQ(fixed[i], 150.0) << i;

  // With candidates only inside the run, the extensions stop at its ends.
  std::vector<double> sparse(n, 0.0);
  for (int i = 10; i < 40; ++i) sparse[i] = 150.0;
  const Candidates run_only({sparse});
  FixF0Contour(5.0, 1, run_only.get(), best.data(), n, 71.0, 0.1, fixed.data());
  for (int i = 0; i < n; ++i) EXPECT_EQ(fixed[i], i >= 10 && i < 40 ? 150.0 : 0.0) << i;
}

TEST(FixF0ContourTest, NoVoicedFrameAfterStep2GivesZeros) {
  const int n = 30;
  std::vector<double> best(n, 0.0);
  for (int i = 10; i < 16; ++i) best[i] = 200.0;  // 6 frames, 5 after step 1: removed by step 2
  const Candidates candidates({std::vector<double>(n, 200.0)});
  std::vector<double> fixed(n, kSentinel);
  FixF0Contour(5.0, 1, candidates.get(), best.data(), n, 71.0, 0.1, fixed.data());
  for (double v : fixed) EXPECT_EQ(v, 0.0);
}

TEST(FixStep1Test, EdgesAndJumps) {
  const int n = 30;
  const int m = 7;
  std::vector<double> best(n, 100.0);
  for (int i = 15; i < n; ++i) best[i] = 110.0;  // a 10 % rise survives (10 / 110 < 0.1)
  std::vector<double> step1(n, kSentinel);
  FixStep1(best.data(), n, m, 0.1, step1.data());
  for (int i = 0; i <= m; ++i) EXPECT_EQ(step1[i], 0.0) << i;  // margin, and frame m starts a run
  for (int i = m + 1; i < 15; ++i) EXPECT_EQ(step1[i], 100.0) << i;
  for (int i = 15; i < n - m; ++i) EXPECT_EQ(step1[i], 110.0) << i;
  for (int i = n - m; i < n; ++i) EXPECT_EQ(step1[i], 0.0) << i;

  for (int i = 15; i < n; ++i) best[i] = 90.0;  // a 10 % fall is judged against 90: cleared
  FixStep1(best.data(), n, m, 0.1, step1.data());
  EXPECT_EQ(step1[14], 100.0);
  EXPECT_EQ(step1[15], 0.0);
  EXPECT_EQ(step1[16], 90.0);  // the test reads the base contour, not the cleared frame
}

TEST(FixStep2Test, ShortRunsVanishLongRunsLoseTheirEnds) {
  struct Case {
    int run;
    int kept;
  };
  for (const Case c : {Case{6, 0}, Case{7, 1}, Case{10, 4}}) {
    const int n = 40;
    std::vector<double> step1(n, 0.0);
    for (int i = 10; i < 10 + c.run; ++i) step1[i] = 120.0;
    std::vector<double> step2(n, kSentinel);
    FixStep2(step1.data(), n, 7, step2.data());
    int kept = 0;
    for (int i = 0; i < n; ++i) {
      kept += step2[i] != 0.0;
      if (step2[i] != 0.0) {
        EXPECT_TRUE(i >= 13 && i < 10 + c.run - 3) << i;
      }
    }
    EXPECT_EQ(kept, c.kept) << "run of " << c.run;
  }
}

// Step 2 as first written: every frame scans its whole window.
std::vector<double> FixStep2ByScanning(const std::vector<double>& step1, int voice_range_minimum) {
  std::vector<double> step2 = step1;
  const int n = static_cast<int>(step1.size());
  const int c = (voice_range_minimum - 1) / 2;
  for (int i = c; i < n - c; ++i) {
    for (int j = i - c; j <= i + c; ++j) {
      if (step1[j] == 0.0) {
        step2[i] = 0.0;
        break;
      }
    }
  }
  return step2;
}

TEST(FixStep2Test, SlidingCountEqualsTheScanOfEveryWindow) {
  // Contours with unvoiced frames (also -0.0) scattered and in runs, windows from one frame to wider
  // than the contour.
  for (const int n : {0, 1, 2, 7, 8, 40, 301}) {
    for (const int vrm : {-3, 0, 1, 2, 3, 7, 8, 29, 301, 601}) {
      std::vector<double> step1(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        const int k = (i * 7919 + vrm * 31) % 23;
        step1[i] = k < 3 ? (k == 0 ? -0.0 : 0.0) : 100.0 + k;
      }
      for (int i = n / 3; i < n / 3 + n / 4; ++i) step1[i] = 150.0;  // a long voiced run
      std::vector<double> step2(static_cast<std::size_t>(n), kSentinel);
      FixStep2(step1.data(), n, vrm, step2.data());
      const std::vector<double> expected = FixStep2ByScanning(step1, vrm);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(std::signbit(step2[i]), std::signbit(expected[i])) << n << " " << vrm << " " << i;
        ASSERT_EQ(step2[i], expected[i]) << n << " " << vrm << " " << i;
      }
    }
  }
}

TEST(FixStep2Test, CostFollowsTheFrameCountNotTheWindow) {
  // Frame periods far below the sample period give windows of millions of frames (2e6 + 1 here, for
  // 4e6 frames): scanning every window would take about 4e12 steps; the sliding count takes 4e6.
  const int n = 4'000'000, vrm = 2'000'001;
  std::vector<double> step1(static_cast<std::size_t>(n), 200.0);
  step1[n - 1] = 0.0;
  std::vector<double> step2(static_cast<std::size_t>(n));
  FixStep2(step1.data(), n, vrm, step2.data());
  EXPECT_EQ(step2[999'999], 200.0);      // before every window that holds the last frame
  EXPECT_EQ(step2[1'000'000], 200.0);    // window 0 .. 2e6: all voiced
  EXPECT_EQ(step2[n - 1'000'001], 0.0);  // the first window that reaches the last frame
  EXPECT_EQ(step2[n - 1'000'002], 200.0);
}

TEST(GetNumberOfVoicedSectionsTest, StartsAndEnds) {
  const std::vector<double> f0 = {0, 0, 100, 100, 0, 0, 120, 0, 130, 130, 0};
  std::vector<int> positive(11), negative(11);
  int positive_count = -1, negative_count = -1;
  GetNumberOfVoicedSections(f0.data(), 11, positive.data(), negative.data(), &positive_count, &negative_count);
  ASSERT_EQ(positive_count, 3);
  ASSERT_EQ(negative_count, 3);
  EXPECT_EQ(std::vector<int>(positive.begin(), positive.begin() + 3), (std::vector<int>{2, 6, 8}));
  EXPECT_EQ(std::vector<int>(negative.begin(), negative.begin() + 3), (std::vector<int>{3, 6, 9}));
}

TEST(SelectBestF0Test, ContinuesTheTrend) {
  // Reference (3 * 100 - 90) / 2 = 105; the closest candidate is 115.
  const Candidates candidates({{0.0}, {115.0}, {130.0}});
  EXPECT_EQ(SelectBestF0(100.0, 90.0, candidates.get(), 3, 0, 0.05), 0.0);  // |1 - 115/105| = 0.095
  EXPECT_EQ(SelectBestF0(100.0, 90.0, candidates.get(), 3, 0, 0.1), 115.0);
  // Equal distances keep the lower band.
  const Candidates tie({{95.0}, {115.0}});
  EXPECT_EQ(SelectBestF0(100.0, 90.0, tie.get(), 2, 0, 0.1), 95.0);
}

TEST(FixStep3Test, ExtendsThroughAGapAndStopsAtTheFirstRejection) {
  // Sections 2..4 and 8..9 of the step-2 contour; the candidates continue 100 Hz up to frame 11,
  // then jump to 200 Hz.
  const int n = 14;
  const std::vector<double> step2 = {0, 0, 100, 100, 100, 0, 0, 0, 90, 90, 0, 0, 0, 0};
  std::vector<double> row(n, 100.0);
  row[12] = row[13] = 200.0;
  const Candidates candidates({row});
  const int negative_index[] = {4, 9};
  std::vector<double> step3(n, kSentinel);
  FixStep3(step2.data(), n, candidates.get(), 1, 0.1, negative_index, 2, step3.data());
  // The first walk fills the gap and rewrites frames 8 and 9; the second continues to frame 11 and
  // writes the 0 of the rejected frame 12.
  EXPECT_EQ(step3, (std::vector<double>{0, 0, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 0, 0}));
}

TEST(FixStep4Test, ExtendsBackwardButNeverWritesFrameZero) {
  const int n = 10;
  const std::vector<double> step3 = {0, 0, 0, 0, 100, 100, 100, 0, 0, 0};
  const Candidates candidates({std::vector<double>(n, 100.0)});
  const int positive_index[] = {4};
  std::vector<double> step4(n, kSentinel);
  FixStep4(step3.data(), n, candidates.get(), 1, 0.1, positive_index, 1, step4.data());
  EXPECT_EQ(step4, (std::vector<double>{0, 100, 100, 100, 100, 100, 100, 0, 0, 0}));
}

}  // namespace
}  // namespace Korvel::dio_internal
