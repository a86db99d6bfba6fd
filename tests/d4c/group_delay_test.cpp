// The per-frame estimate: windows, centroids, group delay, band values and their mapping to bins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "common/fft.h"
#include "common/primitives.h"
#include "common/smoothing.h"
#include "d4c/d4c_internal.h"
#include "support/spectral_signals.h"

namespace Korvel {
namespace {

using namespace d4c_internal;
using namespace spectral_testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returns the value that follows count draws from a fresh seed. A test compares it with its own
// next draw to learn how many values a call consumed. This function reseeds, so the test must take
// its own draw first.
double NoiseValueAfter(int count) {
  randn_reseed();
  for (int i = 0; i < count; ++i) randn();
  return randn();
}

int HalfWindow(int fs, double ratio, double f0) { return matlab_round(fs * ratio / f0 * 0.5); }

// Everything one frame needs at a given rate.
struct Frame {
  // Members are initialised in the order of their declaration, and each size here is used by a
  // later one: fft_size by window_length, and that by window. Keep the declarations below in this
  // order.
  explicit Frame(int rate)
      : fs(rate),
        fft_size(GetAnalysisFFTSize(rate)),
        bands(GetNumberOfAperiodicities(rate)),
        window_length(GetCoarseWindowLength(rate, fft_size)),
        window(static_cast<size_t>(window_length)),
        fft(fft_size) {
    NuttallWindow(window_length, window.data());
  }
  // F0 is passed on as given, without the 47 Hz floor that the driver applies. The result depends
  // on the current noise state, so callers that compare exact values must reseed first.
  std::vector<double> Bands(const std::vector<double>& x, double f0, double position) {
    std::vector<double> coarse(static_cast<size_t>(bands));
    D4CGeneralBody(x.data(), static_cast<int>(x.size()), fs, f0, fft_size, position, bands, window.data(),
                   window_length, fft.get(), coarse.data());
    return coarse;
  }
  std::vector<double> SmoothedPower(const std::vector<double>& x, double f0, double position) {
    std::vector<double> power(static_cast<size_t>(fft_size / 2 + 1));
    GetSmoothedPowerSpectrum(x.data(), static_cast<int>(x.size()), fs, f0, fft_size, position, fft.get(), power.data());
    return power;
  }
  std::vector<double> StaticCentroid(const std::vector<double>& x, double f0, double position) {
    std::vector<double> centroid(static_cast<size_t>(fft_size / 2 + 1));
    GetStaticCentroid(x.data(), static_cast<int>(x.size()), fs, f0, fft_size, position, fft.get(), centroid.data());
    return centroid;
  }

  int fs, fft_size, bands, window_length;
  std::vector<double> window;
  ForwardRealFFTOwner fft;
};

// ---------------------------------------------------------------------------------------------
// Windowed waveforms

TEST(D4CWindow, HannAndBlackmanSpanTheirRatioOfPeriods) {
  const struct {
    int type;
    double ratio;
  } cases[] = {{1, 4.0}, {2, 4.0}, {2, 3.0}};
  const int fs = 16000;
  const double f0 = 160.0;
  for (const auto& c : cases) {
    // For four periods h = 16000 * 4 / 160 / 2 = 200, which gives 401 samples; for three periods
    // it is 150, which gives 301.
    const int h = HalfWindow(fs, c.ratio, f0);
    EXPECT_EQ(2 * h + 1, static_cast<int>(c.ratio * fs / f0) + 1);
    std::vector<int> base(2 * h + 1), safe(2 * h + 1);
    std::vector<double> window(2 * h + 1);
    SetParametersForGetWindowedWaveform(h, 32000, 1.0, fs, f0, c.type, c.ratio, base.data(), safe.data(),
                                        window.data());
    EXPECT_DOUBLE_EQ(window[h], 1.0) << c.type;
    EXPECT_NEAR(window.front(), 0.0, 1e-15) << c.type;  // both windows vanish ratio / 2 periods out
    for (int j = 0; j <= 2 * h; ++j) {
      // The position of 1.0 s is sample 16000 in the middle of 32000, so no index is clamped and
      // the whole window can be checked against plain offsets.
      ASSERT_EQ(safe[j], 16000 + j - h);
      ASSERT_NEAR(window[j], window[2 * h - j], 1e-15);
    }
    // Hann and Blackman differ a quarter of the way out.
    EXPECT_NEAR(window[h / 2], c.type == 1 ? 0.5 : 0.34, 0.02) << c.type;
  }
}

TEST(D4CWindow, CentreIsRoundedAfterAThousandthOfASample) {
  // With the added 0.001 the first position becomes 100.5005 and rounds to 101, while the second
  // becomes 100.4995 and stays at 100. Without the addition both would round to 100.
  const struct {
    double samples;
    int centre;
  } cases[] = {{100.4995, 101}, {100.4985, 100}, {0.0, 0}};
  for (const auto& c : cases) {
    // fs = 1: the position in seconds is the position in samples.
    std::vector<int> base(3), safe(3);
    std::vector<double> window(3);
    SetParametersForGetWindowedWaveform(1, 1000, c.samples, 1, 0.5, 1, 4.0, base.data(), safe.data(), window.data());
    EXPECT_EQ(safe[1], c.centre) << c.samples;
  }
}

TEST(D4CWindow, OffsetsOutsideTheSignalReadItsFirstOrLastSample) {
  const int h = 20, x_length = 100;
  // At 10000 Hz these give centres 0, -5000, 99 and 5000. The first and third clamp one half of
  // the window, and the other two clamp all of it to sample 0 or sample 99.
  for (const double position : {0.0, -0.5, 0.0099, 0.5}) {
    std::vector<int> base(2 * h + 1), safe(2 * h + 1);
    std::vector<double> window(2 * h + 1);
    SetParametersForGetWindowedWaveform(h, x_length, position, 10000, 1000.0, 2, 4.0, base.data(), safe.data(),
                                        window.data());
    const int centre = matlab_round(10000 * position + 0.001);
    for (int j = 0; j <= 2 * h; ++j)
      ASSERT_EQ(safe[j], std::clamp(centre + j - h, 0, x_length - 1)) << position << " " << j;
  }
}

TEST(D4CWindow, ConstantSignalLeavesOnlyTheNoiseOneValuePerSample) {
  const int fs = 22050;
  const double f0 = 133.0;
  const std::vector<double> x(10000, -0.4);
  for (const auto& [type, ratio] : {std::pair{1, 4.0}, std::pair{2, 4.0}, std::pair{2, 3.0}}) {
    const int length = 2 * HalfWindow(fs, ratio, f0) + 1;
    // The extra cell at the end stays NaN unless the call writes past its window. For four periods
    // the window is 2 * 332 + 1 = 665 samples.
    std::vector<double> waveform(static_cast<size_t>(length) + 1, kNaN);
    randn_reseed();
    GetWindowedWaveform(x.data(), 10000, fs, f0, 0.2, type, ratio, waveform.data());
    // This draw has to come before NoiseValueAfter, which restarts the sequence.
    const double next = randn();
    EXPECT_EQ(next, NoiseValueAfter(length));
    for (int j = 0; j < length; ++j) ASSERT_LT(std::fabs(waveform[j]), 1e-11);
    EXPECT_TRUE(std::isnan(waveform.back()));
  }
}

// ---------------------------------------------------------------------------------------------
// Centroid, group delay, band values

TEST(D4CCentroid, IsTheSpectrumTimesTheSpectrumOfTheTimeWeightedStretch) {
  const int fs = 4000, fft_size = GetAnalysisFFTSize(fs);
  const double f0 = 120.0;
  const std::vector<double> x = WhiteNoise(4000, 0.2, 11);
  ForwardRealFFTOwner fft(fft_size);
  // The buffer starts full of NaN, so a cell that GetCentroid neither fills nor clears would
  // spread NaN through the transform and fail every comparison.
  std::fill_n(fft->waveform, fft_size, kNaN);
  std::vector<double> centroid(fft_size / 2 + 1);

  randn_reseed();
  GetCentroid(x.data(), 4000, fs, f0, fft_size, 0.3, fft.get(), centroid.data());

  std::vector<double> stretch(fft_size, 0.0);
  randn_reseed();
  GetWindowedWaveform(x.data(), 4000, fs, f0, 0.3, 2, 4.0, stretch.data());
  double energy = 0.0;
  for (double v : stretch) energy += v * v;
  std::vector<double> weighted(fft_size);
  // The stretch is first scaled to unit energy, and the weight then counts from 1, not 0. The
  // weighted copy must use the scaled value, so the order of the two assignments matters.
  for (int j = 0; j < fft_size; ++j) {
    stretch[j] /= std::sqrt(energy);
    weighted[j] = stretch[j] * (j + 1);
  }
  const auto X = DirectDft(stretch), Y = DirectDft(weighted);
  // The largest product of the two magnitudes sets the tolerance. A relative error per bin would
  // be too strict where the real part nearly cancels.
  double scale = 0.0;
  for (size_t k = 0; k < X.size(); ++k) scale = std::max(scale, std::abs(X[k]) * std::abs(Y[k]));
  for (size_t k = 0; k < X.size(); ++k)
    ASSERT_NEAR(centroid[k], X[k].real() * Y[k].real() + X[k].imag() * Y[k].imag(), 1e-11 * scale) << k;
}

TEST(D4CGeneralBody, OffsetsBandValuesByF0AndLimitsThemTo0dB) {
  Frame frame(44100);
  const std::vector<double> x = Sum(HarmonicTone(44100, 0.3, 200.0, 20000.0, [](int h, double) { return 0.3 / h; }),
                                    BandNoise(44100, 13230, 8000.0, 16000.0, 0.01, 5));
  // The offset is (f0 - 100) / 50 dB: 47 Hz gives -1.06, 150 Hz gives 1 and 400 Hz gives 6.
  const struct { double f0, offset; } cases[] = {{100.0, 0.0}, {47.0, -1.06}, {150.0, 1.0}, {400.0, 6.0}};
  for (const auto& c : cases) {
    // The steps are run by hand and then through D4CGeneralBody from the same seed. The centroid
    // must come before the power, because both draw noise and the order decides which values each
    // one gets.
    randn_reseed();
    std::vector<double> centroid = frame.StaticCentroid(x, c.f0, 0.15);
    std::vector<double> power = frame.SmoothedPower(x, c.f0, 0.15);
    std::vector<double> delay(power.size());
    GetStaticGroupDelay(centroid.data(), power.data(), 44100, c.f0, frame.fft_size, delay.data());
    std::vector<double> raw(5);
    GetCoarseAperiodicity(delay.data(), 44100, frame.fft_size, 5, frame.window.data(), frame.window_length,
                          frame.fft.get(), raw.data());

    randn_reseed();
    const std::vector<double> bands = frame.Bands(x, c.f0, 0.15);
    for (int b = 0; b < 5; ++b) {
      ASSERT_LE(raw[b], 0.0);
      EXPECT_NEAR(bands[b], std::min(raw[b] + c.offset, 0.0), 1e-12) << c.f0 << " band " << b + 1;
    }
    // With 6 dB added at least one band must hit the limit, which shows that the clamp to exactly
    // 0 was really exercised.
    if (c.f0 == 400.0) {
      EXPECT_EQ(*std::max_element(bands.begin(), bands.end()), 0.0);
    }
  }
}

TEST(D4CGeneralBody, DrawsThreeStretchesOfNoise) {
  Frame frame(16000);
  const std::vector<double> x = WhiteNoise(16000, 0.1, 12);
  for (const double f0 : {47.0, 123.4, 600.0}) {
    randn_reseed();
    frame.Bands(x, f0, 0.5);
    const double next = randn();
    // At 47 Hz the half window is 681 samples, so one stretch has 1363 and the three together draw
    // 4089 values.
    EXPECT_EQ(next, NoiseValueAfter(3 * (2 * HalfWindow(16000, 4.0, f0) + 1))) << f0;
  }
}

TEST(D4CCoarse, BandOfASmoothGroupDelayIsPeriodicAndOfANoisyOneIsNot) {
  Frame frame(44100);
  const int bins = frame.fft_size / 2 + 1;
  std::vector<double> smooth(bins), noisy = WhiteNoise(static_cast<size_t>(bins), 1.0, 13);
  // A period of 37 bins puts about 15 cycles into a band of 557 bins. The energy of its transform
  // gathers in a few bins, whereas that of the noise spreads over all of them, and this contrast
  // is what the band value measures.
  for (int k = 0; k < bins; ++k) smooth[k] = std::cos(2.0 * kPi * k / 37.0);
  std::vector<double> smooth_bands(5), noisy_bands(5);
  GetCoarseAperiodicity(smooth.data(), 44100, frame.fft_size, 5, frame.window.data(), frame.window_length,
                        frame.fft.get(), smooth_bands.data());
  GetCoarseAperiodicity(noisy.data(), 44100, frame.fft_size, 5, frame.window.data(), frame.window_length,
                        frame.fft.get(), noisy_bands.data());
  for (int b = 0; b < 5; ++b) {
    EXPECT_LT(smooth_bands[b], -40.0) << b;
    EXPECT_GT(noisy_bands[b], -3.0) << b;
    EXPECT_LE(noisy_bands[b], 0.0) << b;
  }
}

// ---------------------------------------------------------------------------------------------
// A frame whose smoothed power cancels to exactly 0 above its harmonics

// Harmonics of 150 Hz up to 3.5 kHz at 44.1 kHz, falling as 1/h: the Hann stretch's leakage above
// 3.5 kHz falls below the rounding of the smoothing's running sums from about 6 kHz on.
std::vector<double> PeriodicTone(double noise_floor) {
  std::vector<double> x = HarmonicTone(
      44100, 1.0, 150.0, 3500.0, [](int h, double) { return 0.1 / h; }, [](int) { return kPi / 2; });
  if (noise_floor > 0.0) x = Sum(x, WhiteNoise(x.size(), noise_floor, 17));
  return x;
}

TEST(D4CGroupDelay, BinsWithoutSmoothedPowerGetNoDelayInsteadOfInfinity) {
  // Bins 2 and 3 have no power: a plain division would give infinity for 1e-30 / 0 and NaN for 0 /
  // 0. The smoothing that follows would carry either into other bins, so all nine values are
  // checked.
  const std::vector<double> centroid = {2.0, -3.0, 1e-30, 0.0, 4.0, 5.0, 6.0, 7.0, 8.0};
  const std::vector<double> power = {1.0, 2.0, 0.0, 0.0, 2.0, 2.0, 2.0, 2.0, 2.0};
  std::vector<double> delay(9);
  GetStaticGroupDelay(centroid.data(), power.data(), 16, 1.0, 16, delay.data());
  for (double v : delay) EXPECT_TRUE(std::isfinite(v));
}

TEST(D4CGroupDelay, PeriodicFrameWithoutNoiseFloorKeepsItsPeriodicBands) {
  const std::vector<double> x = PeriodicTone(0.0);
  Frame frame(44100);
  int frames_meeting_the_fault = 0;
  // This takes 101 frames, 10 ms apart, across the one-second tone, including both ends where the
  // window reaches past the signal.
  for (int i = 0; i <= 200; i += 2) {
    const double position = i * 0.005;
    const std::vector<double> power = frame.SmoothedPower(x, 150.0, position);
    // Band 1 spans bins 0 .. 2 * hL: a zero there used to turn every band into 0 dB.
    if (std::find(power.begin(), power.begin() + frame.window_length, 0.0) != power.begin() + frame.window_length)
      ++frames_meeting_the_fault;
    const std::vector<double> bands = frame.Bands(x, 150.0, position);
    EXPECT_LT(bands[0], -10.0) << "frame " << i;
  }
  EXPECT_GT(frames_meeting_the_fault, 10);  // the fixture does reach the fault
}

TEST(D4CGroupDelay, WithANoiseFloorNoBinLacksPowerSoResultsAreThoseOfThePlainQuotient) {
  const std::vector<double> x = PeriodicTone(1e-6);
  Frame frame(44100);
  for (int i = 0; i <= 200; i += 10) {
    const double position = i * 0.005;
    randn_reseed();
    const std::vector<double> centroid = frame.StaticCentroid(x, 150.0, position);
    const std::vector<double> power = frame.SmoothedPower(x, 150.0, position);
    // Nonzero power in every bin is the precondition for the comparison below: the handling of
    // empty bins then never acts, and the result must equal the plain quotient.
    for (double p : power) ASSERT_NE(p, 0.0) << "frame " << i;

    std::vector<double> delay(power.size()), plain(power.size()), trend(power.size());
    GetStaticGroupDelay(centroid.data(), power.data(), 44100, 150.0, frame.fft_size, delay.data());
    for (size_t k = 0; k < plain.size(); ++k) plain[k] = centroid[k] / power[k];
    // The quotient is smoothed in place over half of F0, and the trend is then taken from that
    // smoothed curve over the full F0. Only afterwards is the trend subtracted. The result is
    // compared bit for bit, so this order must match GetStaticGroupDelay.
    LinearSmoothing(plain.data(), 75.0, 44100, frame.fft_size, plain.data());
    LinearSmoothing(plain.data(), 150.0, 44100, frame.fft_size, trend.data());
    for (size_t k = 0; k < plain.size(); ++k) plain[k] -= trend[k];
    ASSERT_EQ(delay, plain) << "frame " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// From band values to output bins

TEST(D4CAperiodicity, InterpolatesInDecibelsAndReturnsAmplitudeRatios) {
  const int fs = 16000, fft_size = 2048;
  const std::vector<double> axis = GetCoarseFrequencyAxis(fs, 1);
  ASSERT_EQ(axis, (std::vector<double>{0.0, 3000.0, 8000.0}));
  const std::vector<double> frequencies = GetFrequencyAxis(fs, fft_size);
  for (const double band : {0.0, -12.5}) {
    const std::vector<double> coarse = {-60.0, band, -1e-12};
    // A row has 1025 values, and the one extra cell must still be NaN at the end.
    std::vector<double> row(fft_size / 2 + 2, kNaN);
    GetAperiodicity(axis.data(), coarse.data(), 1, frequencies.data(), fft_size, row.data());
    // The three anchors of the axis are checked at bins 0, 384 and 1024. For a band value of -12.5
    // dB, bin 192 at 1500 Hz must hold the mean in decibels, -36.25 dB or about 0.0154; a mean of
    // the two amplitudes would be far larger.
    EXPECT_EQ(row[0], RuntimePow(10.0, -3.0));
    EXPECT_EQ(row[384], RuntimePow(10.0, band / 20.0));  // bin 384 is 3000 Hz exactly
    EXPECT_NEAR(row[1024], std::pow(10.0, -1e-12 / 20.0), 1e-15);
    EXPECT_NEAR(row[1024], 0.99999999999988, 1e-14);
    EXPECT_TRUE(std::isnan(row[1025]));
    // 1500 Hz lies half way between -60 dB and the band value.
    EXPECT_NEAR(row[192], std::pow(10.0, (-60.0 + band) / 2 / 20.0), 1e-15);
  }
}

}  // namespace
}  // namespace Korvel
