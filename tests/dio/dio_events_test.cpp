/*
 * Checks, on small signals with known answers, the steps that turn a waveform into F0 interval
 * series: finding zero crossings, collecting the four kinds of event, choosing filter lengths per
 * band, and filtering one band. The crossing tests pin exact values, since their fine edges fall
 * on halves or whole samples. The sine and filter tests use tones at 16000 Hz, where timing errors
 * show up as shifted locations or a nonzero lag. The filter test needs its forward transform
 * executed first, because the band filtering reads that spectrum and leaves its result in the
 * shared workspace.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common/fft.h"
#include "dio/dio_driver.h"
#include "dio/dio_internal.h"
#include "support/fft_plan_owner.h"
#include "support/synthetic_signals.h"

namespace Korvel::dio_internal {
namespace {

// Prefilled into output vectors so that stale contents would show if a call failed to resize or
// clear them.
constexpr double kSentinel = 12345.0;

TEST(ZeroCrossingEngineTest, AlternatingSamples) {
  const std::vector<double> s = {1, -1, 1, -1, 1};
  std::vector<double> locations(5, kSentinel), intervals(5, kSentinel);
  ASSERT_EQ(ZeroCrossingEngine(s.data(), 5, 1.0, &locations, &intervals), 1);
  // Edges 1 and 3, fine edges 1.5 and 3.5.
  EXPECT_EQ(intervals, std::vector<double>{0.5});
  // Positions count from 1: the midpoint of 1.5 and 3.5 is 2.5, and the interval is the rate over
  // their distance, 1.0 / 2 = 0.5. Comparing whole vectors also checks that the five sentinels are
  // gone.
  EXPECT_EQ(locations, std::vector<double>{2.5});
}

TEST(ZeroCrossingEngineTest, TooFewSamplesOrEvents) {
  // Fewer than two samples: the signal is not read at all.
  std::vector<double> locations(3, kSentinel), intervals(3, kSentinel);
  EXPECT_EQ(ZeroCrossingEngine(nullptr, 0, 16000.0, &locations, &intervals), 0);
  EXPECT_TRUE(locations.empty() && intervals.empty());
  const double one = 1.0;
  EXPECT_EQ(ZeroCrossingEngine(&one, 1, 16000.0, &locations, &intervals), 0);

  const std::vector<std::vector<double>> few_events = {
      {1, 2, 3, 2, 1},  // never changes sign
      {-1, -2, -1},     // never positive
      {1, -1, -1, -1},  // a single crossing
  };
  for (const std::vector<double>& s : few_events) {
    EXPECT_EQ(ZeroCrossingEngine(s.data(), static_cast<int>(s.size()), 1.0, &locations, &intervals), 0);
    EXPECT_TRUE(locations.empty() && intervals.empty());
  }
  // Exactly two events (reaching 0 counts: the samples after 0.5 -> 0 at indices 1 and 3).
  const std::vector<double> two = {0.5, 0, 0.5, 0, 0.5};
  // The fine edges land on the zeros themselves, positions 2 and 4, so the interval is again 1 /
  // 2.
  EXPECT_EQ(ZeroCrossingEngine(two.data(), 5, 1.0, &locations, &intervals), 1);
  EXPECT_EQ(intervals, std::vector<double>{0.5});
}

TEST(ZeroCrossingEngineTest, NaNNeverTakesPartInACrossing) {
  const double nan = std::nan("");
  // Only the falls from index 2 to 3 and from 4 to 5 count, giving fine edges 3.5 and 5.5 and
  // their midpoint 4.5.
  const std::vector<double> s = {1, nan, 1, -1, 1, -1, 1, nan};
  std::vector<double> locations, intervals;
  ASSERT_EQ(ZeroCrossingEngine(s.data(), 8, 1.0, &locations, &intervals), 1);
  EXPECT_EQ(intervals[0], 0.5);
  EXPECT_EQ(locations[0], 4.5);
}

TEST(GetFourZeroCrossingIntervalsTest, SineAt200HzGivesFourAlignedSeries) {
  const int L = 800;
  std::vector<double> x(L);
  for (int i = 0; i < L; ++i) x[i] = std::sin(2.0 * testing::kPi * 200.0 * i / 16000.0 + 0.3);
  ZeroCrossings zc;
  GetFourZeroCrossingIntervals(x.data(), L, 16000.0, &zc);

  struct Series {
    const char* name;
    int count;
    const std::vector<double>& locations;
    const std::vector<double>& intervals;
    double first_location_ms;
  };
  // The sine first falls through zero at (pi - 0.3) / (2 pi 200) = 2.2613 ms. Half a period to the
  // midpoint and one sample for counting from 1 give 4.8238 ms. Peaks and dips carry only half a
  // sample of offset, as they come from differences of neighbouring samples.
  const Series series[] = {
      {"negative", zc.number_of_negatives, zc.negative_interval_locations, zc.negative_intervals, 4.8238},
      {"positive", zc.number_of_positives, zc.positive_interval_locations, zc.positive_intervals, 7.3238},
      {"peak", zc.number_of_peaks, zc.peak_interval_locations, zc.peak_intervals, 3.5425},
      {"dip", zc.number_of_dips, zc.dip_interval_locations, zc.dip_intervals, 6.0425},
  };
  for (const Series& s : series) {
    SCOPED_TRACE(s.name);
    // Ten periods fit in 800 samples, so ten events of each kind leave nine intervals. The
    // assertion also guards the indexing below.
    ASSERT_EQ(s.count, 9);
    EXPECT_NEAR(s.locations[0] * 1000.0, s.first_location_ms, 5e-5);
    for (int k = 0; k < s.count; ++k) {
      EXPECT_NEAR(s.intervals[k], 200.0, 0.05) << k;
      if (k > 0) {
        EXPECT_NEAR(s.locations[k] - s.locations[k - 1], 0.005, 1e-6) << k;
      }
    }
  }
}

TEST(HalfAverageLengthTest, DefaultBandsAt16kHz) {
  const std::vector<double> bands = BoundaryF0List(71.0, 2.0, 7);
  // Half a period of the band's boundary frequency, rounded to the nearest sample: 16000 / 100.41
  // / 2 = 79.67 gives 80.
  const int expected[] = {80, 56, 40, 28, 20, 14, 10};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(HalfAverageLength(16000.0, bands[i]), expected[i]) << i;
}

TEST(GetFilteredSignalTest, BandSignalIsAlignedWithTheInput) {
  // A 150 Hz tone through the 200.8 Hz band: the band signal must be in phase with the input.
  const int y_length = 4000;
  const int fft_size = 8192;
  std::vector<double> x(fft_size, 0.0);
  for (int i = 0; i < y_length; ++i) x[i] = std::sin(2.0 * testing::kPi * 150.0 * i / 16000.0);
  auto spectrum = std::make_unique<fft_pair[]>(fft_size);
  {
    FftPlanOwner plan(fft_plan_dft_r2c_1d(fft_size, x.data(), spectrum.get(), 3));
    plan.execute();
  }
  DioWorkspace workspace(fft_size);
  // A previous band's leftovers must not leak into the next one.
  GetFilteredSignal(HalfAverageLength(16000.0, 100.40916292848975), spectrum.get(), y_length, &workspace);
  GetFilteredSignal(HalfAverageLength(16000.0, 200.8183258569795), spectrum.get(), y_length, &workspace);
  const double* band = workspace.backward->waveform;

  // Best lag by correlation over the middle of the signal.
  int best_lag = 99;
  // Correlations can be negative, so the start lies far below them. If every one were NaN, no
  // comparison would succeed and the lag would stay at 99, failing the test.
  double best = -1e300;
  for (int lag = -5; lag <= 5; ++lag) {
    double c = 0.0;
    for (int i = 500; i < 3500; ++i) c += band[i + lag] * x[i];
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  EXPECT_EQ(best_lag, 0);
}

}  // namespace
}  // namespace Korvel::dio_internal
