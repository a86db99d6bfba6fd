#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "common/cpu.h"
#include "common/fft.h"
#include "common/kernels.h"
#include "dio/dio_internal.h"
#include "support/fft_plan_owner.h"
#include "support/synthetic_signals.h"

namespace Korvel::dio_internal {
namespace {

constexpr double kSentinel = 12345.0;

// Magnitude of the filter's response at `hz`, by direct evaluation of its circular taps.
double Response(const std::vector<double>& filter, double fs, double hz) {
  const int n = static_cast<int>(filter.size());
  std::complex<double> sum = 0.0;
  for (int j = 0; j < n; ++j) {
    const int t = j < n / 2 ? j : j - n;
    sum += filter[j] * std::polar(1.0, -2.0 * testing::kPi * hz * t / fs);
  }
  return std::abs(sum);
}

TEST(DesignLowCutFilterTest, ZeroPhaseLayoutAt16kHz) {
  // 16000 Hz: 641 taps, centre offset 320, in the shortest transform that holds them.
  const int N = 641;
  const int s = 320;
  const int fft_size = 1024;
  std::vector<double> filter(fft_size, kSentinel);
  DesignLowCutFilter(N, fft_size, filter.data());

  double sum = 0.0;
  for (int k = 1; k <= N; ++k) sum += 0.5 - 0.5 * std::cos(k * 2.0 * testing::kPi / (N + 1));
  EXPECT_NEAR(filter[0], 1.0 - 1.0 / sum, 1e-15);  // w[320] is the Hann peak, 1.0
  for (int j = 1; j <= s; ++j) EXPECT_NEAR(filter[j], filter[fft_size - j], 1e-17) << j;
  for (int j = s + 1; j < fft_size - s; ++j) ASSERT_EQ(filter[j], 0.0) << j;

  double taps = 0.0;
  for (double v : filter) taps += v;
  EXPECT_NEAR(taps, 0.0, 1e-14);
  EXPECT_LT(filter[1], 0.0);
}

TEST(DesignLowCutFilterTest, CutsBelowAboutFiftyHertz) {
  std::vector<double> filter(16384);
  DesignLowCutFilter(641, 16384, filter.data());
  EXPECT_NEAR(Response(filter, 16000.0, 0.0), 0.0, 1e-12);
  EXPECT_NEAR(Response(filter, 16000.0, 25.0), 0.5, 0.05);
  for (double hz : {60.0, 100.0, 500.0, 4000.0, 7900.0}) EXPECT_NEAR(Response(filter, 16000.0, hz), 1.0, 0.03) << hz;
}

TEST(DesignLowCutFilterTest, LeavesABufferTooShortUntouched) {
  for (const int fft_size : {512, 641}) {
    std::vector<double> filter(fft_size, kSentinel);
    DesignLowCutFilter(641, fft_size, filter.data());
    for (double v : filter) ASSERT_EQ(v, kSentinel);
  }
}

// The time signal behind bins 0 .. fft_size/2 of a spectrum.
std::vector<double> Inverse(const fft_pair* spectrum, int fft_size) {
  auto copy = std::make_unique<fft_pair[]>(fft_size / 2 + 1);
  for (int k = 0; k <= fft_size / 2; ++k) {
    copy[k][0] = spectrum[k][0];
    copy[k][1] = spectrum[k][1];
  }
  std::vector<double> y(fft_size);
  FftPlanOwner plan(fft_plan_dft_c2r_1d(fft_size, copy.get(), y.data(), 3));
  plan.execute();
  for (double& v : y) v /= fft_size;
  return y;
}

TEST(GetSpectrumForEstimationTest, ShortTransformIsTheUnfilteredMeanRemovedSignal) {
  // 100 samples at 16000 Hz: the 128-point transform cannot hold the 641-tap filter, so the spectrum
  // is that of the prepared signal. The mean includes the trailing zero at index L.
  const int L = 100;
  const double c = 0.75;
  std::vector<double> x(L, c);
  const int fft_size = 128;
  auto spectrum = std::make_unique<fft_pair[]>(fft_size / 2 + 1);
  DioWorkspace workspace(fft_size);
  GetSpectrumForEstimation(x.data(), L, L + 1, 16000.0, 1, spectrum.get(), &workspace);
  const std::vector<double> y = Inverse(spectrum.get(), fft_size);
  for (int i = 0; i < L; ++i) ASSERT_NEAR(y[i], c / (L + 1), 1e-14) << i;
  EXPECT_NEAR(y[L], -c * L / (L + 1), 1e-14);
  for (int i = L + 1; i < fft_size; ++i) ASSERT_NEAR(y[i], 0.0, 1e-14) << i;
}

TEST(GetSpectrumForEstimationTest, FilteredSpectrumHasNoDc) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.3, 1.0);  // a large DC offset
  for (const int ratio : {1, 3}) {
    std::vector<double> x(4000);
    for (double& v : x) v = noise(rng);
    const int y_length = 4000 / ratio + 1;
    const int fft_size = 8192;
    const std::size_t bins = fft_size / 2 + 1;
    auto spectrum = std::make_unique<fft_pair[]>(bins);
    DioWorkspace workspace(fft_size);
    GetSpectrumForEstimation(x.data(), 4000, y_length, 16000.0 / ratio, ratio, spectrum.get(), &workspace);
    EXPECT_NEAR(spectrum[0][0], 0.0, 1e-9) << "ratio " << ratio;
    EXPECT_EQ(spectrum[0][1], 0.0);
    // The signal itself survives above the cut: the spectrum is not zeroed out.
    double energy = 0.0;
    for (std::size_t k = 0; k < bins; ++k) energy += spectrum[k][0] * spectrum[k][0];
    EXPECT_GT(energy, 1e3) << "ratio " << ratio;
  }
}

TEST(GetSpectrumForEstimationTest, DecimationKeepsTheToneAtItsFrequency) {
  // 300 Hz at 16000 Hz decimated by 4: the peak sits at 300 Hz on the 4000 Hz axis.
  const std::vector<double> x = testing::HarmonicSignal(16000, 0.5, [](double) { return 300.0; });
  const int ratio = 4;
  const int y_length = static_cast<int>(x.size()) / ratio + 1;
  const int fft_size = 4096;
  auto spectrum = std::make_unique<fft_pair[]>(fft_size / 2 + 1);
  DioWorkspace workspace(fft_size);
  GetSpectrumForEstimation(x.data(), static_cast<int>(x.size()), y_length, 4000.0, ratio, spectrum.get(), &workspace);
  int peak = 0;
  double best = 0.0;
  for (int k = 0; k <= fft_size / 2; ++k) {
    const double p = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    if (p > best) {
      best = p;
      peak = k;
    }
  }
  EXPECT_NEAR(peak * 4000.0 / fft_size, 300.0, 4000.0 / fft_size);
}

// The band filters' spectra are multiplied bin by bin with the build's kernel (WebAssembly SIMD in
// the package's SIMD module): the same bits as the products and sums in order, signed zeros,
// infinities and an odd count included.
TEST(DioSpectrum, SpectraMultiplyBinByBinWithTheSameBitsInEveryKernel) {
  std::mt19937 rng(7u);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  constexpr int kBins = 37;
  std::vector<double> a(2 * kBins), b(2 * kBins);
  for (double& v : a) v = value(rng);
  for (double& v : b) v = value(rng);
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[][4] = {{0.0, -0.0, -0.0, 0.0}, {-0.0, -0.0, 0.0, -0.0}, {1e308, 1e308, 4.0, -4.0},
                                {inf, 1.0, 2.0, 0.5}, {1e-310, -3e-310, 0.5, 1e-8}};
  for (int i = 0; i < 5; ++i) {
    a[2 * i] = specials[i][0];
    a[2 * i + 1] = specials[i][1];
    b[2 * i] = specials[i][2];
    b[2 * i + 1] = specials[i][3];
  }
  std::vector<double> expected(2 * kBins), kernel(2 * kBins), portable(2 * kBins);
  for (int k = 0; k < kBins; ++k) {
    expected[2 * k] = a[2 * k] * b[2 * k] - a[2 * k + 1] * b[2 * k + 1];
    expected[2 * k + 1] = a[2 * k] * b[2 * k + 1] + a[2 * k + 1] * b[2 * k];
  }
  kernels::MultiplySpectra(a.data(), b.data(), kBins, kernel.data(), KernelIsa());
  kernels::MultiplySpectra(a.data(), b.data(), kBins, portable.data(), Isa::portable);
  for (int i = 0; i < 2 * kBins; ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(kernel[i]) && std::isnan(portable[i])) << i;
      continue;
    }
    EXPECT_EQ(std::memcmp(&kernel[i], &expected[i], sizeof(double)), 0) << i << ": " << kernel[i];
    EXPECT_EQ(std::memcmp(&portable[i], &expected[i], sizeof(double)), 0) << i << ": " << portable[i];
  }
}

}  // namespace
}  // namespace Korvel::dio_internal
