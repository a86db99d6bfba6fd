/*
 * Checks the smoothing of a spectrum over a frequency band, the correction of its lowest bins from
 * F0, and the random number generator. The spectrum functions work on fft_size / 2 + 1 bins spaced
 * fs / fft_size apart and may write over their input. Smoothing is compared with a direct
 * integral, DCCorrection with the mirrored sum written out bin by bin. The generator keeps
 * separate state for each thread, so a test that expects fixed values reseeds first.
 */
#include "common/smoothing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace Korvel {
namespace {

// Values stay at 0.1 or above, so the spectrum is strictly positive like a power spectrum.
std::vector<double> RandomSpectrum(int bins, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(0.1, 2.0);
  std::vector<double> p(static_cast<size_t>(bins));
  for (double& v : p) v = dist(gen);
  return p;
}

// The mean over [f - width/2, f + width/2] of the spectrum held constant over each bin's cell
// [(j - 0.5) d, (j + 0.5) d), mirrored about 0 Hz and fs/2: an independent formulation of the smoother.
double DirectBandMean(const std::vector<double>& p, int half, double d, double f, double width) {
  // With half = 512, bin -2 reads p[2] and bin 514 reads p[510]. Each edge is reflected once, so j
  // must stay within -2 * half..2 * half or the index leaves p.
  auto mirrored = [&](int j) {
    if (j < 0) j = -j;
    if (j > half) j = 2 * half - j;
    return p[j];
  };
  const double lo = f - width / 2, hi = f + width / 2;
  double integral = 0.0;
  // The range is one cell wider than needed on both sides; cells outside the band have no positive
  // overlap and add nothing. For a 100 Hz band at 0 Hz with 15.625 Hz bins, cells -2..2 count
  // fully and cells -3 and 3 add 10.9375 Hz each, 100 Hz in total.
  for (int j = static_cast<int>(std::floor(lo / d)) - 1; j <= static_cast<int>(std::ceil(hi / d)) + 1; ++j) {
    const double overlap = std::min(hi, (j + 0.5) * d) - std::max(lo, (j - 0.5) * d);
    if (overlap > 0) integral += overlap * mirrored(j);
  }
  return integral / width;
}

TEST(LinearSmoothing, EqualsTheBandMeanOfTheMirroredSpectrum) {
  const struct {
    int fs, fft_size;
    double width;
  } cases[] = {{16000, 1024, 100.0},
               {16000, 1024, 47.0 * 2 / 3},
               {44100, 2048, 500.0 * 2 / 3},
               {48000, 4096, 75.0},
               {8000, 512, 800.0}};
  for (const auto& c : cases) {
    const int half = c.fft_size / 2;
    const std::vector<double> p = RandomSpectrum(half + 1, static_cast<unsigned>(c.fft_size + c.fs));
    std::vector<double> smoothed(p.size());
    LinearSmoothing(p.data(), c.width, c.fs, c.fft_size, smoothed.data());
    const double d = static_cast<double>(c.fs) / c.fft_size;
    for (int i = 0; i <= half; ++i)
      ASSERT_NEAR(smoothed[i], DirectBandMean(p, half, d, i * d, c.width), 1e-9) << c.fs << " bin " << i;

    // Smoothing in place must give identical values, so the input may not be overwritten before it
    // has been used.
    std::vector<double> in_place = p;
    LinearSmoothing(in_place.data(), c.width, c.fs, c.fft_size, in_place.data());
    EXPECT_EQ(in_place, smoothed);
  }
}

TEST(LinearSmoothing, KeepsConstantsAndNarrowBandsReturnEachBin) {
  const std::vector<double> constant(513, 3.0);
  std::vector<double> out(513);
  for (double width : {10.0, 100.0, 1000.0}) {
    LinearSmoothing(constant.data(), width, 16000, 1024, out.data());
    EXPECT_NEAR(out.front(), 3.0, 1e-9) << width;
    EXPECT_NEAR(out.back(), 3.0, 1e-9) << width;
    for (double v : out) ASSERT_NEAR(v, 3.0, 1e-9) << width;
  }
  const std::vector<double> p = RandomSpectrum(513, 5u);
  LinearSmoothing(p.data(), 10.0, 16000, 1024, out.data());  // less than one 15.625 Hz bin
  // A 10 Hz band reaches 5 Hz to each side, inside the bin's own cell of 7.8125 Hz, so the mean is
  // the bin itself.
  for (int i = 0; i <= 512; ++i) ASSERT_NEAR(out[i], p[i], 1e-9) << i;
}

TEST(LinearSmoothing, BandWiderThanTheSpectrumStaysInBounds) {
  const std::vector<double> p = RandomSpectrum(9, 3u);
  std::vector<double> out(9);
  // The nine bins cover 0 to 8000 Hz, so this band reaches far beyond a single reflection at
  // either edge.
  LinearSmoothing(p.data(), 1e6, 16000, 16, out.data());
  for (double v : out) EXPECT_TRUE(std::isfinite(v));
}

TEST(DCCorrection, AddsTheSpectrumMirroredAboutHalfTheF0) {
  const int fs = 16000, fft_size = 1024;
  const double d = static_cast<double>(fs) / fft_size;
  const std::vector<double> p = RandomSpectrum(513, 9u);

  std::vector<double> out = p;
  DCCorrection(out.data(), 0.0, fs, fft_size, out.data());
  // With F0 at 0 only bin 0 lies in the corrected range, and it is its own mirror image, so it
  // doubles.
  EXPECT_EQ(out[0], 2 * p[0]);
  for (int i = 1; i <= 512; ++i) ASSERT_EQ(out[i], p[i]);

  const int k = 13;  // f0 exactly on bin 13
  out = p;
  DCCorrection(out.data(), k * d, fs, fft_size, out.data());
  EXPECT_DOUBLE_EQ(out[0], p[0] + p[k]);
  // The call works in place, yet bin k must receive the original p[0] and not the already
  // corrected out[0].
  EXPECT_DOUBLE_EQ(out[k], p[k] + p[0]);
  for (int i = 0; i <= k; ++i) EXPECT_DOUBLE_EQ(out[i], p[i] + p[k - i]) << i;
  for (int i = k + 1; i <= 512; ++i) ASSERT_EQ(out[i], p[i]);

  const double f0 = 123.4;  // between bins: linear interpolation of the two neighbours of f0 - i d
  out = p;
  DCCorrection(out.data(), f0, fs, fft_size, out.data());
  // 123.4 Hz lies at 7.8976 bins, so bins 0 to 7 are corrected. Bin 0 takes its addition from
  // between bins 7 and 8, and bin 7 from between bins 0 and 1.
  for (int i = 0; i * d <= f0; ++i) {
    const double position = (f0 - i * d) / d;
    const int lower = static_cast<int>(position);
    const double expected = p[i] + p[lower] + (p[lower + 1] - p[lower]) * (position - lower);
    EXPECT_NEAR(out[i], expected, 1e-12) << i;
  }
}

TEST(DCCorrection, F0AtOrBeyondTheNyquistStaysInBounds) {
  const std::vector<double> p = RandomSpectrum(17, 4u);
  // With 500 Hz bins the last one, 16, is at 8000 Hz: the three values fall just below it, on it
  // and far past it.
  for (double f0 : {7999.0, 8000.0, 20000.0}) {
    std::vector<double> out = p;
    DCCorrection(out.data(), f0, 16000, 32, out.data());
    for (double v : out) EXPECT_TRUE(std::isfinite(v)) << f0;
  }
}

TEST(Randn, GivesTheFixedSequenceAfterReseed) {
  randn_reseed();
  // Exact equality is intended: these constants pin the sequence itself, so any change to the
  // generator's arithmetic fails here.
  EXPECT_EQ(randn(), -1.3276404961943626);
  EXPECT_EQ(randn(), -0.6228553093969822);
  EXPECT_EQ(randn(), -1.6091805659234524);
  for (int i = 0; i < 10000; ++i) {
    const double v = randn();
    ASSERT_GE(v, -6.0);
    ASSERT_LT(v, 6.0);
  }
  randn_reseed();
  EXPECT_EQ(randn(), -1.3276404961943626);
}

TEST(Randn, EachThreadHasItsOwnSequence) {
  randn_reseed();
  randn();
  double on_other_thread = 0.0;
  // join() finishes the thread before its result is read. That thread never reseeds, so a new
  // thread must start at the beginning of the sequence.
  std::thread([&] { on_other_thread = randn(); }).join();
  EXPECT_EQ(on_other_thread, -1.3276404961943626);
  // This thread continues with its second value, unaffected by the draw made on the other one.
  EXPECT_EQ(randn(), -0.6228553093969822);
}

}  // namespace
}  // namespace Korvel
