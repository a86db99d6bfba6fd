/*
 * Tests the spectral envelope estimator from the inside out: the size rule and effective floor,
 * then windowing, power spectrum, cepstral smoothing and noise floor one by one, then CheapTrick
 * as a whole, and last the arguments it refuses. The single stages are compared with direct sums
 * or known results, and the whole with its own frame body applied by hand. The stages draw from a
 * noise generator whose state lives on between calls, so tests that count or repeat draws reseed
 * it first. Output is prefilled with NaN or a fixed number to reveal cells left unwritten or
 * wrongly written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvel/cheaptrick.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cheaptrick/cheaptrick_internal.h"
#include "common/fft.h"
#include "common/smoothing.h"
#include "support/spectral_signals.h"

namespace Korvel {
namespace {

using namespace cheaptrick_internal;
using namespace spectral_testing;
using ::testing::HasSubstr;

// Marks cells as untouched. It compares unequal even to itself, so tests look for it with isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The size depends on the rate, so an option made here fits only signals of the same fs.
CheapTrickOption DefaultOption(int fs) {
  CheapTrickOption option{};
  InitializeCheapTrickOption(fs, &option);
  return option;
}

// The next `count` values of a freshly reseeded generator, then the one after them.
double NoiseValueAfter(int count) {
  // Moves the shared generator, so a test must store the value it wants to compare before calling
  // this.
  randn_reseed();
  for (int i = 0; i < count; ++i) randn();
  return randn();
}

// ---------------------------------------------------------------------------------------------
// Sizes and the frames' F0

TEST(CheapTrickSizes, TransformSizeFollowsRateAndFloor) {
  // Each size is the smallest power of two that holds three periods of the floor: at 16000 Hz and
  // 71 Hz these are about 676 samples, hence 1024; at 40 Hz they are 1200, hence 2048.
  const struct {
    int fs;
    double f0_floor;
    int fft_size;
  } cases[] = {{8000, 71.0, 512},   {16000, 71.0, 1024}, {22050, 71.0, 1024}, {44100, 71.0, 2048},
               {48000, 71.0, 2048}, {96000, 71.0, 4096}, {16000, 40.0, 2048}, {16000, 500.0, 128}};
  for (const auto& c : cases) {
    CheapTrickOption option{};
    option.f0_floor = c.f0_floor;
    EXPECT_EQ(GetFFTSizeForCheapTrick(c.fs, &option), c.fft_size) << c.fs << " Hz, floor " << c.f0_floor;
  }
}

TEST(CheapTrickSizes, InitializerSetsEveryFieldToItsDefault) {
  // Starts from values that are all wrong, so a field the initializer skipped would be noticed.
  CheapTrickOption option{1.0, 2.0, 3};
  InitializeCheapTrickOption(44100, &option);
  EXPECT_EQ(option.q1, -0.15);
  EXPECT_EQ(option.f0_floor, 71.0);
  EXPECT_EQ(option.fft_size, 2048);
  // The constant holds the same values but the rate-dependent size, which CheapTrick refuses.
  EXPECT_EQ(kDefaultCheapTrickOption.q1, option.q1);
  EXPECT_EQ(kDefaultCheapTrickOption.f0_floor, option.f0_floor);
  EXPECT_EQ(kDefaultCheapTrickOption.fft_size, 0);
  EXPECT_EQ(GetFFTSizeForCheapTrick(44100, &kDefaultCheapTrickOption), option.fft_size);
}

TEST(CheapTrickFrames, EffectiveFloorDecidesWhichFramesGetTheDefaultF0) {
  // The lowest F0 whose window still fits the transform: 3 * 16000 / (1024 - 3) = 47.0127 Hz.
  EXPECT_DOUBLE_EQ(GetEffectiveF0Floor(16000, 1024), 47.01273261508325);
  EXPECT_DOUBLE_EQ(GetEffectiveF0Floor(48000, 2048), 70.4156479217604);

  // The floor itself already gets 500 Hz, so the comparison is strict: only an F0 above it is
  // analysed as it is. NaN ends up at 500 Hz here too, although CheapTrick refuses it earlier.
  const double floor = GetEffectiveF0Floor(16000, 1024);
  const struct {
    double f0, analysed;
  } cases[] = {{0.0, 500.0}, {-120.0, 500.0}, {kNaN, 500.0}, {floor, 500.0}, {47.02, 47.02}, {220.0, 220.0}};
  for (const auto& c : cases) EXPECT_EQ(GetAnalysedF0(c.f0, floor), c.analysed) << c.f0;

  // Half the window is 1.5 periods: 1.5 * 16000 / 47.02 is about 510.4, cut to 510, which gives 2
  // * 510 + 1 = 1021 samples.
  EXPECT_EQ(2 * GetHalfWindowLength(16000, 47.02) + 1, 1021);  // still fits 1024
  EXPECT_EQ(2 * GetHalfWindowLength(16000, 500.0) + 1, 97);    // three periods of 500 Hz
}

// ---------------------------------------------------------------------------------------------
// Windowing

TEST(CheapTrickWindow, HannOfUnitEnergyCentredOnTheNearestSample) {
  // h is 48 here, so the window has 97 samples.
  const int fs = 16000, h = GetHalfWindowLength(fs, 500.0);
  std::vector<int> base(2 * h + 1), safe(2 * h + 1);
  std::vector<double> window(2 * h + 1);
  // Position 0.5 s is sample 8000 of 16000, far enough from both ends that no index is clamped.
  SetParametersForGetWindowedWaveform(h, 16000, 0.5, fs, 500.0, base.data(), safe.data(), window.data());

  double energy = 0.0;
  for (double w : window) energy += w * w;
  // Unit energy means that the squares add up to 1, not the values themselves.
  EXPECT_NEAR(energy, 1.0, 1e-14);
  EXPECT_NEAR(window.front(), 0.0, 1e-17);  // the Hann window reaches 0 at 1.5 periods
  for (int k = 0; k <= 2 * h; ++k) {
    // base holds the offsets -48 to 48 around the centre, safe the indices 7952 to 8048 into the
    // signal.
    EXPECT_EQ(base[k], k - h);
    EXPECT_EQ(safe[k], 8000 + k - h);
    EXPECT_NEAR(window[k], window[2 * h - k], 1e-16);
  }
  EXPECT_GT(window[h], window[h - 1]);
}

TEST(CheapTrickWindow, FramesAtTheEdgesRepeatTheFirstOrLastSample) {
  const int fs = 16000, h = GetHalfWindowLength(fs, 500.0), x_length = 1000;
  // The positions are the first sample, one second before the signal, the last sample, far behind
  // the signal, and one whose sample number no integer type holds. The centre in that last row is
  // not used.
  const struct {
    double position;
    int centre;
  } cases[] = {{0.0, 0}, {-1.0, -16000}, {(x_length - 1) / 16000.0, x_length - 1}, {10.0, 160000}, {1e300, 0}};
  for (const auto& c : cases) {
    std::vector<int> base(2 * h + 1), safe(2 * h + 1);
    std::vector<double> window(2 * h + 1);
    SetParametersForGetWindowedWaveform(h, x_length, c.position, fs, 500.0, base.data(), safe.data(), window.data());
    for (int k = 0; k <= 2 * h; ++k) {
      // Indices are clamped one at a time: at position 0 the whole left half reads sample 0 while
      // the right half runs on normally. For 1e300 the centre cannot be computed, so the last
      // sample is expected throughout.
      const long long expected = c.position > 1e9 ? x_length - 1 : std::clamp(c.centre + k - h, 0, x_length - 1);
      ASSERT_EQ(safe[k], expected) << "position " << c.position << " k " << k;
    }
  }
}

TEST(CheapTrickWindow, SegmentHasItsWeightedMeanRemovedAndOneNoiseValuePerSample) {
  const int fs = 16000, fft_size = 1024;
  const double f0 = 210.0;
  // 1.5 periods of 210 Hz are about 114.3 samples, so the window has 229.
  const int length = 2 * GetHalfWindowLength(fs, f0) + 1;
  const std::vector<double> x(4000, 0.75);  // a constant: only the noise survives the mean removal
  ForwardRealFFTOwner fft(fft_size);
  // Marks the whole buffer, so the first cell behind the window can show afterwards that it was
  // left alone.
  std::fill_n(fft->waveform, fft_size, kNaN);

  randn_reseed();
  GetWindowedWaveform(x.data(), 4000, fs, f0, 0.1, fft.get());
  // Has to be drawn right after the call. It equals the value that follows `length` draws only if
  // the routine took exactly one per sample.
  const double next = randn();

  EXPECT_EQ(next, NoiseValueAfter(length));
  double sum = 0.0;
  for (int k = 0; k < length; ++k) {
    ASSERT_LT(std::fabs(fft->waveform[k]), 1e-11) << k;
    sum += fft->waveform[k];
  }
  // Removing the weighted mean makes the segment sum to zero, noise included.
  EXPECT_LT(std::fabs(sum), 1e-13);
  EXPECT_TRUE(std::isnan(fft->waveform[length]));  // nothing written past the window
}

// ---------------------------------------------------------------------------------------------
// Power spectrum and cepstral smoothing against direct evaluation

TEST(CheapTrickPowerSpectrum, IsTheFoldedPowerOfTheZeroPaddedSegment) {
  const int fs = 8000, fft_size = 256;
  const double f0 = 180.0;
  const std::vector<double> x = WhiteNoise(2000, 0.3, 7);
  ForwardRealFFTOwner fft(fft_size);
  std::fill_n(fft->waveform, fft_size, kNaN);  // the routine must clear what lies past the window
  GetWindowedWaveform(x.data(), 2000, fs, f0, 0.1, fft.get());
  const int length = 2 * GetHalfWindowLength(fs, f0) + 1;
  // Copied before the next call, because GetPowerSpectrum works in place and overwrites the
  // waveform.
  std::vector<double> segment(fft->waveform, fft->waveform + fft_size);
  // The copy still has NaN behind the window; the direct transform needs the zeros that the
  // routine is expected to put there itself.
  std::fill(segment.begin() + length, segment.end(), 0.0);

  GetPowerSpectrum(fs, f0, fft_size, fft.get());

  std::vector<double> expected(fft_size / 2 + 1);
  const auto X = DirectDft(segment);
  for (size_t k = 0; k < expected.size(); ++k) expected[k] = std::norm(X[k]);
  // The folding of the lowest bins uses the same routine as the code under test, so what this test
  // verifies is the zero padding, the transform and the squaring.
  DCCorrection(expected.data(), f0, fs, fft_size, expected.data());
  // The tolerance follows the strongest bin, since rounding errors of the transform scale with it
  // and would swamp a weak bin's own value.
  const double scale = *std::max_element(expected.begin(), expected.end());
  for (size_t k = 0; k < expected.size(); ++k) ASSERT_NEAR(fft->waveform[k], expected[k], 1e-12 * scale) << k;
}

TEST(CheapTrickSmoothing, LiftersTheLogSpectrumByTheSincAndTheRecoveryLifter) {
  // A small transform keeps the direct sums cheap; their cost grows with the square of the size.
  const int fs = 8000, fft_size = 64, half = fft_size / 2;
  const double f0 = 300.0;
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> dist(0.1, 10.0);
  std::vector<double> power(half + 1);
  for (double& p : power) p = dist(gen);

  for (const double q1 : {0.0, -0.15, -0.09}) {
    // Even log spectrum -> real cepstrum -> liftered -> back, all by direct sums.
    std::vector<double> log_spectrum(fft_size);
    for (int k = 0; k <= half; ++k) log_spectrum[k] = std::log(power[k]);
    // Mirrors bins 1 to 31 into 63 to 33. Only an even spectrum has a purely real cepstrum, which
    // is why the real part is enough below.
    for (int k = 1; k < half; ++k) log_spectrum[fft_size - k] = log_spectrum[k];
    const auto cepstrum = DirectDft(log_spectrum);
    std::vector<double> liftered(half + 1);
    for (int i = 0; i <= half; ++i) {
      const double t = static_cast<double>(i) / fs;
      // At i = 0 the quotient would be 0 / 0; its limit is 1.
      const double sinc = i == 0 ? 1.0 : std::sin(kPi * f0 * t) / (kPi * f0 * t);
      // At t = 0 this is 1 for every q1, so the mean log level is kept. With q1 = -0.15 it rises
      // to 1.6 at half a pitch period, and with q1 = 0 it is 1 everywhere.
      const double recovery = 1.0 - 2.0 * q1 + 2.0 * q1 * std::cos(2.0 * kPi * f0 * t);
      liftered[i] = cepstrum[i].real() * sinc * recovery / fft_size;
    }

    ForwardRealFFTOwner forward(fft_size);
    InverseRealFFTOwner inverse(fft_size);
    // The smoothing takes its power spectrum from the forward transform's waveform, so it must be
    // placed there before the call.
    std::copy(power.begin(), power.end(), forward->waveform);
    std::vector<double> envelope(half + 1);
    SmoothingWithRecovery(f0, fs, fft_size, q1, forward.get(), inverse.get(), envelope.data());

    for (int j = 0; j <= half; ++j) {
      // The inverse transform of an even sequence as a cosine sum: the terms 0 and `half` occur
      // once, those between them twice. The alternating sign is cos(pi * j) of the last term.
      double y = liftered[0] + (j % 2 ? -1.0 : 1.0) * liftered[half];
      for (int i = 1; i < half; ++i) y += 2.0 * liftered[i] * std::cos(2.0 * kPi * i * j / fft_size);
      // The sum is a log spectrum, so exp brings it back to power. The ratio makes the tolerance
      // relative, equal for strong and weak bins.
      ASSERT_NEAR(envelope[j] / std::exp(y), 1.0, 1e-12) << "q1 " << q1 << " bin " << j;
    }
  }
}

TEST(CheapTrickSmoothing, KeepsAConstantSpectrum) {
  const int fs = 16000, fft_size = 1024;
  ForwardRealFFTOwner forward(fft_size);
  InverseRealFFTOwner inverse(fft_size);
  // The log of a constant has only the cepstral term 0, where both lifters are 1, so the level
  // must come back unchanged.
  std::fill_n(forward->waveform, fft_size / 2 + 1, 3.5);
  std::vector<double> envelope(fft_size / 2 + 1);
  SmoothingWithRecovery(130.0, fs, fft_size, -0.15, forward.get(), inverse.get(), envelope.data());
  for (double e : envelope) ASSERT_NEAR(e, 3.5, 3.5e-13);
}

TEST(CheapTrickNoise, FloorDrawsOneValuePerBinAndOnlyAdds) {
  const int fft_size = 64;
  // 33 bins plus one guard cell, which the next line sets to NaN.
  std::vector<double> spectrum(fft_size / 2 + 2, 1.0);
  spectrum.back() = kNaN;
  randn_reseed();
  // Input and output are the same array, so the call has to work in place.
  AddInfinitesimalNoise(spectrum.data(), fft_size, spectrum.data());
  const double next = randn();
  EXPECT_EQ(next, NoiseValueAfter(fft_size / 2 + 1));
  for (int k = 0; k <= fft_size / 2; ++k) {
    EXPECT_GE(spectrum[k], 1.0);
    // The bound is six steps of double precision at 1.0, so the noise can lift a zero bin without
    // changing a real level noticeably.
    EXPECT_LE(spectrum[k], 1.0 + 6.0 * 2.220446049250313e-16);
  }
  EXPECT_TRUE(std::isnan(spectrum.back()));
}

// ---------------------------------------------------------------------------------------------
// The estimator

struct Analysed {
  std::vector<std::vector<double>> rows;
};

// Runs CheapTrick on rows full of NaN and returns copies of them. The frame count comes from f0,
// so times must be at least as long, and option.fft_size sets the row length. A guard value behind
// every row shows whether the estimator wrote too far.
Analysed RunCheapTrick(const std::vector<double>& x, int fs, const std::vector<double>& f0,
                       const std::vector<double>& times, const CheapTrickOption& option) {
  const int bins = option.fft_size / 2 + 1;
  Rows rows(static_cast<int>(f0.size()), bins, kNaN);
  CheapTrick(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(), static_cast<int>(f0.size()), &option,
             rows.get());
  Analysed result;
  for (int i = 0; i < rows.count(); ++i) {
    EXPECT_TRUE(std::isnan(rows.guard(i))) << "row " << i << " overrun";
    result.rows.push_back(rows.values(i));
  }
  return result;
}

TEST(CheapTrick, FillsEveryRowWithExactlyHalfPlusOnePositiveValues) {
  const int fs = 16000;
  const std::vector<double> x =
      Sum(HarmonicTone(fs, 0.3, 140.0, 7000.0, [](int h, double) { return 0.2 / h; }), WhiteNoise(4800, 1e-3, 1));
  // Voiced, unvoiced, at the effective floor, just above it, before and after the signal.
  const std::vector<double> f0 = {140.0, 0.0, GetEffectiveF0Floor(fs, 1024), 47.02, 140.0, 140.0};
  // Pairs with f0 by index. The signal lasts 0.3 s, so the last two frames are centred outside it,
  // one on each side.
  const std::vector<double> times = {0.1, 0.1, 0.1, 0.1, -0.05, 0.35};
  for (const auto& rows : RunCheapTrick(x, fs, f0, times, DefaultOption(fs)).rows) {
    ASSERT_EQ(rows.size(), 513u);
    // As the rows began as NaN, the finite test also proves that every cell was written.
    for (double v : rows) ASSERT_TRUE(std::isfinite(v) && v > 0.0);
  }
}

TEST(CheapTrick, IsTheFrameBodyAppliedInOrderAfterOneReseed) {
  const int fs = 16000;
  const std::vector<double> x = WhiteNoise(3200, 0.1, 2);
  const std::vector<double> f0 = {0.0, 120.0, 30.0, 260.0};
  const std::vector<double> times = FrameTimes(4, 0.04);
  const CheapTrickOption option = DefaultOption(fs);
  const Analysed analysed = RunCheapTrick(x, fs, f0, times, option);

  // The frames share one generator, so the loop below must start from the same seed and run in the
  // same order; swapping two frames would change the noise they get.
  randn_reseed();
  ForwardRealFFTOwner forward(1024);
  InverseRealFFTOwner inverse(1024);
  // The F0 after the floor rule: 30 Hz lies below the 47.01 Hz floor and is treated like the
  // unvoiced 0.
  const double analysed_f0[] = {500.0, 120.0, 500.0, 260.0};
  for (int i = 0; i < 4; ++i) {
    // The body gets a buffer of the full transform size; only its first 513 values make up the
    // frame's row. The comparison is exact.
    std::vector<double> envelope(1024);
    CheapTrickGeneralBody(x.data(), 3200, fs, analysed_f0[i], 1024, times[i], option.q1, forward.get(), inverse.get(),
                          envelope.data());
    envelope.resize(513);
    EXPECT_EQ(analysed.rows[i], envelope) << "frame " << i;
  }
}

TEST(CheapTrick, RepeatsBitIdenticallyWhateverNoiseWasDrawnInBetween) {
  const int fs = 22050;
  const std::vector<double> x = WhiteNoise(8000, 0.2, 4);
  const std::vector<double> f0 = {0.0, 150.0, 151.5, 0.0, 90.0};
  const std::vector<double> times = FrameTimes(5, 0.05);
  const CheapTrickOption option = DefaultOption(fs);

  const Analysed first = RunCheapTrick(x, fs, f0, times, option);
  // Moves the generator to another place, so the second run can match only if CheapTrick reseeds
  // by itself.
  for (int i = 0; i < 1234; ++i) randn();
  const Analysed second = RunCheapTrick(x, fs, f0, times, option);
  EXPECT_EQ(first.rows, second.rows);

  // Each thread has its own generator: concurrent runs neither race nor disturb each other.
  std::vector<Analysed> concurrent(3);
  std::vector<std::thread> threads;
  for (auto& result : concurrent) threads.emplace_back([&] { result = RunCheapTrick(x, fs, f0, times, option); });
  // All threads must have ended before their results are read.
  for (auto& thread : threads) thread.join();
  for (const auto& result : concurrent) EXPECT_EQ(result.rows, first.rows);
}

TEST(CheapTrick, EnvelopeOfAFilteredHarmonicTonePeaksAtItsFormants) {
  const int fs = 16000;
  const double f0 = 125.0;
  const std::vector<Formant> formants = {{700.0, 90.0}, {1220.0, 110.0}, {2600.0, 160.0}};
  const std::vector<double> x =
      HarmonicTone(fs, 0.4, f0, 7800.0, [&](int, double f) { return 0.05 * FormantGain(formants, fs, f); });
  const std::vector<double> times = {0.15, 0.2, 0.25};
  const std::vector<double> contour(times.size(), f0);
  CheapTrickOption option = DefaultOption(fs);
  option.q1 = -0.09;
  // 16000 / 1024 = 15.625 Hz per bin, so the 125 Hz harmonics fall exactly on every eighth bin and
  // need no interpolation.
  const double bin_hz = static_cast<double>(fs) / option.fft_size;

  for (const auto& row : RunCheapTrick(x, fs, contour, times, option).rows) {
    // At the harmonics the envelope follows the filter up to one constant gain.
    std::vector<double> excess;
    // Harmonics 2 to 28. The envelope is a power and takes 10 log10, the filter gain is an
    // amplitude and takes 20 log10, so the difference is in dB on both sides.
    for (int h = 2; h * f0 <= 3500.0; ++h)
      excess.push_back(10.0 * std::log10(row[static_cast<size_t>(h * f0 / bin_hz)]) -
                       20.0 * std::log10(FormantGain(formants, fs, h * f0)));
    // The overall gain is not known beforehand; subtracting the mean removes it and leaves only
    // the error in shape, at most 1.5 dB.
    const double mean = std::accumulate(excess.begin(), excess.end(), 0.0) / static_cast<double>(excess.size());
    for (size_t i = 0; i < excess.size(); ++i) EXPECT_NEAR(excess[i], mean, 1.5) << "harmonic " << i + 2;

    // Its strongest bin within 300 Hz of each formant lies within one harmonic of it.
    for (const Formant& formant : formants) {
      // For 700 Hz the centre is bin 44 and the reach 19 bins, so bins 25 to 62 are searched. The
      // reach is small enough to keep the neighbouring formants out.
      const int centre = static_cast<int>(formant.frequency / bin_hz);
      const int reach = static_cast<int>(300.0 / bin_hz);
      const auto peak = std::max_element(row.begin() + centre - reach, row.begin() + centre + reach);
      EXPECT_NEAR(static_cast<double>(peak - row.begin()) * bin_hz, formant.frequency, f0) << formant.frequency;
    }
  }
}

TEST(CheapTrick, AnalysesAnF0JustInsideTheFoldingLimit) {
  // trunc(1024 * 7980 / 16000) + 2 = 512: the folding reaches the last bin, and no further.
  const int fs = 16000;
  const std::vector<double> x = WhiteNoise(1600, 0.1, 5);
  // The largest F0 accepted here is below 8000 - 15.625 = 7984.375 Hz; 7990 Hz is among the
  // refused cases further down.
  const Analysed analysed = RunCheapTrick(x, fs, {7980.0}, {0.05}, DefaultOption(fs));
  for (double v : analysed.rows[0]) ASSERT_TRUE(std::isfinite(v));
}

TEST(CheapTrick, WithoutFramesTouchesNothing) {
  const std::vector<double> x(100, 0.0);
  const CheapTrickOption option = DefaultOption(16000);
  // With no frames, the arrays for times, F0 and output may be null; signal and option are still
  // given.
  EXPECT_NO_THROW(CheapTrick(x.data(), 100, 16000, nullptr, nullptr, 0, &option, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Arguments outside the contract

TEST(CheapTrickArguments, SizeRuleRefusesBadRatesAndFloors) {
  // The last floor is positive and finite but so low that three periods would take 4.8e9 samples,
  // more than an int can count.
  const struct {
    int fs;
    double f0_floor;
    const char* message;
  } cases[] = {{0, 71.0, "fs must be > 0"}, {-16000, 71.0, "fs must be > 0"},
               {16000, 0.0, "f0_floor"},    {16000, -71.0, "f0_floor"},
               {16000, kNaN, "f0_floor"},   {16000, std::numeric_limits<double>::infinity(), "f0_floor"},
               {16000, 1e-5, "f0_floor"}};
  for (const auto& c : cases) {
    CheapTrickOption option{-0.15, c.f0_floor, 1024};
    // Catches by hand instead of using EXPECT_THROW, because the message is checked too: it has to
    // name the argument at fault.
    try {
      GetFFTSizeForCheapTrick(c.fs, &option);
      ADD_FAILURE() << "accepted fs " << c.fs << " floor " << c.f0_floor;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  EXPECT_THROW(GetFFTSizeForCheapTrick(16000, nullptr), std::invalid_argument);
  EXPECT_THROW(InitializeCheapTrickOption(16000, nullptr), std::invalid_argument);
  CheapTrickOption option{};
  EXPECT_THROW(InitializeCheapTrickOption(0, &option), std::invalid_argument);
}

TEST(CheapTrickArguments, EstimatorRefusesBeforeWritingAnything) {
  const std::vector<double> x = WhiteNoise(1600, 0.1, 6);
  // The defaults form a valid call with a voiced, an unvoiced and a voiced frame. A case changes
  // only what it needs, so the message it provokes points to that change.
  struct Call {
    std::vector<double> f0 = {120.0, 0.0, 130.0};
    std::vector<double> times = {0.02, 0.04, 0.06};
    int fs = 16000;
    int x_length = 1600;
    bool null_x = false, null_times = false, null_f0 = false, null_table = false, null_row = false;
    int f0_length = 3;
    CheapTrickOption option{-0.15, 71.0, 1024};
    bool null_option = false;
  };
  // Returns a changed copy of the valid call, which keeps the cases independent of each other.
  const auto with = [](auto change) {
    Call call;
    change(call);
    return call;
  };
  // The time limits come from the sample index having to fit an int: 134217.8 s * 16000 Hz =
  // 2147484800, just beyond 2147483648. Numbers in the messages carry up to 17 significant digits,
  // hence 134217.79999999999.
  const struct {
    Call call;
    const char* message;
  } cases[] = {
      {with([](Call& c) { c.null_option = true; }), "option must not be null"},
      {with([](Call& c) { c.fs = 0; }), "fs must be > 0"},
      {with([](Call& c) { c.null_x = true; }), "x must not be null"},
      {with([](Call& c) { c.x_length = 0; }), "x_length must be >= 1"},
      {with([](Call& c) { c.f0_length = -1; }), "f0_length must be >= 0"},
      {with([](Call& c) { c.option.fft_size = 1000; }), "option->fft_size must be a power of two"},
      {with([](Call& c) { c.option.fft_size = 2; }), "option->fft_size must be a power of two"},
      {with([](Call& c) { c.option.q1 = kNaN; }), "option->q1 must be finite"},
      {with([](Call& c) { c.null_times = true; }), "temporal_positions must not be null"},
      {with([](Call& c) { c.null_f0 = true; }), "f0 must not be null"},
      {with([](Call& c) { c.null_table = true; }), "spectrogram must not be null"},
      {with([](Call& c) { c.null_row = true; }), "spectrogram[1] must not be null"},
      {with([](Call& c) { c.f0[2] = 7990.0; }), "f0[2] = 7990 Hz must be below fs / 2 - fs / fft_size = 7984.375"},
      // Frames the estimator cannot place: the same rule as StoneMask's and D4C's.
      {with([](Call& c) { c.f0[2] = std::numeric_limits<double>::infinity(); }), "f0[2] must be finite, got inf"},
      {with([](Call& c) { c.f0[1] = kNaN; }), "f0[1] must be finite, got nan (unvoiced frames are 0)"},
      {with([](Call& c) { c.times[2] = kNaN; }), "temporal_positions[2] must be finite, got nan"},
      {with([](Call& c) { c.times[0] = -std::numeric_limits<double>::infinity(); }),
       "temporal_positions[0] must be finite, got -inf"},
      {with([](Call& c) { c.times[1] = 1e300; }), "temporal_positions[1] = 1.0000000000000001e+300 s is beyond"},
      {with([](Call& c) { c.times[1] = -134217.8; }), "temporal_positions[1] = -134217.79999999999 s is beyond"},
      {with([](Call& c) { c.option.fft_size = 64; }),
       "unvoiced frames are analysed at 500 Hz, which needs a window of 97"},
      {with([](Call& c) {
         // The window of 500 Hz has only 7 samples at this rate and would fit; what fails is the
         // folding limit, 500 - 1000 / 64 = 484.375 Hz.
         c.fs = 1000;
         c.option.fft_size = 64;  // the default size at 1000 Hz
       }),
       "unvoiced frames are analysed at 500 Hz, which must be below fs / 2 - fs / fft_size = 484.375"},
  };
  for (const auto& c : cases) {
    const Call& call = c.call;
    // Sized from call.option even in the null_option case, where only the pointer passed on is
    // null.
    Rows rows(3, call.option.fft_size / 2 + 1, 42.0);
    double** table = rows.get();
    // Clears only the pointer in the table; the cells of row 1 are still read through rows.row
    // below.
    if (call.null_row) table[1] = nullptr;
    try {
      CheapTrick(call.null_x ? nullptr : x.data(), call.x_length, call.fs,
                 call.null_times ? nullptr : call.times.data(), call.null_f0 ? nullptr : call.f0.data(), call.f0_length,
                 call.null_option ? nullptr : &call.option, call.null_table ? nullptr : table);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // Covers the rows before the bad frame too: with f0[2] at fault, rows 0 and 1 must still hold
    // 42, so all frames are checked before the first is written.
    for (int i = 0; i < 3; ++i)
      for (double v : rows.row(i)) ASSERT_EQ(v, 42.0) << c.message;
  }
}

TEST(CheapTrickArguments, LowestRateForTheDefaultSizeIs1033Hz) {
  // Below it the 500 Hz given to unvoiced frames folds past the last bin.
  const std::vector<double> x(200, 0.0);
  const std::vector<double> f0 = {0.0}, times = {0.05};
  // Both rates get a size of 64, so the limit is fs / 2 - fs / 64: 499.875 Hz at 1032, which
  // refuses 500 Hz, and about 500.36 Hz at 1033, which admits it.
  for (const int fs : {1032, 1033}) {
    const CheapTrickOption option = DefaultOption(fs);
    Rows rows(1, option.fft_size / 2 + 1, 0.0);
    if (fs == 1032)
      EXPECT_THROW(CheapTrick(x.data(), 200, fs, times.data(), f0.data(), 1, &option, rows.get()),
                   std::invalid_argument);
    else
      EXPECT_NO_THROW(CheapTrick(x.data(), 200, fs, times.data(), f0.data(), 1, &option, rows.get()));
  }
}

}  // namespace
}  // namespace Korvel
