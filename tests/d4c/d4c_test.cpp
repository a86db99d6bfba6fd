// The aperiodicity driver: derived sizes, voicing test, frame order, output rows and refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvel/d4c.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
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
using ::testing::HasSubstr;

// Serves twice: as the fill that makes any number written past a row visible, and as the bad value
// in the refusal cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

D4COption DefaultOption() {
  D4COption option{};
  InitializeD4COption(&option);
  return option;
}

// The rows of one D4C call, each checked for an overrun of its fft_size / 2 + 1 values.
std::vector<std::vector<double>> RunD4C(const std::vector<double>& x, int fs, const std::vector<double>& f0,
                                        const std::vector<double>& times, int fft_size,
                                        const D4COption& option = DefaultOption()) {
  // The rows start out as NaN, so a guard value that is still NaN after the call was not
  // overwritten. Integer division sets the row length: 1024 gives 513 values, 1023 gives 512 and 1
  // gives a single value.
  Rows rows(static_cast<int>(f0.size()), fft_size / 2 + 1, kNaN);
  D4C(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(), static_cast<int>(f0.size()), fft_size, &option,
      rows.get());
  std::vector<std::vector<double>> result;
  for (int i = 0; i < rows.count(); ++i) {
    // NaN never equals itself, so the guard has to be tested with isnan; an equality check would
    // fail even on an untouched row.
    EXPECT_TRUE(std::isnan(rows.guard(i))) << "row " << i << " overrun";
    result.push_back(rows.values(i));
  }
  return result;
}

// The comparison is exact because the value is stored as a constant, not computed. Analysed rows
// cannot be mistaken for it, since they start at 0.001. An empty row also counts as unanalysed, so
// a caller that cares must check the size itself.
bool IsUnanalysed(const std::vector<double>& row) {
  return std::all_of(row.begin(), row.end(), [](double v) { return v == 0.999999999999; });
}

// Runs the voicing test alone. The reseed puts the noise generator where D4C puts it at its own
// start, so these scores are bit for bit the ones D4C compares with the threshold.
// ThresholdIsExclusive depends on that. Note that D4CLoveTrain takes fs before the signal length,
// the reverse of D4C.
std::vector<double> Scores(const std::vector<double>& x, int fs, const std::vector<double>& f0,
                           const std::vector<double>& times) {
  std::vector<double> scores(f0.size());
  randn_reseed();
  D4CLoveTrain(x.data(), fs, static_cast<int>(x.size()), f0.data(), static_cast<int>(f0.size()), times.data(),
               scores.data());
  return scores;
}

// A harmonic tone with energy up to 20 kHz, and the same tone with noise between 10.5 and 13.5 kHz.
std::vector<double> FullBandTone(int fs, double seconds, double f0) {
  // The 0.45 * fs limit keeps the highest harmonic below fs / 2 at low rates: 7200 Hz at 16 kHz
  // and 19845 Hz at 44.1 kHz. The 20 kHz cap takes over at 48 kHz, where 0.45 * fs would be 21600.
  return HarmonicTone(fs, seconds, f0, std::min(20000.0, 0.45 * fs), [](int h, double) { return 0.3 / h; });
}

// ---------------------------------------------------------------------------------------------
// Sizes derived from the rate

TEST(D4COptionTest, InitializerSetsTheDefaultConstant) {
  // Starts from a value other than the default, so the check fails if the initializer leaves the
  // field alone.
  D4COption option{-1.0};
  InitializeD4COption(&option);
  EXPECT_EQ(option.threshold, 0.85);
  EXPECT_EQ(option.threshold, kDefaultD4COption.threshold);
}

TEST(D4CSizes, DerivedValuesAtCommonRates) {
  // Worked for 16 kHz and 2048 points: 3000 Hz is 384 bins, and a window reaching that far to each
  // side has 2 * 384 + 1 = 769 values. The voicing boundaries round up: 100 Hz is bin 12.8, giving
  // 13; 4000 Hz is exactly 512; 7900 Hz is 1011.2, giving 1012. The band count stops growing at 5,
  // as the last three rates show.
  const struct {
    int fs, N, n, L, M, boundary0, boundary1, boundary2;
  } cases[] = {{16000, 2048, 1, 769, 2048, 13, 512, 1012}, {22050, 2048, 2, 557, 2048, 10, 372, 734},
               {24000, 2048, 3, 513, 2048, 9, 342, 675},   {32000, 4096, 4, 769, 4096, 13, 512, 1012},
               {44100, 4096, 5, 557, 4096, 10, 372, 734},  {48000, 4096, 5, 513, 4096, 9, 342, 675},
               {96000, 8192, 5, 513, 8192, 9, 342, 675}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetAnalysisFFTSize(c.fs), c.N) << c.fs;
    EXPECT_EQ(GetNumberOfAperiodicities(c.fs), c.n) << c.fs;
    EXPECT_EQ(GetCoarseWindowLength(c.fs, c.N), c.L) << c.fs;
    const LoveTrainSizes sizes = GetLoveTrainSizes(c.fs);
    EXPECT_EQ(sizes.fft_size, c.M) << c.fs;
    EXPECT_EQ(sizes.boundary0, c.boundary0) << c.fs;
    EXPECT_EQ(sizes.boundary1, c.boundary1) << c.fs;
    EXPECT_EQ(sizes.boundary2, c.boundary2) << c.fs;
  }
}

TEST(D4CSizes, BandCentresAndExcludedBins) {
  // Band centres are multiples of 3000 Hz turned into bins: 3000 * 2048 / 16000 = 384.
  EXPECT_EQ(GetCoarseBandCentre(1, 16000, 2048), 384);
  EXPECT_EQ(GetNumberOfStrongestBins(2048, 769), 21);
  // The axis has two points more than there are bands, 0 Hz and fs / 2, so the last gap is usually
  // not 3000 Hz; here it is 5000.
  EXPECT_EQ(GetCoarseFrequencyAxis(16000, 1), (std::vector<double>{0, 3000, 8000}));

  // Centres are truncated, not rounded: 3000 * 4096 / 44100 = 278.6 becomes 278, and three times
  // that, 835.9, becomes 835.
  const int centres[] = {278, 557, 835, 1114, 1393};
  for (int b = 1; b <= 5; ++b) EXPECT_EQ(GetCoarseBandCentre(b, 44100, 4096), centres[b - 1]) << b;
  EXPECT_EQ(GetNumberOfStrongestBins(4096, 557), 59);
  EXPECT_EQ(GetCoarseFrequencyAxis(44100, 5), (std::vector<double>{0, 3000, 6000, 9000, 12000, 15000, 22050}));

  // A band needs 3000 Hz of room on both sides of its centre, so the first one, at 3000 Hz, needs
  // fs / 2 to reach 6000 Hz. That makes 12000 the lowest rate with a band.
  EXPECT_EQ(GetNumberOfAperiodicities(11999), 0);
  EXPECT_EQ(GetNumberOfAperiodicities(12000), 1);
  EXPECT_EQ(GetNumberOfAperiodicities(8000), 0);
}

TEST(D4CSizes, EveryWindowAndBandFitsItsTransformAtAnyRate) {
  // The uneven steps of 37 and 997 land mostly on rates that are not round, where truncation and
  // rounding could push a window one bin too far.
  for (int fs = 1000; fs <= 200000; fs += fs < 50000 ? 37 : 997) {
    const int N = GetAnalysisFFTSize(fs), n = GetNumberOfAperiodicities(fs), L = GetCoarseWindowLength(fs, N);
    // The longest analysis window spans two periods of the 47 Hz floor on each side of the frame.
    // At 16 kHz that is 2 * 681 + 1 = 1363 samples, which fit in 2048.
    ASSERT_LE(2 * matlab_round(2.0 * fs / 47.0) + 1, N) << fs;
    // The voicing test has a lower floor, 40 Hz, but a shorter window of 1.5 periods each side: 2
    // * 600 + 1 = 1201 samples at 16 kHz.
    ASSERT_LE(2 * matlab_round(1.5 * fs / 40.0) + 1, GetLoveTrainSizes(fs).fft_size) << fs;
    for (int b = 1; b <= n; ++b) {
      // The window length is odd, so L / 2 is the reach on either side of the centre. At 16 kHz
      // the lower edge is exactly 384 - 384 = 0, which leaves no slack.
      ASSERT_GE(GetCoarseBandCentre(b, fs, N) - L / 2, 0) << fs << " band " << b;
      ASSERT_LE(GetCoarseBandCentre(b, fs, N) + L / 2, N / 2) << fs << " band " << b;
    }
    if (n > 0) {
      ASSERT_GE(N / 2 - GetNumberOfStrongestBins(N, L) - 1, 0) << fs;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Rows

TEST(D4C, UnvoicedFramesGetTheUnanalysedValueInEveryBin) {
  const std::vector<double> x = FullBandTone(16000, 0.2, 150.0);
  // An even, an odd and the smallest transform size. The row size is asserted before the content
  // because an empty row would pass IsUnanalysed.
  for (const int fft_size : {1024, 1023, 1}) {
    const auto rows = RunD4C(x, 16000, {0.0, 0.0, 0.0}, {0.0, 0.1, 0.5}, fft_size);
    for (const auto& row : rows) {
      ASSERT_EQ(row.size(), static_cast<size_t>(fft_size / 2 + 1));
      EXPECT_TRUE(IsUnanalysed(row));
    }
  }
}

TEST(D4C, WhiteNoiseFailsTheVoicingTest) {
  const int fs = 16000;
  const std::vector<double> x = WhiteNoise(8000, 0.1, 21);
  const std::vector<double> times = FrameTimes(100);
  const std::vector<double> f0(times.size(), 140.0);
  const std::vector<double> scores = Scores(x, fs, f0, times);
  // Checking the scores first ties the unanalysed rows below to the voicing test and not to some
  // other cause.
  for (double s : scores) EXPECT_LT(s, 0.85);
  for (const auto& row : RunD4C(x, fs, f0, times, 1024)) ASSERT_TRUE(IsUnanalysed(row));
}

TEST(D4C, AnalysedRowsRunFromMinus60dBToAlmost0dB) {
  for (const int fs : {16000, 44100}) {
    const std::vector<double> x = FullBandTone(fs, 0.3, 180.0);
    const std::vector<double> times = {0.1, 0.15, 0.2};
    for (const auto& row : RunD4C(x, fs, {180.0, 180.0, 180.0}, times, 2048)) {
      ASSERT_FALSE(IsUnanalysed(row));
      // The first bin is held at -60 dB, and 10^(-60 / 20) = 0.001.
      EXPECT_DOUBLE_EQ(row.front(), 0.001);
      // The last bin is held at -1e-12 dB, which is about 1 - 1.15e-13. The tolerance is tight
      // enough to tell it from the unanalysed value, 1 - 1e-12.
      EXPECT_NEAR(row.back(), 0.99999999999988, 1e-14);
      for (double v : row) ASSERT_TRUE(v > 0.0 && v <= 1.0);
    }
  }
}

TEST(D4C, HarmonicToneIsAperiodicOnlyWhereNoiseWasAdded) {
  const int fs = 44100, fft_size = 1470;  // bins 100, 200, .. 500 are the band centres 3, 6, .. 15 kHz
  const std::vector<double> tone = FullBandTone(fs, 0.5, 200.0);
  const std::vector<double> noisy = Sum(tone, BandNoise(fs, tone.size(), 10500.0, 13500.0, 0.03, 3));
  const std::vector<double> times = {0.1, 0.2, 0.3, 0.4};
  const std::vector<double> f0(times.size(), 200.0);
  const auto clean_rows = RunD4C(tone, fs, f0, times, fft_size);
  const auto noisy_rows = RunD4C(noisy, fs, f0, times, fft_size);
  const auto db = [](double v) { return 20.0 * std::log10(v); };
  for (size_t i = 0; i < times.size(); ++i) {
    for (int band = 1; band <= 5; ++band) EXPECT_LT(db(clean_rows[i][band * 100]), -40.0) << i << " " << band;
    EXPECT_LT(db(noisy_rows[i][100]), -40.0) << i;
    EXPECT_LT(db(noisy_rows[i][200]), -40.0) << i;
    // The 9 and 15 kHz bands get a looser limit than the two lowest because their windows reach
    // 3000 Hz to each side, to 12 kHz and from 12 kHz, and so overlap the noise at 10.5 to 13.5
    // kHz. The 3 and 6 kHz bands end at 6 and 9 kHz and do not touch it.
    EXPECT_LT(db(noisy_rows[i][300]), -15.0) << i;
    EXPECT_GT(db(noisy_rows[i][400]), -6.0) << i;  // 12 kHz, in the middle of the noise
    EXPECT_LT(db(noisy_rows[i][500]), -15.0) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Voicing test, threshold and frame order

TEST(D4C, ThresholdIsExclusive) {
  const int fs = 16000;
  const std::vector<double> x = Sum(FullBandTone(fs, 0.3, 160.0), WhiteNoise(4800, 0.01, 22));
  const std::vector<double> times = {0.1, 0.2};
  const std::vector<double> f0 = {160.0, 160.0};
  const std::vector<double> scores = Scores(x, fs, f0, times);
  ASSERT_GT(scores[0], 0.85);

  // A threshold equal to the score rejects the frame and the next double below it accepts it,
  // which pins the comparison to strictly greater. A score cannot exceed 1, so thresholds of 1 and
  // 2 reject the frame, while -1 lets it through.
  const struct {
    double threshold;
    bool analysed;
  } cases[] = {{scores[0], false}, {std::nextafter(scores[0], 0.0), true}, {1.0, false}, {2.0, false}, {-1.0, true}};
  for (const auto& c : cases) {
    const auto rows = RunD4C(x, fs, f0, times, 512, D4COption{c.threshold});
    EXPECT_EQ(!IsUnanalysed(rows[0]), c.analysed) << c.threshold;
  }
}

TEST(D4C, IsTheVoicingTestThenTheFrameBodyInFrameOrderAfterOneReseed) {
  const int fs = 22050, fft_size = 1024;
  const std::vector<double> x = Sum(FullBandTone(fs, 0.4, 120.0), WhiteNoise(8820, 0.002, 23));
  // Unvoiced, tested at 40 and analysed at 47, tested at 45 and analysed at 47, plain, outside.
  const std::vector<double> f0 = {0.0, 30.0, 45.0, 120.0, 0.0, 240.0, 120.0};
  const std::vector<double> times = {0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.45};
  const auto rows = RunD4C(x, fs, f0, times, fft_size);

  // Rebuilds the result from the inner functions. The generator is reseeded once, then all frames
  // are voicing-tested, and only then are the bodies run. Testing and analysing frame by frame
  // would hand out the noise in another order and change the bits.
  randn_reseed();
  const LoveTrainSizes sizes = GetLoveTrainSizes(fs);
  ForwardRealFFTOwner test_fft(sizes.fft_size);
  std::vector<double> scores(f0.size(), 0.0);
  // Unvoiced frames are skipped without a call, so they draw no noise; a draw here would shift the
  // noise of the frames after them.
  for (size_t i = 0; i < f0.size(); ++i)
    if (f0[i] != 0.0)
      scores[i] = D4CLoveTrainSub(x.data(), fs, static_cast<int>(x.size()), std::max(f0[i], 40.0), times[i],
                                  sizes.fft_size, sizes.boundary0, sizes.boundary1, sizes.boundary2, test_fft.get());
  const int N = GetAnalysisFFTSize(fs), n = GetNumberOfAperiodicities(fs), L = GetCoarseWindowLength(fs, N);
  std::vector<double> window(L);
  NuttallWindow(L, window.data());
  ForwardRealFFTOwner fft(N);
  const std::vector<double> axis = GetCoarseFrequencyAxis(fs, n), frequencies = GetFrequencyAxis(fs, fft_size);
  int analysed = 0;
  for (size_t i = 0; i < f0.size(); ++i) {
    if (f0[i] == 0.0 || scores[i] <= 0.85) {
      EXPECT_TRUE(IsUnanalysed(rows[i])) << i;
      continue;
    }
    // The two outer entries are fixed end values, and the body fills only the n entries between
    // them, hence the pointer to the second entry below. At 22050 Hz n is 2, so there are four
    // entries.
    std::vector<double> coarse(n + 2, -60.0);
    coarse.back() = -1e-12;
    D4CGeneralBody(x.data(), static_cast<int>(x.size()), fs, std::max(f0[i], 47.0), N, times[i], n, window.data(), L,
                   fft.get(), coarse.data() + 1);
    std::vector<double> expected(fft_size / 2 + 1);
    GetAperiodicity(axis.data(), coarse.data(), n, frequencies.data(), fft_size, expected.data());
    EXPECT_EQ(rows[i], expected) << i;
    ++analysed;
  }
  // Five of the seven frames are voiced, so this keeps the loop from passing merely because nearly
  // all frames were rejected.
  EXPECT_GE(analysed, 4);
  // Below 40 Hz the contour value does not matter: 30 and 35 are tested at 40 and analysed at 47.
  std::vector<double> other = f0;
  other[1] = 35.0;
  EXPECT_EQ(RunD4C(x, fs, other, times, fft_size), rows);
}

TEST(D4C, RepeatsBitIdenticallyWhateverNoiseWasDrawnInBetween) {
  const int fs = 16000;
  const std::vector<double> x = Sum(FullBandTone(fs, 0.3, 140.0), WhiteNoise(4800, 0.01, 24));
  const std::vector<double> times = FrameTimes(40);
  const std::vector<double> f0(times.size(), 140.0);
  const auto first = RunD4C(x, fs, f0, times, 1024);
  for (int i = 0; i < 777; ++i) randn();
  EXPECT_EQ(RunD4C(x, fs, f0, times, 1024), first);

  // The vector gets its full size before the threads start, so the element each thread writes to
  // does not move. Equal results also require that concurrent calls do not take noise from one
  // shared sequence.
  std::vector<std::vector<std::vector<double>>> concurrent(3);
  std::vector<std::thread> threads;
  for (auto& result : concurrent) threads.emplace_back([&] { result = RunD4C(x, fs, f0, times, 1024); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : concurrent) EXPECT_EQ(result, first);
}

// ---------------------------------------------------------------------------------------------
// Low sampling rates

TEST(D4CLowRates, BelowTheTopBoundaryTheVoicingSumsStopAtTheLastBin) {
  const int fs = 11025;
  const LoveTrainSizes sizes = GetLoveTrainSizes(fs);
  // Half of 11025 Hz is 5512.5 Hz, which lies between the middle boundary at 4000 Hz and the top
  // one at 7900 Hz. These two checks make sure the test really runs in that case.
  ASSERT_GT(sizes.boundary2, sizes.fft_size / 2);
  ASSERT_LT(sizes.boundary1, sizes.fft_size / 2);
  const std::vector<double> x = WhiteNoise(5000, 0.1, 25);
  ForwardRealFFTOwner fft(sizes.fft_size);

  randn_reseed();
  const double score = D4CLoveTrainSub(x.data(), fs, 5000, 110.0, 0.2, sizes.fft_size, sizes.boundary0, sizes.boundary1,
                                       sizes.boundary2, fft.get());
  // The second reseed gives the hand-made waveform the same noise as the scored one, which the
  // exact comparison needs.
  randn_reseed();
  std::vector<double> waveform(sizes.fft_size, 0.0);
  GetWindowedWaveform(x.data(), 5000, fs, 110.0, 0.2, 2, 3.0, waveform.data());
  std::copy(waveform.begin(), waveform.end(), fft->waveform);
  fft_execute(fft->plan);
  double low = 0.0, all = 0.0;
  // Both sums come from a single running total: low is its value on reaching the middle boundary.
  // Adding in the same order as the scorer is what allows EXPECT_EQ instead of a tolerance. The
  // first bin counted is the one after boundary0.
  for (int k = sizes.boundary0 + 1; k <= sizes.fft_size / 2; ++k) {
    all += fft->spectrum[k][0] * fft->spectrum[k][0] + fft->spectrum[k][1] * fft->spectrum[k][1];
    if (k == sizes.boundary1) low = all;
  }
  EXPECT_EQ(score, low / all);
  EXPECT_LT(score, 1.0);
}

// At 6000 Hz the spectrum ends at 3000 Hz, below the 4000 Hz boundary. Both sums then stop at the
// same last bin and their ratio is 1, even for noise. The unvoiced frame keeps 0.
TEST(D4CLowRates, BelowTwiceTheMiddleBoundaryEveryVoicedFrameScoresOne) {
  const int fs = 6000;
  const std::vector<double> x = WhiteNoise(3000, 0.1, 26);
  EXPECT_EQ(Scores(x, fs, {130.0, 0.0, 60.0}, {0.1, 0.2, 0.3}), (std::vector<double>{1.0, 0.0, 1.0}));
}

TEST(D4CLowRates, WithoutCoarseBandsAnalysedRowsFollowFromTheEndValues) {
  for (const int fs : {8000, 11025}) {
    ASSERT_EQ(GetNumberOfAperiodicities(fs), 0);
    const std::vector<double> x = FullBandTone(fs, 0.3, 150.0);
    const auto rows = RunD4C(x, fs, {150.0, 0.0}, {0.1, 0.2}, 512);
    // With no bands only the two end values remain, so the row is interpolated straight from -60
    // dB at 0 Hz to almost 0 dB at fs / 2.
    const std::vector<double> axis = {0.0, fs * 0.5}, coarse = {-60.0, -1e-12};
    const std::vector<double> frequencies = GetFrequencyAxis(fs, 512);
    std::vector<double> expected(257);
    GetAperiodicity(axis.data(), coarse.data(), 0, frequencies.data(), 512, expected.data());
    EXPECT_EQ(rows[0], expected) << fs;
    EXPECT_TRUE(IsUnanalysed(rows[1])) << fs;
  }
}

TEST(D4CLowRates, AtRatesWithoutAVoicingBandNoFrameIsAnalysed) {
  // At 150 Hz the first bin above 100 Hz lies past fs / 2: the test has no bins and scores 0.
  const int fs = 150;
  const std::vector<double> x = WhiteNoise(300, 0.1, 27);
  // The score must be exactly 0; dividing one empty sum by another would give NaN and fail here.
  EXPECT_EQ(Scores(x, fs, {50.0}, {0.5}), std::vector<double>{0.0});
  EXPECT_TRUE(IsUnanalysed(RunD4C(x, fs, {50.0}, {0.5}, 16)[0]));
}

// ---------------------------------------------------------------------------------------------
// Arguments outside the contract

TEST(D4CArguments, RefusesBeforeWritingAnything) {
  const std::vector<double> x = WhiteNoise(1600, 0.1, 28);
  // The defaults form a valid call, so a case that changes one member shows which argument caused
  // the refusal. Null pointers need flags of their own because the vectors cannot express them.
  struct Call {
    std::vector<double> f0 = {120.0, 0.0, 130.0};
    std::vector<double> times = {0.02, 0.04, 0.06};
    int fs = 16000, x_length = 1600, f0_length = 3, fft_size = 1024;
    bool null_x = false, null_times = false, null_f0 = false, null_table = false, null_row = false;
    bool null_option = false;
    D4COption option{0.85};
  };
  const auto with = [](auto change) {
    Call call;
    change(call);
    return call;
  };
  const struct {
    Call call;
    const char* message;
  } cases[] = {
      {with([](Call& c) { c.null_option = true; }), "option must not be null"},
      {with([](Call& c) { c.option.threshold = kNaN; }), "option->threshold must not be NaN"},
      {with([](Call& c) { c.fs = 0; }), "fs must be > 0"},
      {with([](Call& c) { c.null_x = true; }), "x must not be null"},
      {with([](Call& c) { c.x_length = 0; }), "x_length must be >= 1"},
      {with([](Call& c) { c.fft_size = 0; }), "fft_size must be >= 1"},
      {with([](Call& c) { c.f0_length = -2; }), "f0_length must be >= 0"},
      {with([](Call& c) { c.null_times = true; }), "temporal_positions must not be null"},
      {with([](Call& c) { c.null_f0 = true; }), "f0 must not be null"},
      {with([](Call& c) { c.null_table = true; }), "aperiodicity must not be null"},
      {with([](Call& c) { c.null_row = true; }), "aperiodicity[1] must not be null"},
      {with([](Call& c) { c.f0[2] = kNaN; }), "f0[2] must be finite, got nan (unvoiced frames are 0)"},
      {with([](Call& c) { c.f0[0] = -std::numeric_limits<double>::infinity(); }), "f0[0] must be finite"},
      {with([](Call& c) { c.times[1] = kNaN; }), "temporal_positions[1] must be finite, got nan"},
      {with([](Call& c) { c.times[2] = std::numeric_limits<double>::infinity(); }),
       "temporal_positions[2] must be finite, got inf"},
      {with([](Call& c) { c.times[0] = -1e300; }), "temporal_positions[0] = -1.0000000000000001e+300 s is beyond"},
      {with([](Call& c) { c.f0[2] = 7993.0; }),
       "f0[2] = 7993 Hz (analysed at 7993 Hz) must be below fs / 2 - fs / N = 7992.1875"},
      {with([](Call& c) {
         c.fs = 100;  // N = 16: even the 47 Hz floor folds past the last bin
         // The first frame's default of 120 Hz would already break the 43.75 Hz limit by itself.
         // Lowering it to 20 shows that the check uses the value after it is raised to 47.
         c.f0[0] = 20.0;
       }),
       "f0[0] = 20 Hz (analysed at 47 Hz) must be below fs / 2 - fs / N = 43.75"},
  };
  for (const auto& c : cases) {
    const Call& call = c.call;
    // The fill is an ordinary number because the check after the call compares with ==, which NaN
    // could never satisfy.
    Rows rows(3, call.fft_size / 2 + 1, 42.0);
    double** table = rows.get();
    // Only the middle row is null, so an implementation that checked each row just before filling
    // it would already have changed row 0.
    if (call.null_row) table[1] = nullptr;
    try {
      D4C(call.null_x ? nullptr : x.data(), call.x_length, call.fs, call.null_times ? nullptr : call.times.data(),
          call.null_f0 ? nullptr : call.f0.data(), call.f0_length, call.fft_size,
          call.null_option ? nullptr : &call.option, call.null_table ? nullptr : table);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    for (int i = 0; i < 3; ++i)
      for (double v : rows.row(i)) ASSERT_EQ(v, 42.0) << c.message;
  }
  EXPECT_THROW(InitializeD4COption(nullptr), std::invalid_argument);
}

TEST(D4CArguments, AcceptsAnF0JustInsideTheFoldingLimitAndNegativeF0) {
  // trunc(2048 * 7992 / 16000) + 2 = 1024: the folding reaches the last bin, and no further.
  const std::vector<double> x = WhiteNoise(1600, 0.1, 29);
  // The threshold of -1 sends both frames through the analysis although noise would normally fail
  // the voicing test. The limit here is 8000 - 16000 / 2048 = 7992.1875 Hz, just above the first
  // value. The negative value is not treated as unvoiced but raised to the floors, as any low F0
  // is.
  const auto rows = RunD4C(x, 16000, {7992.0, -100.0}, {0.05, 0.05}, 256, D4COption{-1.0});
  for (const auto& row : rows)
    for (double v : row) ASSERT_TRUE(v > 0.0 && v <= 1.0);
}

TEST(D4CArguments, OverflowingSamplesEndFullyAperiodicWithoutACrash) {
  // Powers overflow to inf and NaN; the band sort must still stay inside its range, and the NaN band
  // value ends at 0 dB.
  const std::vector<double> x = WhiteNoise(16000, 1e200, 30);
  // Squaring samples near 1e200 would give 1e400, far beyond the largest double of about 1.8e308.
  const auto rows = RunD4C(x, 16000, {150.0, 150.0}, {0.3, 0.6}, 512, D4COption{-1.0});
  for (const auto& row : rows) {
    EXPECT_EQ(row.front(), RuntimePow(10.0, -60.0 / 20.0));
    // Bin 96 is 3000 * 512 / 16000, exactly on the band centre, so the band value shows without
    // interpolation and 0 dB gives exactly 1.
    EXPECT_EQ(row[96], 1.0);  // 3000 Hz, the band centre
  }
}

TEST(D4CArguments, NoFramesIsFine) {
  const std::vector<double> x(10, 0.0);
  const D4COption option = DefaultOption();
  // With zero frames the three per-frame pointers may be null, although the same nulls are refused
  // when there are frames to process.
  EXPECT_NO_THROW(D4C(x.data(), 10, 16000, nullptr, nullptr, 0, 1024, &option, nullptr));
}

}  // namespace
}  // namespace Korvel
