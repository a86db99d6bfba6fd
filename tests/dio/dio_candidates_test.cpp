/*
 * Checks how a band's four series of interval estimates become one F0 candidate and a score per
 * frame, where a lower score wins. The tests climb in three steps: the decision for a single
 * frame, a band's contour sampled at given frame times, and the table of bands by frames computed
 * from a spectrum. Rejection shows up as candidate 0 with a prohibitive score. The tests share no
 * state; two small helpers build their inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common/fft.h"
#include "dio/dio_driver.h"
#include "dio/dio_internal.h"

namespace Korvel::dio_internal {
namespace {

struct SubResult {
  double candidate;
  double score;
};

// Wraps each value in a one-element array, so that the call sees four series of a single frame.
// The default limits match the 71 to 800 Hz used by the other tests here.
SubResult Sub(double a0, double a1, double a2, double a3, double boundary_f0, double f0_floor = 71.0,
              double f0_ceil = 800.0) {
  const double s0[] = {a0}, s1[] = {a1}, s2[] = {a2}, s3[] = {a3};
  const double* const set[] = {s0, s1, s2, s3};
  SubResult r{};
  GetF0CandidateContourSub(set, 1, f0_floor, f0_ceil, boundary_f0, &r.candidate, &r.score);
  return r;
}

TEST(GetF0CandidateContourSubTest, CandidateIsTheMeanAndScoreTheSpread) {
  const SubResult r = Sub(150, 152, 148, 150, 200.8183258569795);
  EXPECT_EQ(r.candidate, 150.0);
  // The deviations 0, 2, -2, 0 have squares summing to 8, and sqrt(8 / 3) = 1.63299. The divisor
  // is one less than the number of series; dividing by 4 would give 1.41421.
  EXPECT_DOUBLE_EQ(r.score, 1.632993161855452);
}

TEST(GetF0CandidateContourSubTest, RangeTest) {
  struct Case {
    double value;
    double boundary;
    bool accepted;
  };
  // Four equal values make the mean the value itself and the spread 0, so only the range test
  // decides. The last row isolates the ceiling: 800.1 is still below its boundary of 803.27.
  const Case cases[] = {
      {150.0, 200.8183258569795, true},
      {150.0, 284.0, true},
      {150.0, 142.0, false},             // above the boundary
      {150.0, 401.636651713959, false},  // below half of it
      {200.0, 200.0, true},              // exactly the boundary
      {100.0, 200.0, true},              // exactly half of it
      {71.0, 100.40916292848975, true},  // exactly the floor
      {800.0, 803.273303427918, true},   // exactly the ceiling
      {70.9, 100.40916292848975, false},
      {800.1, 803.273303427918, false},
  };
  for (const Case& c : cases) {
    const SubResult r = Sub(c.value, c.value, c.value, c.value, c.boundary);
    if (c.accepted) {
      EXPECT_EQ(r.candidate, c.value) << c.value << " in " << c.boundary;
      EXPECT_EQ(r.score, 0.0);
    } else {
      EXPECT_EQ(r.candidate, 0.0) << c.value << " in " << c.boundary;
      EXPECT_EQ(r.score, 100000.0);
    }
  }
  // A candidate that is not a number (one series NaN, or +inf and -inf together) is no candidate:
  // left through, it became a NaN F0 for signals whose huge samples overflow the filters.
  for (const SubResult r : {Sub(std::nan(""), 150, 150, 150, 200.0), Sub(INFINITY, -INFINITY, 150, 150, 200.0)}) {
    EXPECT_EQ(r.candidate, 0.0);
    EXPECT_EQ(r.score, 100000.0);
  }
}

ZeroCrossings RichSeries(int negatives, int positives, int peaks, int dips) {
  ZeroCrossings zc;
  auto fill = [](std::vector<double>& locations, std::vector<double>& intervals, int count) {
    for (int k = 0; k < count; ++k) {
      locations.push_back(0.01 * k);
      intervals.push_back(150.0);
    }
  };
  // The assignment inside the call sets the stored count and passes it on, so count and vector
  // lengths cannot differ.
  fill(zc.negative_interval_locations, zc.negative_intervals, zc.number_of_negatives = negatives);
  fill(zc.positive_interval_locations, zc.positive_intervals, zc.number_of_positives = positives);
  fill(zc.peak_interval_locations, zc.peak_intervals, zc.number_of_peaks = peaks);
  fill(zc.dip_interval_locations, zc.dip_intervals, zc.number_of_dips = dips);
  return zc;
}

TEST(GetF0CandidateContourTest, EverySeriesNeedsThreeEstimates) {
  // Three estimates lie at 0, 0.01 and 0.02 s, so 0.005 falls between two locations and 0.05 past
  // the last.
  const std::vector<double> times = {0.0, 0.005, 0.01, 0.05};
  {
    const ZeroCrossings zc = RichSeries(3, 3, 3, 3);
    std::vector<double> candidate(4), score(4);
    GetF0CandidateContour(&zc, 200.0, 71.0, 800.0, times.data(), 4, candidate.data(), score.data());
    for (int j = 0; j < 4; ++j) EXPECT_EQ(candidate[j], 150.0) << j;  // extrapolated beyond the last location
  }
  for (const ZeroCrossings& zc :
       {RichSeries(2, 50, 50, 50), RichSeries(50, 2, 50, 50), RichSeries(50, 50, 2, 50), RichSeries(50, 50, 50, 2)}) {
    // The -1 fill exposes any frame left unwritten on rejection.
    std::vector<double> candidate(4, -1.0), score(4, -1.0);
    GetF0CandidateContour(&zc, 200.0, 71.0, 800.0, times.data(), 4, candidate.data(), score.data());
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(candidate[j], 0.0);
      EXPECT_EQ(score[j], 100000.0);
    }
  }
}

TEST(GetF0CandidatesAndScoresTest, UnusableBandsStoreTheProhibitiveScore) {
  // A silent spectrum: no band has events, every frame of every band is candidate 0, score 1e17.
  const int fft_size = 1024;
  // make_unique value-initializes the array, so all 513 bins start at zero.
  auto spectrum = std::make_unique<fft_pair[]>(fft_size / 2 + 1);
  DioWorkspace workspace(fft_size);
  const std::vector<double> bands = BoundaryF0List(71.0, 2.0, 7);
  const std::vector<double> times = {0.0, 0.005, 0.01};
  RowTable candidates(7, 3), scores(7, 3);
  GetF0CandidatesAndScores(bands.data(), 7, 16000.0, 500, times.data(), 3, spectrum.get(), 71.0, 800.0,
                           candidates.rows(), scores.rows(), &workspace);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(candidates.rows()[i][j], 0.0);
      // Spelled as the division because the comparison is exact; GetF0CandidateContour alone
      // stores 100000.
      EXPECT_EQ(scores.rows()[i][j], 100000.0 / 1e-12);
    }
  }
}

}  // namespace
}  // namespace Korvel::dio_internal
