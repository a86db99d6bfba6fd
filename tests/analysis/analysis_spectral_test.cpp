// The analysis object's envelope and aperiodicity operations: they run the two estimators over the
// stored contour into the record's row tables, and replace those tables on every call.
#include <gtest/gtest.h>
#include <korvel/analysis.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>

#include <stdexcept>
#include <vector>

#include "analysis/analysis_internal.h"
#include "support/spectral_signals.h"

namespace Korvel {
namespace {

// A 180 Hz tone whose partials fall off as 0.3 / h, plus weak noise. The noise gets 0.4 * fs
// samples, 6400 at 16 kHz, to cover the same 0.4 s as the tone.
std::vector<float> Voice(int fs) {
  const std::vector<double> x = spectral_testing::Sum(
      spectral_testing::HarmonicTone(fs, 0.4, 180.0, 0.45 * fs, [](int h, double) { return 0.3 / h; }),
      spectral_testing::WhiteNoise(static_cast<size_t>(0.4 * fs), 1e-3, 31));
  // Narrows the doubles to float. The tests therefore feed the reference estimators from
  // AnalysisAccess::samples, not from this signal before rounding.
  return {x.begin(), x.end()};
}

// Copies the values out, since the next estimation may replace the table they live in. The caller
// must pass the table's real dimensions; the copy reads `columns` values from each row pointer
// without checking.
std::vector<std::vector<double>> Table(const RowTable& table, int rows, int columns) {
  std::vector<std::vector<double>> copy;
  for (int i = 0; i < rows; ++i) copy.emplace_back(table[i], table[i] + columns);
  return copy;
}

TEST(AnalysisSpectral, EnvelopeIsCheapTrickWithTheObjectsSettings) {
  for (const int fs : {16000, 44100}) {
    Analysis a(Voice(fs), fs);
    // The stored contour sets the number of rows, so it has to exist before the envelope is
    // estimated.
    a.F0();
    int fft_size = 0;
    AnalysisAccess::SpectralEnvelopeEstimation(a, &fft_size);
    const Params* p = AnalysisAccess::params(a);
    EXPECT_EQ(fft_size, fs == 16000 ? 1024 : 2048);
    ASSERT_FALSE(p->spectrogram.empty());

    CheapTrickOption option{};
    InitializeCheapTrickOption(fs, &option);
    // Must match the value the object uses, because the rows are compared bit for bit below.
    option.q1 = -0.09;
    spectral_testing::Rows expected(p->f0_length, fft_size / 2 + 1, 0.0);
    // Reads the object's own samples, frame times and contour, so a difference can come from the
    // settings or the table handling but not from the input.
    CheapTrick(AnalysisAccess::samples(a), AnalysisAccess::samples_length(a), fs, p->temporal_positions.data(),
               p->f0.data(), p->f0_length, &option, expected.get());
    for (int i = 0; i < p->f0_length; ++i)
      ASSERT_EQ(Table(p->spectrogram, p->f0_length, fft_size / 2 + 1)[i], expected.values(i)) << fs << " row " << i;
  }
}

TEST(AnalysisSpectral, AperiodicityIsD4CWithTheDefaultThreshold) {
  const int fs = 22050;
  Analysis a(Voice(fs), fs);
  a.F0();
  // An FFT size of 1024 gives 1024 / 2 + 1 = 513 columns.
  AnalysisAccess::AperiodicityEstimation(a, 1024);
  const Params* p = AnalysisAccess::params(a);
  ASSERT_FALSE(p->aperiodicity.empty());

  D4COption option{};
  InitializeD4COption(&option);
  spectral_testing::Rows expected(p->f0_length, 513, 0.0);
  D4C(AnalysisAccess::samples(a), AnalysisAccess::samples_length(a), fs, p->temporal_positions.data(), p->f0.data(),
      p->f0_length, 1024, &option, expected.get());
  int analysed = 0;
  // This is 0.001. The count below tests for equality, so the power has to come out with the same
  // bits as the estimator's.
  const double minus_60_db = spectral_testing::RuntimePow(10.0, -60.0 / 20.0);
  for (int i = 0; i < p->f0_length; ++i) {
    ASSERT_EQ(Table(p->aperiodicity, p->f0_length, 513)[i], expected.values(i)) << i;
    analysed += expected.values(i)[0] == minus_60_db;
  }
  // Requires that value in the first column of more than half the rows, so that the equality above
  // is not shown on unanalysed frames alone.
  EXPECT_GT(analysed, p->f0_length / 2);
}

TEST(AnalysisSpectral, RepeatedCallsReplaceTheTablesWithEqualOnes) {
  // Run under the sanitizers, this also shows that neither the replaced tables nor the last ones leak.
  const int fs = 16000;
  Analysis a(Voice(fs), fs);
  a.F0();
  int fft_size = 0;
  AnalysisAccess::SpectralEnvelopeEstimation(a, &fft_size);
  AnalysisAccess::AperiodicityEstimation(a, fft_size);
  const Params* p = AnalysisAccess::params(a);
  // Copied before the second round, which replaces the tables. The record itself stays in place,
  // so `p` remains usable until Dispose().
  const auto envelope = Table(p->spectrogram, p->f0_length, fft_size / 2 + 1);
  const auto aperiodicity = Table(p->aperiodicity, p->f0_length, fft_size / 2 + 1);

  a.F0();
  AnalysisAccess::SpectralEnvelopeEstimation(a, &fft_size);
  AnalysisAccess::AperiodicityEstimation(a, fft_size);
  EXPECT_EQ(Table(p->spectrogram, p->f0_length, fft_size / 2 + 1), envelope);
  EXPECT_EQ(Table(p->aperiodicity, p->f0_length, fft_size / 2 + 1), aperiodicity);

  AnalysisAccess::AperiodicityEstimation(a, 64);  // another resolution: a new table of 33 columns
  // 64 / 2 + 1 = 33. Copying touches all 33 values of every row, which lets a sanitizer catch a
  // table that is too narrow.
  EXPECT_EQ(Table(p->aperiodicity, p->f0_length, 33).size(), static_cast<size_t>(p->f0_length));
  a.Dispose();
  EXPECT_EQ(AnalysisAccess::params(a), nullptr);
}

TEST(AnalysisSpectral, RefusedCallsKeepThePreviousTables) {
  Analysis a(Voice(16000), 16000);
  a.F0();
  AnalysisAccess::AperiodicityEstimation(a, 512);
  const Params* p = AnalysisAccess::params(a);
  // The row pointer shows that no new table was swapped in, and the copied values show that the
  // old one was not overwritten.
  const double* const* before = p->aperiodicity.rows();
  const auto values = Table(p->aperiodicity, p->f0_length, 257);

  EXPECT_THROW(AnalysisAccess::AperiodicityEstimation(a, 0), std::invalid_argument);
  EXPECT_THROW(AnalysisAccess::SpectralEnvelopeEstimation(a, nullptr), std::invalid_argument);
  EXPECT_EQ(p->aperiodicity.rows(), before);
  EXPECT_EQ(Table(p->aperiodicity, p->f0_length, 257), values);
  EXPECT_TRUE(p->spectrogram.empty());
}

TEST(AnalysisSpectral, EmptySignalIsRefusedAndBeforeF0ThereAreNoRows) {
  Analysis empty(std::vector<float>{}, 16000);
  // An empty signal still gets one frame, so the refusals below come from the missing samples and
  // not from a missing contour.
  empty.F0();
  int fft_size = 0;
  EXPECT_THROW(AnalysisAccess::SpectralEnvelopeEstimation(empty, &fft_size), std::invalid_argument);
  EXPECT_THROW(AnalysisAccess::AperiodicityEstimation(empty, 1024), std::invalid_argument);
  EXPECT_TRUE(AnalysisAccess::params(empty)->spectrogram.empty());
  // A refused call leaves the caller's size as it was.
  EXPECT_EQ(fft_size, 0);

  Analysis fresh(Voice(16000), 16000);
  // Without a contour there are zero frames, which is accepted: the FFT size is still reported and
  // can be passed on.
  AnalysisAccess::SpectralEnvelopeEstimation(fresh, &fft_size);
  AnalysisAccess::AperiodicityEstimation(fresh, fft_size);
  EXPECT_EQ(AnalysisAccess::params(fresh)->f0_length, 0);
  EXPECT_EQ(fft_size, 1024);
}

TEST(AnalysisSpectral, DisposedObjectRefuses) {
  Analysis a(Voice(16000), 16000);
  a.Dispose();
  int fft_size = 0;
  // std::invalid_argument is also a std::logic_error, so both calls get valid arguments to leave
  // disposal as the reason for the throw.
  EXPECT_THROW(AnalysisAccess::SpectralEnvelopeEstimation(a, &fft_size), std::logic_error);
  EXPECT_THROW(AnalysisAccess::AperiodicityEstimation(a, 1024), std::logic_error);
}

}  // namespace
}  // namespace Korvel
