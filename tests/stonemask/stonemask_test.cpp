#include <gtest/gtest.h>
#include <korvel/stonemask.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "common/fft.h"
#include "common/kernels.h"
#include "common/primitives.h"
#include "stonemask/stonemask_internal.h"
#include "support/bits.h"
#include "support/synthetic_signals.h"

namespace Korvel::stonemask_internal {
namespace {

using testing::Bits;


// fs = 8000, 1600 samples, seven harmonics of 210 Hz with amplitude 1/h and phase 0.3 h.
std::vector<double> TestSignal() {
  std::vector<double> x(1600, 0.0);
  for (int n = 0; n < 1600; ++n) {
    for (int h = 1; h <= 7; ++h) x[n] += std::sin(2.0 * testing::kPi * 210.0 * h * n / 8000.0 + 0.3 * h) / h;
  }
  return x;
}

double RefineOne(const std::vector<double>& x, int fs, double position, double f0) {
  double refined = -1.0;
  StoneMask(x.data(), static_cast<int>(x.size()), fs, &position, &f0, 1, &refined);
  return refined;
}

TEST(StoneMaskTest, RefinesTowardsTheTrueF0) {
  const std::vector<double> x = TestSignal();
  struct Case {
    double input;
    double refined;
  };
  // Inputs a few hertz off come close to 210 Hz; inputs far off are accepted within 20 % of the input.
  for (const Case c : {Case{205, 209.99}, Case{215, 209.93}, Case{220, 209.89}, Case{260, 229.00}, Case{120, 105.91}}) {
    EXPECT_NEAR(RefineOne(x, 8000, 0.1, c.input), c.refined, 0.005) << c.input;
  }
}

TEST(StoneMaskTest, RangeGuard) {
  // On silence every processed frame returns its input F0; frames outside (40, fs / 12] give 0.
  const std::vector<double> silence(4800, 0.0);
  struct Case {
    double input;
    double expected;
  };
  const Case cases[] = {
      {0.0, 0.0}, {40.0, 0.0}, {40.000001, 40.000001}, {4000.0, 4000.0}, {4000.5, 0.0}, {-100.0, 0.0}, {1e300, 0.0},
  };
  for (const Case c : cases) EXPECT_EQ(RefineOne(silence, 48000, 0.05, c.input), c.expected) << c.input;
}

// Frames it cannot place are refused, before anything is written, with their index: non-finite F0
// (NaN is no mark of an unvoiced frame) and times that are not finite or name no sample an int holds.
TEST(StoneMaskTest, RefusesFramesItCannotPlace) {
  const std::vector<double> x = TestSignal();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double time, f0;
    const char* message;
  } cases[] = {
      {0.1, nan, "StoneMask: f0[1] must be finite, got nan (unvoiced frames are 0)"},
      {0.1, inf, "StoneMask: f0[1] must be finite, got inf"},
      {0.1, -inf, "StoneMask: f0[1] must be finite, got -inf"},
      {nan, 210.0, "StoneMask: temporal_positions[1] must be finite, got nan"},
      {inf, 0.0, "StoneMask: temporal_positions[1] must be finite, got inf"},
      {-inf, 210.0, "StoneMask: temporal_positions[1] must be finite, got -inf"},
      {1e300, 210.0, "StoneMask: temporal_positions[1] = 1.0000000000000001e+300 s is beyond every sample position"},
      {-268435.5, 210.0, "StoneMask: temporal_positions[1] = -268435.5 s is beyond every sample position"},
  };
  for (const auto& c : cases) {
    const double times[] = {0.05, c.time, 0.15};
    const double f0[] = {210.0, c.f0, 210.0};
    double refined[] = {-1.0, -1.0, -1.0};
    try {
      StoneMask(x.data(), static_cast<int>(x.size()), 8000, times, f0, 3, refined);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(std::string(e.what()).substr(0, std::strlen(c.message)).c_str(), c.message);
    }
    for (const double v : refined) EXPECT_EQ(v, -1.0) << c.message;
  }
  // The last time whose sample position an int holds is accepted: its window repeats the last sample.
  EXPECT_EQ(RefineOne(x, 8000, 268435.45, 210.0), 210.0);
}

TEST(StoneMaskTest, FrameSizes) {
  struct Case {
    int fs;
    double f0;
    FrameSizes expected;
  };
  for (const Case c : {Case{8000, 200.0, {61, 123, 256}}, Case{16000, 100.0, {241, 483, 1024}}}) {
    const FrameSizes s = GetFrameSizes(c.fs, c.f0);
    EXPECT_EQ(s.half_length, c.expected.half_length);
    EXPECT_EQ(s.base_time_length, c.expected.base_time_length);
    EXPECT_EQ(s.fft_size, c.expected.fft_size);
  }
}

TEST(StoneMaskTest, EmptySignalGivesZero) {
  const double position = 0.0, f0 = 200.0;
  double refined = -1.0;
  StoneMask(nullptr, 0, 16000, &position, &f0, 1, &refined);
  EXPECT_EQ(refined, 0.0);
}

TEST(StoneMaskTest, WindowsBeyondTheSignalRepeatItsEdges) {
  const std::vector<double> x = TestSignal();
  // Frames at and before the start, after the end, and far beyond it.
  for (const double position : {0.0, -0.5, 0.3, 1e5, -1e5}) {
    const double refined = RefineOne(x, 8000, position, 210.0);
    EXPECT_TRUE(std::isfinite(refined)) << position;
  }
  // A window entirely before the start sees only the first sample, a constant: the estimate is
  // rejected and the input returned.
  EXPECT_EQ(RefineOne(x, 8000, -0.5, 210.0), 210.0);
}

TEST(StoneMaskTest, HarmonicsAboveNyquistContributeNothing) {
  // A 700 Hz tone at 8000 Hz, input 660 Hz (just below fs / 12): the tentative estimate is about
  // 700 Hz, whose sixth harmonic bin lies beyond N / 2.
  const std::vector<double> x = testing::HarmonicSignal(8000, 0.2, [](double) { return 700.0; });
  const double refined = RefineOne(x, 8000, 0.1, 660.0);
  EXPECT_NEAR(refined, 700.0, 7.0);

  // FixF0 on a flat spectrum: bins 3 and 6 of N = 16 are in range, 9 .. 18 are not.
  const std::vector<double> power(9, 1.0), numerator(9, 0.0);
  EXPECT_NEAR(FixF0(power.data(), numerator.data(), 16, 16, 3.0, 6), (3.0 + 6.0) / (1.0 + 2.0), 1e-11);
}

TEST(StoneMaskTest, BinEvaluationMatchesTheTransformOfThePaddedFrame) {
  // Frames of odd and even length, bins 0 and N / 2, and more bins than one group holds, against
  // the full transform of the zero-padded products; the portable code gives the bits of the wide one.
  struct Case {
    int length;
    int fft_size;
    std::vector<int> bins;
  };
  StoneMaskWorkspace workspace;
  for (const Case& c :
       {Case{321, 1024, {10, 19, 0, 512}}, Case{64, 256, {1, 2, 3, 4, 5, 6, 7, 8, 128}}, Case{1, 16, {0, 3, 8}}}) {
    std::vector<WindowedPair> pairs(static_cast<std::size_t>(c.length));
    ForwardRealFFTOwner main(c.fft_size), diff(c.fft_size);
    std::fill(main->waveform, main->waveform + c.fft_size, 0.0);
    std::fill(diff->waveform, diff->waveform + c.fft_size, 0.0);
    for (int k = 0; k < c.length; ++k) {
      const double a = std::sin(0.37 * k + 0.2) * (1.0 + 0.01 * k), b = std::cos(1.3 * k) - 0.25;
      pairs[k] = WindowedPair{a, b};
      main->waveform[k] = a;
      diff->waveform[k] = b;
    }
    ExecuteInRecord(main.get());
    ExecuteInRecord(diff.get());
    std::vector<BinSpectrum> out(c.bins.size());
    EvaluateBins(pairs.data(), c.length, c.fft_size, c.bins.data(), static_cast<int>(c.bins.size()), out.data(),
                 &workspace);
    StoneMaskWorkspace portable;
    portable.portable_only = true;
    std::vector<BinSpectrum> portable_out(c.bins.size());
    EvaluateBins(pairs.data(), c.length, c.fft_size, c.bins.data(), static_cast<int>(c.bins.size()),
                 portable_out.data(), &portable);
    EXPECT_EQ(std::memcmp(out.data(), portable_out.data(), sizeof(BinSpectrum) * out.size()), 0) << c.length;
    if (KernelIsa() == Isa::avx512) {
      // The AVX2 version as well, which processors without AVX-512 run.
      std::vector<BinSpectrum> avx2_out(c.bins.size());
      kernels::EvaluateBins(pairs.data(), c.length, c.fft_size, workspace.Twiddles(c.fft_size), c.bins.data(),
                            static_cast<int>(c.bins.size()), avx2_out.data(), Isa::avx2);
      EXPECT_EQ(std::memcmp(avx2_out.data(), portable_out.data(), sizeof(BinSpectrum) * out.size()), 0) << c.length;
    }
    const double tolerance = 1e-13 * c.length;
    for (std::size_t i = 0; i < c.bins.size(); ++i) {
      const int j = c.bins[i];
      EXPECT_NEAR(out[i].xr, main->spectrum[j][0], tolerance) << c.length << " bin " << j;
      EXPECT_NEAR(out[i].xi, main->spectrum[j][1], tolerance) << c.length << " bin " << j;
      EXPECT_NEAR(out[i].dr, diff->spectrum[j][0], tolerance) << c.length << " bin " << j;
      EXPECT_NEAR(out[i].di, diff->spectrum[j][1], tolerance) << c.length << " bin " << j;
    }
  }
}

TEST(StoneMaskTest, ConsecutivePositionsAreThoseOfThePerSampleRounding) {
  // Frame positions on, near and between half samples, before the signal and far into it, at rates
  // whose 5 ms frames fall on whole, quarter and half samples.
  std::vector<int> fast, exact;
  int shortcuts = 0, fallbacks = 0;
  for (const int fs : {8000, 11025, 16000, 22050, 44100, 48000}) {
    const int h = static_cast<int>((fs * 1.5) / 150.0 + 1.0), M = 2 * h + 1;
    std::vector<double> base_time(static_cast<std::size_t>(M));
    for (int k = 0; k < M; ++k) base_time[k] = static_cast<double>(k - h) / fs;
    fast.resize(base_time.size());
    exact.resize(base_time.size());
    std::vector<double> positions;
    for (int i = 0; i < 400; ++i) positions.push_back(i * 5.0 / 1000.0);
    for (const double p : {-0.01, 3600.0, 3600.0 + 0.5 / fs, 3600.0 + 0.5 / fs + 1e-12, 1e5 + 0.25 / fs}) {
      positions.push_back(p);
    }
    for (const double p : positions) {
      for (int k = 0; k < M; ++k) exact[k] = matlab_round((base_time[k] + p) * fs);
      if (ConsecutivePositions(p, fs, h, M, fast.data())) {
        ++shortcuts;
        ASSERT_EQ(fast, exact) << fs << " Hz at " << p << " s";
      } else {
        ++fallbacks;
      }
    }
  }
  EXPECT_GT(shortcuts, 0);
  EXPECT_GT(fallbacks, 0);  // the half-sample frames of 22050 and 44100 Hz
}

TEST(StoneMaskTest, WholeSampleFramesTakeTheirWindowFromTheGrid) {
  // Frames on whole samples far into a signal (where the frame time's rounding shifts the window by
  // up to about 1e-9 of a sample) get the per-sample window to a few units in the last place.
  StoneMaskWorkspace workspace;
  for (const int fs : {8000, 16000, 48000}) {
    for (const double f0 : {71.0, 150.0, 790.0}) {
      const int h = static_cast<int>((fs * 1.5) / f0 + 1.0), M = 2 * h + 1;
      const double T = (h * 2.0 + 1.0) / fs;
      std::vector<int> positions(static_cast<std::size_t>(M));
      std::vector<double> window(positions.size());
      for (const long long frame : {0LL, 1LL, 2001LL, 120000LL, 720001LL}) {
        const double p = frame * 5.0 / 1000.0;
        ASSERT_TRUE(OnWholeSample(p, fs)) << fs << " Hz at " << p << " s";
        ASSERT_TRUE(ConsecutivePositions(p, fs, h, M, positions.data()));
        if (frame == 0) {
          // The first uses of a half length get no table.
          for (int use = 1; use < StoneMaskWorkspace::kGridWindowUse; ++use)
            ASSERT_EQ(workspace.WholeSampleWindow(h, fs, T), nullptr);
        }
        const StoneMaskWorkspace::GridWindow* grid = workspace.WholeSampleWindow(h, fs, T);
        ASSERT_NE(grid, nullptr);
        CorrectGridWindow(p, positions[0], M, fs, grid->value.data(), grid->slope.data(), window.data());
        for (int k = 0; k < M; ++k) {
          // The sample time as the window's polynomial evaluation forms it.
          const double tau = (positions[k] - 1.0) * (1.0 / fs) - p;
          const double exact =
              (std::cos((tau * 6.283185307179586) / T) * 0.5 + 0.42) + std::cos((tau * 12.566370614359172) / T) * 0.08;
          ASSERT_NEAR(window[k], exact, 8 * std::numeric_limits<double>::epsilon())
              << fs << " Hz, f0 " << f0 << ", frame " << frame << ", sample " << k;
        }
      }
    }
  }
  // The grid keeps half a window and mirrors the rest: the same bits as the correction from the
  // whole window's values and slopes, at every rate and half length a frame can have (F0 at most
  // fs / 12: h >= 19).
  for (const int fs : {8000, 11025, 16000, 22050, 44100, 48000, 96000}) {
    for (int h = 19; h <= 4096; h += h < 60 ? 1 : 37) {
      StoneMaskWorkspace mirrored;
      const int M = 2 * h + 1;
      const double T = (h * 2.0 + 1.0) / fs;
      std::vector<int> offsets(static_cast<std::size_t>(M));
      for (int k = 0; k < M; ++k) offsets[k] = k - h;
      std::vector<double> value(offsets.size()), slope(offsets.size()), expected(offsets.size()), got(offsets.size());
      ASSERT_TRUE(BlackmanWindowFast(0.0, offsets.data(), M, fs, T, value.data()));
      GridWindowSlope(M, fs, T, offsets.data(), slope.data());
      for (int use = 1; use < StoneMaskWorkspace::kGridWindowUse; ++use) mirrored.WholeSampleWindow(h, fs, T);
      const StoneMaskWorkspace::GridWindow* grid = mirrored.WholeSampleWindow(h, fs, T);
      ASSERT_NE(grid, nullptr);
      for (const long long frame : {0LL, 7LL, 360001LL}) {
        const double p = frame * 5.0 / 1000.0;
        const int first = static_cast<int>(std::llround(p * fs)) - h;
        for (int k = 0; k < M; ++k) {
          const double tau = (static_cast<double>(first + k) - 1.0) * (1.0 / fs) - p;
          expected[k] = value[k] + slope[k] * (tau - ((offsets[k] - 1.0) * (1.0 / fs) - 0.0));
        }
        CorrectGridWindow(p, first, M, fs, grid->value.data(), grid->slope.data(), got.data());
        for (int k = 0; k < M; ++k) {
          ASSERT_EQ(Bits(got[k]), Bits(expected[k]))
              << fs << " Hz, half length " << h << ", frame " << frame << ", sample " << k;
        }
      }
    }
  }
  // The tables of a call are bounded (2^18 values for short signals): windows of 8001 points take
  // three times that, so ten fit.
  StoneMaskWorkspace bounded;
  bounded.LimitGridWindows(1000);
  int tables = 0;
  for (int h = 4000; h < 4020; ++h) {
    for (int use = 1; use < StoneMaskWorkspace::kGridWindowUse; ++use)
      bounded.WholeSampleWindow(h, 48000, (2.0 * h + 1.0) / 48000);
    tables += bounded.WholeSampleWindow(h, 48000, (2.0 * h + 1.0) / 48000) != nullptr;
  }
  EXPECT_EQ(tables, 10);
  // Frames between samples, or off a whole sample by more than the rounding, are not grid frames.
  EXPECT_FALSE(OnWholeSample(0.005, 22050));
  EXPECT_FALSE(OnWholeSample(1.0 + 1e-7 / 16000, 16000));
  EXPECT_FALSE(OnWholeSample(std::numeric_limits<double>::quiet_NaN(), 16000));
}

TEST(StoneMaskTest, FramesAreIndependent) {
  // Refining many frames in one call (sharing scratch) equals refining each alone.
  const std::vector<double> x = TestSignal();
  const std::vector<double> positions = {0.1, 0.1, 0.0, 0.15, 0.05, 0.1, 0.19};
  const std::vector<double> f0 = {205.0, 120.0, 0.0, 260.0, 215.0, 205.0, 220.0};
  std::vector<double> together(f0.size());
  StoneMask(x.data(), 1600, 8000, positions.data(), f0.data(), static_cast<int>(f0.size()), together.data());
  for (std::size_t i = 0; i < f0.size(); ++i) EXPECT_EQ(together[i], RefineOne(x, 8000, positions[i], f0[i])) << i;
  EXPECT_EQ(together[0], together[5]);
}

TEST(StoneMaskTest, RejectsArgumentsOutsideTheContract) {
  const std::vector<double> x(100, 0.0);
  const double position = 0.0, f0 = 100.0;
  double refined = 0.0;
  EXPECT_THROW(StoneMask(x.data(), 100, 0, &position, &f0, 1, &refined), std::invalid_argument);
  EXPECT_THROW(StoneMask(x.data(), -1, 8000, &position, &f0, 1, &refined), std::invalid_argument);
  EXPECT_THROW(StoneMask(x.data(), 100, 8000, &position, &f0, -1, &refined), std::invalid_argument);
  EXPECT_THROW(StoneMask(nullptr, 100, 8000, &position, &f0, 1, &refined), std::invalid_argument);
  EXPECT_THROW(StoneMask(x.data(), 100, 8000, nullptr, &f0, 1, &refined), std::invalid_argument);
  EXPECT_NO_THROW(StoneMask(x.data(), 100, 8000, nullptr, nullptr, 0, nullptr));
}

}  // namespace
}  // namespace Korvel::stonemask_internal
