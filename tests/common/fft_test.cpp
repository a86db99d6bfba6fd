/*
 * Checks the real-input forward and backward FFT against slow direct sums, hand-worked values and
 * its own repeated runs. Seeded signals go into a plan's waveform or spectrum buffer, fft_execute
 * runs the plan, and the other buffer is compared, either within a tolerance that grows with the
 * size or bit for bit. Neither direction scales its result, so a forward run followed by a
 * backward one returns n times the signal. Buffers have to be filled between creating the plan and
 * executing it, since the owner objects provide both the plan and its buffers.
 */
#include "common/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "support/fft_plan_owner.h"

namespace Korvel {
namespace {

struct Complex {
  double re, im;
};

// The generator is seeded afresh on each call, so equal n and seed give equal values. Tests rely
// on this to rebuild the same input, also from several threads.
std::vector<double> RandomSignal(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> x(static_cast<size_t>(n));
  for (double& v : x) v = dist(gen);
  return x;
}

// Direct evaluation of the forward transform, in long double to serve as the reference.
std::vector<Complex> NaiveForward(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<Complex> bins(static_cast<size_t>(n / 2 + 1));
  for (int k = 0; k <= n / 2; ++k) {
    long double re = 0, im = 0;
    for (int j = 0; j < n; ++j) {
      // Reducing j*k modulo n before the division keeps the angle below one full turn, where sine
      // and cosine lose less precision. With n = 8, j = 5, k = 3 the product 15 becomes 7, which
      // is 7/8 of a turn. The widening to long long comes before the multiplication, so the
      // product cannot overflow int.
      const long double angle = 2.0L * std::numbers::pi_v<long double> * ((static_cast<long long>(j) * k) % n) / n;
      re += x[j] * std::cos(angle);
      im -= x[j] * std::sin(angle);
    }
    bins[k] = {static_cast<double>(re), static_cast<double>(im)};
  }
  return bins;
}

// Direct evaluation of the backward transform over the Hermitian extension of bins 0..N/2.
std::vector<double> NaiveBackward(const std::vector<Complex>& bins, int n) {
  std::vector<double> y(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    // Bins 0 and n/2 have no mirrored partner and count once, the latter with alternating sign.
    // Their imaginary parts are not read. For n = 2 the loop below is empty and the outputs are
    // just the sum and difference of the two real parts.
    long double sum = bins[0].re + ((j % 2) ? -1.0L : 1.0L) * bins[n / 2].re;
    for (int k = 1; k < n / 2; ++k) {
      const long double angle = 2.0L * std::numbers::pi_v<long double> * ((static_cast<long long>(j) * k) % n) / n;
      // Each inner bin k stands for itself and its conjugate at n - k. The two imaginary parts
      // cancel and the real parts add, hence the factor 2.
      sum += 2.0L * (bins[k].re * std::cos(angle) - bins[k].im * std::sin(angle));
    }
    y[j] = static_cast<double>(sum);
  }
  return y;
}

// Marker for bins the transform must leave alone: a skipped bin stays NaN, and a bin read by
// mistake would spread NaN into the output and fail the comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class FftSizes : public ::testing::TestWithParam<int> {};

TEST_P(FftSizes, ForwardMatchesDirectEvaluationAndLeavesUpperBinsAndInputAlone) {
  const int n = GetParam();
  const std::vector<double> x = RandomSignal(n, 7u + n);
  ForwardRealFFTOwner fft(n);
  std::memcpy(fft->waveform, x.data(), sizeof(double) * n);
  for (int k = 0; k < n; ++k) fft->spectrum[k][0] = fft->spectrum[k][1] = kNaN;
  fft_execute(fft->plan);

  const std::vector<Complex> expected = NaiveForward(x);
  // The allowance follows the growth of rounding error with size: 2e-14 for n = 2 and about
  // 4.9e-10 for n = 4096.
  const double tolerance = 1e-14 * n * std::log2(n);
  for (int k = 0; k <= n / 2; ++k) {
    EXPECT_NEAR(fft->spectrum[k][0], expected[k].re, tolerance) << "bin " << k;
    EXPECT_NEAR(fft->spectrum[k][1], expected[k].im, tolerance) << "bin " << k;
  }
  // The sine terms of these two bins vanish for real input, so exact zero is demanded here instead
  // of a small residue.
  EXPECT_EQ(fft->spectrum[0][1], 0.0);
  EXPECT_EQ(fft->spectrum[n / 2][1], 0.0);
  for (int k = n / 2 + 1; k < n; ++k) EXPECT_TRUE(std::isnan(fft->spectrum[k][0])) << "bin " << k << " written";
  EXPECT_EQ(std::memcmp(fft->waveform, x.data(), sizeof(double) * n), 0) << "input modified";
}

TEST_P(FftSizes, BackwardMatchesDirectEvaluationIgnoresEdgeImaginariesAndUpperBins) {
  const int n = GetParam();
  const std::vector<double> re = RandomSignal(n / 2 + 1, 11u + n);
  const std::vector<double> im = RandomSignal(n / 2 + 1, 13u + n);
  std::vector<Complex> bins(static_cast<size_t>(n / 2 + 1));
  // The edge bins receive random imaginary parts as well. The reference sum does not use them, so
  // agreement shows that the transform ignores them too.
  for (int k = 0; k <= n / 2; ++k) bins[k] = {re[k], im[k]};

  InverseRealFFTOwner fft(n);
  for (int k = 0; k <= n / 2; ++k) {
    fft->spectrum[k][0] = bins[k].re;
    fft->spectrum[k][1] = bins[k].im;
  }
  for (int k = n / 2 + 1; k < n; ++k) fft->spectrum[k][0] = fft->spectrum[k][1] = kNaN;
  fft_execute(fft->plan);

  const std::vector<double> expected = NaiveBackward(bins, n);
  const double tolerance = 1e-14 * n * std::log2(n);
  for (int j = 0; j < n; ++j) EXPECT_NEAR(fft->waveform[j], expected[j], tolerance) << "sample " << j;
  EXPECT_EQ(fft->spectrum[0][1], bins[0].im) << "input modified";
  // The modulo keeps the index inside the n/2 + 1 bins; for n = 2 it is 1 % 2 = 1, the last bin.
  EXPECT_EQ(fft->spectrum[1 % (n / 2 + 1)][0], bins[1 % (n / 2 + 1)].re) << "input modified";
}

TEST_P(FftSizes, RoundTripGivesNTimesTheSignal) {
  const int n = GetParam();
  const std::vector<double> x = RandomSignal(n, 17u + n);
  ForwardRealFFTOwner forward(n);
  InverseRealFFTOwner backward(n);
  std::memcpy(forward->waveform, x.data(), sizeof(double) * n);
  fft_execute(forward->plan);
  // Only bins 0 to n/2 are copied, because the forward run fills no others and the backward run
  // needs no others.
  std::memcpy(backward->spectrum, forward->spectrum, sizeof(fft_pair) * (n / 2 + 1));
  fft_execute(backward->plan);
  for (int j = 0; j < n; ++j) EXPECT_NEAR(backward->waveform[j], n * x[j], 1e-13 * n * std::log2(n));
}

// Size 2 is the smallest case, with no bins strictly between the first and the last, so loops over
// inner bins must cope with being empty.
INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftSizes, ::testing::Values(2, 4, 8, 16, 64, 256, 1024, 4096));

TEST(Fft, KnownAnswers) {
  ForwardRealFFTOwner two(2);
  two->waveform[0] = 3.0;
  two->waveform[1] = 5.0;
  fft_execute(two->plan);
  // 3 + 5 = 8 and 3 - 5 = -2. Going back, 8 - 2 = 6 and 8 + 2 = 10, twice the inputs, all exact in
  // double.
  EXPECT_EQ(two->spectrum[0][0], 8.0);
  EXPECT_EQ(two->spectrum[0][1], 0.0);
  EXPECT_EQ(two->spectrum[1][0], -2.0);
  EXPECT_EQ(two->spectrum[1][1], 0.0);

  InverseRealFFTOwner back(2);
  std::memcpy(back->spectrum, two->spectrum, sizeof(fft_pair) * 2);
  fft_execute(back->plan);
  EXPECT_EQ(back->waveform[0], 6.0);
  EXPECT_EQ(back->waveform[1], 10.0);

  constexpr int n = 64;
  ForwardRealFFTOwner impulse(n);
  std::fill(impulse->waveform, impulse->waveform + n, 0.0);
  impulse->waveform[0] = 1.0;
  fft_execute(impulse->plan);
  for (int k = 0; k <= n / 2; ++k) {
    EXPECT_EQ(impulse->spectrum[k][0], 1.0);
    EXPECT_EQ(impulse->spectrum[k][1], 0.0);
  }
  // The same plan runs again on new input. A constant adds up to exactly 64 in bin 0, while the
  // other bins cancel only to within rounding, so their magnitude is compared with a tolerance.
  std::fill(impulse->waveform, impulse->waveform + n, 1.0);
  fft_execute(impulse->plan);
  EXPECT_EQ(impulse->spectrum[0][0], n);
  for (int k = 1; k <= n / 2; ++k)
    EXPECT_NEAR(std::hypot(impulse->spectrum[k][0], impulse->spectrum[k][1]), 0.0, 1e-12);
}

TEST(Fft, BarePlanReadsItsBoundInputAtEachExecutionAndCanBeRepointed) {
  constexpr int n = 16;
  std::vector<double> in(n, 0.0);
  auto first = std::make_unique<fft_pair[]>(n);
  auto second = std::make_unique<fft_pair[]>(n);
  FftPlanOwner plan(fft_plan_dft_r2c_1d(n, in.data(), first.get(), 3));
  // The plan exists before the input is set, so a plan that copied its input on creation would
  // fail. The first run sees an impulse at sample 0, the second one at sample 1.
  in[0] = 1.0;
  plan.execute();
  in[0] = 0.0;
  in[1] = 1.0;
  plan.get().complex_out = second.get();
  plan.execute();
  // Still 1 from the first run. Had the second run written here as well, the value would be cos(2
  // pi 3/16), about 0.38.
  EXPECT_EQ(first[3][0], 1.0);
  EXPECT_NEAR(second[4][0], 0.0, 1e-15);  // e^{-2 pi i 4/16} = -i
  EXPECT_NEAR(second[4][1], -1.0, 1e-15);
  EXPECT_EQ(in[1], 1.0);
}

// The same values in buffers at different alignments must give the same bits.
TEST(Fft, ResultDoesNotDependOnBufferAlignment) {
  constexpr int n = 1024;
  const std::vector<double> x = RandomSignal(n, 99u);
  std::vector<double> reference;
  for (int offset = 0; offset < 4; ++offset) {
    // The eight spare elements leave room for shifting the start by up to three doubles, that is
    // 0, 8, 16 or 24 bytes.
    std::vector<double> storage(n + 8);
    double* in = storage.data() + offset;
    std::memcpy(in, x.data(), sizeof(double) * n);
    std::vector<double> out_storage(2 * (n / 2 + 1) + 8);
    auto* out = reinterpret_cast<fft_pair*>(out_storage.data() + offset);
    FftPlanOwner forward(fft_plan_dft_r2c_1d(n, in, out, 3));
    forward.execute();
    std::vector<double> back_storage(n + 8);
    FftPlanOwner backward(fft_plan_dft_c2r_1d(n, out, back_storage.data() + offset, 3));
    backward.execute();
    // The compared block holds 1026 spectrum doubles followed by 1024 backward samples. The
    // spectrum is collected after the backward run, so a change to that run's input would show up
    // as well if it depended on the offset.
    std::vector<double> result(out_storage.data() + offset, out_storage.data() + offset + 2 * (n / 2 + 1));
    result.insert(result.end(), back_storage.data() + offset, back_storage.data() + offset + n);
    if (offset == 0) {
      reference = result;
    } else {
      EXPECT_EQ(std::memcmp(result.data(), reference.data(), sizeof(double) * result.size()), 0) << "offset " << offset;
    }
  }
}

TEST(Fft, InRecordExecutionGivesTheSameBits) {
  constexpr int n = 2048;
  const std::vector<double> x = RandomSignal(n, 5u);
  ForwardRealFFTOwner a(n), b(n);
  std::memcpy(a->waveform, x.data(), sizeof(double) * n);
  std::memcpy(b->waveform, x.data(), sizeof(double) * n);
  fft_execute(a->plan);
  ExecuteInRecord(b.get());
  EXPECT_EQ(std::memcmp(a->spectrum, b->spectrum, sizeof(fft_pair) * (n / 2 + 1)), 0);
  EXPECT_EQ(std::memcmp(b->waveform, x.data(), sizeof(double) * n), 0);

  InverseRealFFTOwner c(n), d(n);
  std::memcpy(c->spectrum, a->spectrum, sizeof(fft_pair) * (n / 2 + 1));
  std::memcpy(d->spectrum, a->spectrum, sizeof(fft_pair) * (n / 2 + 1));
  // Set after the copies and to the same value in both records, so the two backward paths start
  // from identical input.
  c->spectrum[0][1] = d->spectrum[0][1] = 3.0;  // ignored by both
  fft_execute(c->plan);
  // Each record has its own copy of the spectrum, and d's spectrum is not examined after this
  // call, only its waveform.
  ExecuteInRecordDestroyingInput(d.get());
  EXPECT_EQ(std::memcmp(c->waveform, d->waveform, sizeof(double) * n), 0);
}

// Returns full results, not sums: for each size all n backward samples, then the n/2 + 1 forward
// imaginary parts, 48775 values in total. Keeping every value lets a comparison catch a single
// differing bit. Plans are created anew inside each call, so concurrent callers also overlap in
// planning.
std::vector<double> TransformChecksums(unsigned seed) {
  std::vector<double> sums;
  for (int n : {256, 512, 1024, 2048, 4096, 8192, 16384}) {
    ForwardRealFFTOwner forward(n);
    InverseRealFFTOwner backward(n);
    const std::vector<double> x = RandomSignal(n, seed + n);
    std::memcpy(forward->waveform, x.data(), sizeof(double) * n);
    fft_execute(forward->plan);
    std::memcpy(backward->spectrum, forward->spectrum, sizeof(fft_pair) * (n / 2 + 1));
    fft_execute(backward->plan);
    sums.insert(sums.end(), backward->waveform, backward->waveform + n);
    for (int k = 0; k <= n / 2; ++k) sums.push_back(forward->spectrum[k][1]);
  }
  return sums;
}

TEST(Fft, ThreadsPlanningAndExecutingAtOnceGetTheSerialBits) {
  constexpr int kThreads = 8;
  std::vector<std::vector<double>> serial;
  for (int t = 0; t < kThreads; ++t) serial.push_back(TransformChecksums(static_cast<unsigned>(t)));
  // Sized before any thread starts, so each thread assigns only to its own element and the outer
  // vector never reallocates under them.
  std::vector<std::vector<double>> parallel(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Repeating lengthens the overlap between threads. Each round overwrites the last, so only
      // the third result is compared. The index t is captured by value because the loop variable
      // changes while threads run.
      for (int repeat = 0; repeat < 3; ++repeat) parallel[t] = TransformChecksums(static_cast<unsigned>(t));
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // Must hold before memcmp, which would otherwise read past the end of a shorter vector.
    ASSERT_EQ(parallel[t].size(), serial[t].size());
    EXPECT_EQ(std::memcmp(parallel[t].data(), serial[t].data(), sizeof(double) * serial[t].size()), 0)
        << "thread " << t;
  }
}

}  // namespace
}  // namespace Korvel
