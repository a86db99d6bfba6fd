/*
 * Pins down the numeric helpers with small hand-computed tables, including the results expected
 * for input outside their normal range. Helpers write into buffers the caller has sized, so
 * several cases prefill the output with a marker to tell written values from untouched ones.
 * Decimation is checked first for level, alignment and short input, then serves as the reference
 * that the piecewise StreamedDecimation must reproduce exactly, whatever the order and size of the
 * reads.
 */
#include "common/primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "common/streamed_decimation.h"

namespace Korvel {
namespace {

// An exact power of two moves up to the next one: 1023 gives 1024, but 1024 gives 2048. Results
// stop at 1 << 30, the largest power of two an int can hold, and start at 2, also for zero and
// negative input.
TEST(Primitives, GetSuitableFFTSizeIsThePowerOfTwoStrictlyAbove) {
  const struct {
    int sample, expected;
  } cases[] = {{1, 2},
               {2, 4},
               {3, 4},
               {1000, 1024},
               {1023, 1024},
               {1024, 2048},
               {1025, 2048},
               {16321, 16384},
               {(1 << 29) + 1, 1 << 30},
               {(1 << 30) - 1, 1 << 30},
               // Outside the rule's range: defined, never a wrapped size.
               {0, 2},
               {-5, 2},
               {1 << 30, 1 << 30},
               {INT_MAX, 1 << 30}};
  for (const auto& c : cases) EXPECT_EQ(GetSuitableFFTSize(c.sample), c.expected) << c.sample;
  // Covers both sides of every power. The last round, e = 29, expects 1 << 30, so the shift stays
  // within int.
  for (int e = 1; e < 30; ++e) {
    EXPECT_EQ(GetSuitableFFTSize((1 << e) - 1), 1 << e) << e;
    EXPECT_EQ(GetSuitableFFTSize(1 << e), 1 << (e + 1)) << e;
  }
}

// 0.49999999999999994 is the largest double below one half. Adding 0.5 to it rounds up to 1.0, and
// the table fixes that outcome as 1, not 0. Values beyond the int range saturate and NaN gives 0,
// where a bare cast would be undefined.
TEST(Primitives, MatlabRoundTakesHalvesAwayFromZero) {
  const struct {
    double x;
    int expected;
  } cases[] = {{2.5, 3},
               {-2.5, -3},
               {0.5, 1},
               {-0.5, -1},
               {0.0, 0},
               {-0.0, 0},
               {1.4999, 1},
               {-1.4999, -1},
               {0.49999999999999994, 1},
               {-0.49999999999999994, -1},
               {80.674, 81},
               {1e20, INT_MAX},
               {-1e20, INT_MIN},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), INT_MAX}};
  for (const auto& c : cases) EXPECT_EQ(matlab_round(c.x), c.expected) << c.x;
}

TEST(Primitives, NuttallWindow) {
  std::vector<double> w(8);
  NuttallWindow(8, w.data());
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(w[i], w[7 - i], 1e-15);
  EXPECT_NEAR(w[3], 0.8876, 1e-4);
  EXPECT_NEAR(w[0], 0.0, 1e-16);
  EXPECT_NEAR(w[7], 0.0, 1e-16);

  // A window of length one is exactly 1, and length zero writes nothing, so the -1 marker
  // survives.
  double single = -1.0;
  NuttallWindow(1, &single);
  EXPECT_EQ(single, 1.0);
  double untouched = -1.0;
  NuttallWindow(0, &untouched);
  EXPECT_EQ(untouched, -1.0);
}

TEST(Primitives, HistcLocatesValuesInBreakpointIntervals) {
  const std::vector<double> breakpoints = {0, 1, 2, 3};
  const std::vector<double> values = {-1, 0, 0.5, 1, 2.999, 3, 7};
  std::vector<int> index(values.size(), -1);
  histc(breakpoints.data(), 4, values.data(), static_cast<int>(values.size()), index.data());
  // Indices count from 1, and a value equal to a breakpoint belongs to the interval it opens, so 1
  // gives 2. Values outside are clamped: -1 goes to interval 1, while 3 and 7 go to interval 3,
  // the last.
  EXPECT_EQ(index, (std::vector<int>{1, 1, 1, 2, 3, 3, 3}));

  // A NaN value is unordered: it advances the cursor like a value at or above the breakpoint.
  const std::vector<double> with_nan = {0.5, std::numeric_limits<double>::quiet_NaN(), 2.5};
  std::vector<int> nan_index(3, -1);
  histc(breakpoints.data(), 4, with_nan.data(), 3, nan_index.data());
  // The NaN pushes the cursor to the last interval, 3. The following 2.5 belongs there anyway,
  // since it lies between 2 and 3.
  EXPECT_EQ(nan_index, (std::vector<int>{1, 3, 3}));
}

TEST(Primitives, Interp1InterpolatesAndExtrapolatesLinearly) {
  const std::vector<double> x = {0, 1, 2}, y = {0, 10, 30};
  const std::vector<double> xi = {-1, 0, 1, 1.5, 2, 3};
  std::vector<double> yi(xi.size());
  interp1(x.data(), y.data(), 3, xi.data(), static_cast<int>(xi.size()), yi.data());
  // The end segments are extended: slope 10 gives -10 at -1, and slope 20 gives 30 + 20 = 50 at 3.
  // Inside, 1.5 gives 10 + 0.5 * 20 = 20.
  EXPECT_EQ(yi, (std::vector<double>{-10, 0, 10, 20, 30, 50}));

  const std::vector<double> repeated_x = {0, 1, 1, 2}, repeated_y = {0, 5, 7, 9};
  const double at_repeat = 1.0;
  double value = 0.0;
  interp1(repeated_x.data(), repeated_y.data(), 4, &at_repeat, 1, &value);
  // At a repeated x the later of the two y values wins, 7 and not 5.
  EXPECT_EQ(value, 7.0);
}

// With a single point the result is constant, and with none it is zero, in which case the null
// arrays must not be read.
TEST(Primitives, Interp1OutsidePreconditionsStaysDefined) {
  const std::vector<double> xi = {-1, 0, 5};
  std::vector<double> yi(3, -1.0);
  const double one_x = 2.0, one_y = 4.0;
  interp1(&one_x, &one_y, 1, xi.data(), 3, yi.data());
  EXPECT_EQ(yi, (std::vector<double>{4, 4, 4}));
  interp1(nullptr, nullptr, 0, xi.data(), 3, yi.data());
  EXPECT_EQ(yi, (std::vector<double>{0, 0, 0}));
  // Zero-length last segment chosen for extrapolation: the later value, not 0/0.
  const std::vector<double> x = {0, 1, 1}, y = {0, 2, 3};
  interp1(x.data(), y.data(), 3, xi.data(), 3, yi.data());
  EXPECT_EQ(yi[2], 3.0);
}

TEST(Primitives, Interp1QOnAUniformGrid) {
  const std::vector<double> y = {0, 10, 20};
  const std::vector<double> xi = {-0.5, 0, 0.25, 1.5, 2, 2.5};
  std::vector<double> yi(xi.size());
  interp1Q(0.0, 1.0, y.data(), 3, xi.data(), static_cast<int>(xi.size()), yi.data());
  // The two ends differ: below the grid the first segment is extended, giving -5 at -0.5, but
  // above it the last sample is held, so 2.5 gives 20 where interp1 would give 25.
  EXPECT_EQ(yi, (std::vector<double>{-5, 0, 2.5, 15, 20, 20}));

  // A descending grid (negative spacing) as the DC correction uses it.
  const std::vector<double> queries = {0.0, 1.0, 1.5};
  // Positions 2, 1, 0 now carry 0, 10, 20. The query 1.5 lies (1.5 - 2) / -1 = 0.5 steps in, which
  // gives 5. Only the first three elements of yi are rewritten.
  interp1Q(2.0, -1.0, y.data(), 3, queries.data(), 3, yi.data());
  EXPECT_EQ(yi[0], 20.0);
  EXPECT_EQ(yi[1], 10.0);
  EXPECT_EQ(yi[2], 5.0);

  // Outside the grid: clamped, finite, never out of bounds.
  const std::vector<double> outside = {-50.0, 1e9, std::numeric_limits<double>::quiet_NaN()};
  interp1Q(0.0, 1.0, y.data(), 3, outside.data(), 3, yi.data());
  EXPECT_TRUE(std::isfinite(yi[0]));
  EXPECT_EQ(yi[1], 20.0);
  EXPECT_TRUE(std::isnan(yi[2]));
}

TEST(Primitives, DecimateOfOnesSettlesAndDeviatesAtTheEnds) {
  const std::vector<double> ones(400, 1.0);
  const struct {
    int r;
    double last;
  } cases[] = {{2, 0.9934}, {12, 0.7526}};
  for (const auto& c : cases) {
    // Decimation writes length / r + 1 values, here 201 for r = 2 and 34 for r = 12.
    std::vector<double> y(400 / c.r + 1);
    decimate(ones.data(), 400, c.r, y.data());
    EXPECT_NEAR(y.back(), c.last, 1e-4) << c.r;
    EXPECT_NEAR(y[y.size() / 2], 1.0, 1e-9) << c.r;
  }
  // Ratios 1 and 13 produce all zeros, and the -1 prefill proves that every output element was
  // written.
  for (int r : {1, 13}) {
    std::vector<double> y(400 / r + 1, -1.0);
    decimate(ones.data(), 400, r, y.data());
    for (double v : y) EXPECT_EQ(v, 0.0) << r;
  }
}

// A zero-phase filter with unit DC gain preserves a ramp, and the point reflection continues it, so
// away from the ends output k equals the index of the input sample it stands for.
TEST(Primitives, DecimateAlignsTheLastOutputWithTheLastInput) {
  // first_sample is the input index that output 0 stands for, chosen so that the last output falls
  // on the last input. For 100 samples at ratio 4, output 25 stands for -1 + 25 * 4 = 99; for 101
  // samples it is 0 + 25 * 4 = 100.
  const struct { int length, r, first_sample; } cases[] = {{100, 4, -1}, {101, 4, 0}, {16001, 2, 0}, {960, 12, -1}};
  for (const auto& c : cases) {
    std::vector<double> ramp(static_cast<size_t>(c.length));
    for (int i = 0; i < c.length; ++i) ramp[i] = i;
    std::vector<double> y(static_cast<size_t>(c.length / c.r + 1));
    decimate(ramp.data(), c.length, c.r, y.data());
    ASSERT_EQ(static_cast<int>(y.size()), c.length / c.r + 1);
    const size_t middle = y.size() / 2;
    EXPECT_NEAR(y[middle], c.first_sample + static_cast<double>(middle) * c.r, 1e-6) << c.length << "/" << c.r;
  }
}

TEST(Primitives, DecimateOfShortSignalsStaysInBounds) {
  // Even an empty signal has one output element, since 0 / 2 + 1 = 1. Only finite values are
  // required here, not particular ones.
  for (int length : {0, 1, 3, 9}) {
    std::vector<double> x(static_cast<size_t>(length), 0.5);
    std::vector<double> y(static_cast<size_t>(length / 2 + 1), -7.0);
    decimate(x.data(), length, 2, y.data());
    for (double v : y) EXPECT_TRUE(std::isfinite(v)) << length;
  }
}

// The decimation of a signal read in pieces: the bits of decimate, for lengths around the state
// blocks (8192 padded samples) and every ratio, read back in pieces of odd sizes.
TEST(Primitives, StreamedDecimationGivesTheBitsOfDecimate) {
  // Serves samples from a vector it refers to but does not own, so the vector must outlive the
  // reader. A failed range check returns from Read before copying, which records the failure and
  // leaves the output unchanged.
  class ArrayReader final : public SampleReader {
   public:
    explicit ArrayReader(const std::vector<double>& x) : x_(x) {}
    void Read(long long first, int count, double* out) override {
      ASSERT_GE(first, 0);
      ASSERT_LE(first + count, static_cast<long long>(x_.size()));
      std::copy(x_.begin() + first, x_.begin() + first + count, out);
    }

   private:
    const std::vector<double>& x_;
  };
  for (const int length : {10, 11, 8173, 8174, 8175, 20000, 40001}) {
    std::vector<double> x(static_cast<std::size_t>(length));
    // Evaluated from left to right, the products are already in double, so n * n is never formed
    // as an int.
    for (int n = 0; n < length; ++n) x[n] = std::sin(0.01 * n * n / length) + 0.3 * std::cos(0.7 * n);
    ArrayReader reader(x);
    for (const int r : {2, 3, 7, 12}) {
      std::vector<double> expected(static_cast<std::size_t>(length / r + 1));
      decimate(x.data(), length, r, expected.data());
      StreamedDecimation streamed(&reader, length, r);
      ASSERT_EQ(streamed.size(), static_cast<int>(expected.size()));
      EXPECT_TRUE(streamed.input_finite());
      std::vector<double> got(expected.size());
      // Pieces grow as 1, 4, 13, 40 and so on. The position advances by the old size before the
      // size changes, so pieces neither overlap nor leave gaps, and count trims the last one.
      for (int first = 0, piece = 1; first < streamed.size(); first += piece, piece = piece * 3 + 1) {
        const int count = std::min(piece, streamed.size() - first);
        streamed.Read(first, count, got.data() + first);
      }
      // Read backwards too: each piece is recomputed from its saved states.
      std::vector<double> again(expected.size());
      // Steps down from the end in blocks of 1000, and the block at the start may be shorter. With
      // 20001 outputs the final read covers only element 0.
      for (int last = streamed.size(); last > 0; last -= 1000) {
        const int first = std::max(0, last - 1000);
        streamed.Read(first, last - first, again.data() + first);
      }
      for (std::size_t k = 0; k < expected.size(); ++k) {
        ASSERT_EQ(got[k], expected[k]) << length << "/" << r << " at " << k;
        ASSERT_EQ(again[k], expected[k]) << length << "/" << r << " at " << k;
      }
    }
  }
  std::vector<double> x(100, 1.0);
  x[50] = std::numeric_limits<double>::quiet_NaN();
  ArrayReader reader(x);
  // One NaN among 100 samples is enough, and the flag is already settled after construction,
  // before any output is read.
  EXPECT_FALSE(StreamedDecimation(&reader, 100, 2).input_finite());
}

}  // namespace
}  // namespace Korvel
