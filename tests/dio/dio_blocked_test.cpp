// The block-wise band filtering of long signals against the whole-signal path it replaces.
#include "dio/dio_blocked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "common/fft.h"
#include "common/kernels.h"
#include "common/primitives.h"
#include "dio/dio_driver.h"
#include "dio/dio_internal.h"
#include "support/bits.h"

namespace Korvel::dio_internal {
namespace {

using testing::Bits;

constexpr double kPi = 3.141592653589793;

// A harmonic tone with a wandering F0, gaps of noise and a DC offset.
std::vector<double> Voice(int fs, int length, std::uint32_t seed) {
  std::vector<double> x(static_cast<std::size_t>(length));
  std::uint32_t state = seed;
  double phase = 0.0;
  for (int i = 0; i < length; ++i) {
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / fs;
    const double f0 = 140.0 + 50.0 * std::sin(2.0 * kPi * 0.9 * t);
    phase += 2.0 * kPi * f0 / fs;
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    const bool voiced = std::fmod(t, 0.5) < 0.35;
    x[i] = (voiced ? 0.3 * v : 0.0) + 0.002 * (state / 4294967296.0 - 0.5) + 0.01;
  }
  return x;
}

struct Tables {
  RowTable candidates, scores;
  Tables(int bands, int frames) : candidates(bands, frames), scores(bands, frames) {}
};

struct Case {
  int fs, length, speed;
};

// Both paths on the same signal: the candidate of every band and frame keeps its voicing, and its
// value and score agree to rounding.
TEST(DioBlocked, CandidatesAndScoresMatchTheWholeSignalPath) {
  const Case cases[] = {
      {16000, 48000, 1},
      {8000, 30000, 1},
      {48000, 96000, 1},
      {22050, 66150, 3},
      // y_length + padding just below a power of two: the whole-signal transform wraps the end of the
      // signal round to its start, and the blocks must read the signal with the same period.
      {16000, 65536 - 400, 1},
  };
  for (const Case& c : cases) {
    const std::vector<double> x = Voice(c.fs, c.length, static_cast<std::uint32_t>(c.fs + c.length));
    const DioSizes sizes = DeriveDioSizes(c.length, c.fs, 5.0, 71.0, 800.0, 2.0, c.speed, 0.1);
    const std::vector<double> bands = BoundaryF0List(71.0, 2.0, sizes.number_of_bands);
    const int block_size =
        BlockSizeForBandFiltering(sizes.fft_size, sizes.actual_fs, bands.data(), sizes.number_of_bands);
    ASSERT_GT(block_size, 0) << c.fs << " / " << c.length;
    std::vector<double> times(static_cast<std::size_t>(sizes.f0_length));
    for (int i = 0; i < sizes.f0_length; ++i) times[i] = i * 5.0 / 1000.0;

    Tables whole(sizes.number_of_bands, sizes.f0_length);
    DioWorkspace workspace(sizes.fft_size);
    auto spectrum = std::make_unique<fft_pair[]>(static_cast<std::size_t>(sizes.fft_size / 2 + 1));
    GetSpectrumForEstimation(x.data(), c.length, sizes.y_length, sizes.actual_fs, sizes.decimation_ratio,
                             spectrum.get(), &workspace);
    GetF0CandidatesAndScores(bands.data(), sizes.number_of_bands, sizes.actual_fs, sizes.y_length, times.data(),
                             sizes.f0_length, spectrum.get(), 71.0, 800.0, whole.candidates.rows(), whole.scores.rows(),
                             &workspace);

    std::vector<double> source = x;
    if (sizes.decimation_ratio != 1) {
      source.resize(static_cast<std::size_t>(sizes.y_length));
      decimate(x.data(), c.length, sizes.decimation_ratio, source.data());
    }
    const int source_length = static_cast<int>(source.size());
    double mean = 0.0;
    for (int i = 0; i < sizes.y_length; ++i) mean += i < source_length ? source[i] : 0.0;
    mean /= sizes.y_length;
    Tables blocked(sizes.number_of_bands, sizes.f0_length);
    GetF0CandidatesAndScoresBlocked({source.data(), source_length, sizes.y_length, mean, sizes.fft_size}, block_size,
                                    bands.data(), sizes.number_of_bands, sizes.actual_fs, times.data(), sizes.f0_length,
                                    71.0, 800.0, blocked.candidates.rows(), blocked.scores.rows());

    int usable = 0;
    for (int b = 0; b < sizes.number_of_bands; ++b) {
      for (int j = 0; j < sizes.f0_length; ++j) {
        const double expected = whole.candidates.rows()[b][j], actual = blocked.candidates.rows()[b][j];
        ASSERT_EQ(expected == 0.0, actual == 0.0) << c.fs << " band " << b << " frame " << j;
        if (expected == 0.0) continue;
        ++usable;
        ASSERT_NEAR(actual, expected, 1e-9 * expected) << c.fs << " band " << b << " frame " << j;
        const double expected_score = whole.scores.rows()[b][j];
        ASSERT_NEAR(blocked.scores.rows()[b][j], expected_score, 1e-6 * expected_score) << c.fs << " band " << b;
      }
    }
    EXPECT_GT(usable, sizes.f0_length) << c.fs;
  }
}

// Each band's candidates as a sink receives them, and how far ahead of one another the bands hand
// their frames on.
class BoundSink final : public BandFrameSink {
 public:
  BoundSink(int bands, int frames)
      : candidates(static_cast<std::size_t>(bands), std::vector<double>(static_cast<std::size_t>(frames))),
        usable(static_cast<std::size_t>(bands)),
        given_(static_cast<std::size_t>(bands)) {}
  void Frames(int band, int first, int count, const double* c, const double*, bool) override {
    EXPECT_EQ(first, given_[band]) << "band " << band;
    std::copy(c, c + count, candidates[band].begin() + first);
    given_[band] = first + count;
    largest_call = std::max(largest_call, count);
    const auto [least, most] = std::minmax_element(given_.begin(), given_.end());
    largest_lead = std::max(largest_lead, *most - *least);
  }
  void Done(int band, bool band_usable) override { usable[band] = band_usable; }

  std::vector<std::vector<double>> candidates;
  std::vector<bool> usable;
  int largest_call = 0;  // frames handed on at once
  int largest_lead = 0;  // frames by which one band was ahead of another
 private:
  std::vector<int> given_;
};

// Long digital silences before, between and after stretches of voice: every series of every band
// reaches the frames of a silence only with its first estimates after it. The frames still go out
// a bounded stretch at a time with the bands side by side (so what waits in the bands' rings and in
// the contour's assembly does not grow with the silence), and the candidates are those of the
// whole-signal path.
TEST(DioBlocked, FramesOfALongSilenceGoOutInBoundedStretches) {
  const int fs = 8000;
  const std::vector<double> voice = Voice(fs, 3 * fs, 11u);
  std::vector<double> x(static_cast<std::size_t>(40 * fs), 0.0);  // 8000 frames
  x.insert(x.end(), voice.begin(), voice.end());
  x.insert(x.end(), static_cast<std::size_t>(30 * fs), 0.0);
  x.insert(x.end(), voice.begin(), voice.end());
  x.insert(x.end(), static_cast<std::size_t>(20 * fs), 0.0);
  const int length = static_cast<int>(x.size());
  const DioSizes sizes = DeriveDioSizes(length, fs, 5.0, 71.0, 800.0, 2.0, 1, 0.1);
  const std::vector<double> bands = BoundaryF0List(71.0, 2.0, sizes.number_of_bands);
  const int block_size = BlockSizeForBandFiltering(sizes.fft_size, sizes.actual_fs, bands.data(), sizes.number_of_bands);
  ASSERT_GT(block_size, 0);
  std::vector<double> times(static_cast<std::size_t>(sizes.f0_length));
  for (int i = 0; i < sizes.f0_length; ++i) times[i] = i * 5.0 / 1000.0;
  const int shortest = ShortestQuietStretch(sizes.actual_fs, bands);
  ConstantRunFinder runs(shortest);
  const double mean = SurveySignal(x.data(), length, &runs).sum / sizes.y_length;
  const std::vector<SampleRange> stretches = StretchesOfSilence(length, sizes, mean, true, runs, shortest);
  ASSERT_GE(stretches.size(), 3u);

  Tables whole(sizes.number_of_bands, sizes.f0_length);
  DioWorkspace workspace(sizes.fft_size);
  auto spectrum = std::make_unique<fft_pair[]>(static_cast<std::size_t>(sizes.fft_size / 2 + 1));
  GetSpectrumForEstimation(x.data(), length, sizes.y_length, sizes.actual_fs, 1, spectrum.get(), &workspace);
  GetF0CandidatesAndScores(bands.data(), sizes.number_of_bands, sizes.actual_fs, sizes.y_length, times.data(),
                           sizes.f0_length, spectrum.get(), 71.0, 800.0, whole.candidates.rows(), whole.scores.rows(),
                           &workspace, stretches);

  BoundSink sink(sizes.number_of_bands, sizes.f0_length);
  StreamCandidatesBlocked({x.data(), length, sizes.y_length, mean, sizes.fft_size}, block_size, bands.data(),
                          sizes.number_of_bands, sizes.actual_fs, times.data(), sizes.f0_length, 71.0, 800.0,
                          stretches, nullptr, &sink);
  EXPECT_LE(sink.largest_call, 2048);
  EXPECT_LE(sink.largest_lead, 2048);
  // Next to a silence a band signal is tiny, and the paths' roundings decide its events there.
  const auto near_an_edge = [&](int j) {
    for (const double edge : {40.0, 43.0, 73.0, 76.0}) {
      if (std::fabs(times[j] - edge) < 0.1) return true;
    }
    return false;
  };
  int voiced = 0;
  for (int b = 0; b < sizes.number_of_bands; ++b) {
    for (int j = 0; j < sizes.f0_length; ++j) {
      if (near_an_edge(j)) continue;
      const double expected = whole.candidates.rows()[b][j];
      const double actual = sink.usable[b] ? sink.candidates[b][j] : 0.0;
      ASSERT_EQ(expected == 0.0, actual == 0.0) << "band " << b << " frame " << j;
      if (expected == 0.0) continue;
      ++voiced;
      ASSERT_NEAR(actual, expected, 1e-9 * expected) << "band " << b << " frame " << j;
    }
  }
  EXPECT_GT(voiced, 1000);
}

class VectorReader final : public SampleReader {
 public:
  explicit VectorReader(const std::vector<double>* x) : x_(x) {}
  void Read(long long first, int count, double* out) override {
    ASSERT_GE(first, 0);
    ASSERT_LE(first + count, static_cast<long long>(x_->size()));
    std::copy_n(x_->begin() + first, count, out);
  }

 private:
  const std::vector<double>* x_;
};

// Periods of 2^31 samples and more (a stream's beyond the transform limit) put the positions the
// first blocks read far past 32 bits; with the signal read from memory or from a reader, they see
// the zeros before the signal as a period that merely holds the signal and the filters does.
TEST(DioBlocked, PeriodsBeyondThirtyTwoBitPositionsReadTheSameSignal) {
  const int fs = 16000, length = 48000;
  const std::vector<double> x = Voice(fs, length, 7);
  const DioSizes sizes = DeriveDioSizes(length, fs, 5.0, 71.0, 800.0, 2.0, 1, 0.1);
  const std::vector<double> bands = BoundaryF0List(71.0, 2.0, sizes.number_of_bands);
  const int block_size =
      BlockSizeForBandFiltering(sizes.fft_size, sizes.actual_fs, bands.data(), sizes.number_of_bands);
  std::vector<double> times(static_cast<std::size_t>(sizes.f0_length));
  for (int i = 0; i < sizes.f0_length; ++i) times[i] = i * 5.0 / 1000.0;
  double mean = 0.0;
  for (const double v : x) mean += v;
  mean /= sizes.y_length;
  VectorReader reader(&x);
  const auto tables = [&](long long period, bool from_reader) {
    Tables t(sizes.number_of_bands, sizes.f0_length);
    const PreparedSignal signal{from_reader ? nullptr : x.data(), length, sizes.y_length, mean, period,
                                from_reader ? &reader : nullptr};
    GetF0CandidatesAndScoresBlocked(signal, block_size, bands.data(), sizes.number_of_bands, sizes.actual_fs,
                                    times.data(), sizes.f0_length, 71.0, 800.0, t.candidates.rows(), t.scores.rows());
    return t;
  };
  const Tables expected = tables(sizes.fft_size, false);
  for (const long long period : {1LL << 31, (1LL << 33) + 4096}) {
    for (const bool from_reader : {false, true}) {
      const Tables actual = tables(period, from_reader);
      for (int b = 0; b < sizes.number_of_bands; ++b) {
        for (int j = 0; j < sizes.f0_length; ++j) {
          ASSERT_EQ(Bits(actual.candidates.rows()[b][j]), Bits(expected.candidates.rows()[b][j]))
              << period << " band " << b << " frame " << j;
          ASSERT_EQ(Bits(actual.scores.rows()[b][j]), Bits(expected.scores.rows()[b][j]))
              << period << " band " << b << " frame " << j;
        }
      }
    }
  }
}

TEST(DioBlocked, EventMarksAreTheSameOnEveryProcessor) {
  // Values on a coarse grid give zeros of both signs, plateaus and equal neighbours; NaN and
  // infinities are marked by neither version; the lengths leave every remainder of the wide loop.
  std::uint32_t state = 7u;
  std::vector<double> v(1000);
  for (double& x : v) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<double>(static_cast<int>(state >> 29) - 4) * 0.25;
    if (x == 0.0 && (state & 1u)) x = -0.0;
  }
  v[100] = std::numeric_limits<double>::quiet_NaN();
  v[200] = std::numeric_limits<double>::infinity();
  v[201] = -std::numeric_limits<double>::infinity();
  int marked[kEventSeries] = {};
  for (const int count : {0, 1, 2, 3, 5, 9, 13, 66, 67, 68, 69, 73, 74, 77, 1000}) {
    std::vector<std::uint64_t> wide(kEventSeries * 16, 0), portable(kEventSeries * 16, 0);
    const auto marks = [](std::vector<std::uint64_t>& m) {
      return EventMarks{m.data(), m.data() + 16, m.data() + 32, m.data() + 48};
    };
    MarkEventPairs(v.data(), count, marks(wide));
    MarkEventPairs(v.data(), count, marks(portable), true);
    EXPECT_EQ(wide, portable) << count;
    if (KernelIsa() == Isa::avx512) {
      // The AVX2 version as well, which processors without AVX-512 run.
      std::vector<std::uint64_t> avx2(kEventSeries * 16, 0);
      kernels::MarkEventPairs(v.data(), count, marks(avx2), Isa::avx2);
      EXPECT_EQ(avx2, portable) << count;
    }
    for (int s = 0; s < kEventSeries; ++s) {
      for (int w = 0; w < 16; ++w) marked[s] += std::popcount(wide[16 * s + w]);
    }
  }
  for (int s = 0; s < kEventSeries; ++s) EXPECT_GT(marked[s], 50) << s;
}

TEST(DioBlocked, ShortTransformsKeepTheWholeSignalPathAndTheSurveySumsInOrder) {
  const std::vector<double> bands = BoundaryF0List(71.0, 2.0, 7);
  EXPECT_EQ(BlockSizeForBandFiltering(8192, 16000.0, bands.data(), 7), 0);
  EXPECT_EQ(BlockSizeForBandFiltering(16384, 16000.0, bands.data(), 7), 4096);
  EXPECT_EQ(BlockSizeForBandFiltering(1 << 22, 48000.0, bands.data(), 7), 16384);

  std::vector<double> signal = Voice(16000, 20000, 5u);
  std::fill(signal.begin() + 9000, signal.begin() + 12000, 0.0);  // digital silence changes nothing here
  double sum = 0.0;
  for (const double v : signal) sum += v;
  ConstantRunFinder runs(1000);
  const SignalSurvey survey = SurveySignal(signal.data(), 20000, &runs);
  EXPECT_TRUE(survey.finite);
  EXPECT_EQ(survey.sum, sum);  // the same additions in the same order
  signal[19999] = std::numeric_limits<double>::infinity();
  ConstantRunFinder more_runs(1000);
  EXPECT_TRUE(SurveySignal(signal.data(), 19999, &more_runs).finite);
  EXPECT_FALSE(SurveySignal(signal.data(), 20000, &more_runs).finite);
}

// The surveyor over pieces of any size takes the shortcuts of 16-bit-like samples (the sum in
// four chains, the runs stretch by stretch) only where they give the survey in order, bit for bit.
TEST(DioBlocked, SurveyInPiecesIsTheSurveyInOrder) {
  std::vector<double> grid;  // 16-bit samples with runs of every length, signed zeros and full scale
  std::uint32_t state = 7u;
  const auto next = [&state](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  while (grid.size() < 60000) {
    const double v = next(7) == 0 ? (next(2) ? -0.0 : 0.0) : (static_cast<double>(next(65536)) - 32768.0) / 32768.0;
    const int length = next(4) == 0 ? 1 + static_cast<int>(next(300)) : 1 + static_cast<int>(next(3));
    grid.insert(grid.end(), static_cast<std::size_t>(length), v);
  }
  grid[1000] = 1.0;
  std::vector<double> off_grid = grid;  // a value off the grid late in the signal
  off_grid[45000] = 0.1;
  std::vector<double> large = grid;  // beyond [-1, 1]
  large[20] = 3.0;
  for (const std::vector<double>* signal : {&grid, &off_grid, &large}) {
    for (const int shortest : {1, 2, 40}) {
      for (const int piece : {1, 7, 4096, 1 << 15}) {
        ConstantRunFinder in_order(shortest), in_pieces(shortest);
        const int n = static_cast<int>(signal->size());
        const SignalSurvey expected = SurveySignal(signal->data(), n, &in_order);
        SignalSurveyor surveyor(&in_pieces);
        for (int first = 0; first < n; first += piece)
          surveyor.Push(signal->data() + first, std::min(piece, n - first));
        const SignalSurvey got = surveyor.Finish();
        const std::string where = "shortest " + std::to_string(shortest) + ", pieces of " + std::to_string(piece);
        EXPECT_EQ(Bits(got.sum), Bits(expected.sum)) << where;
        EXPECT_EQ(got.finite, expected.finite) << where;
        ASSERT_EQ(in_pieces.runs().size(), in_order.runs().size()) << where;
        for (std::size_t r = 0; r < in_order.runs().size(); ++r) {
          EXPECT_EQ(in_pieces.runs()[r].first, in_order.runs()[r].first) << where;
          EXPECT_EQ(in_pieces.runs()[r].last, in_order.runs()[r].last) << where;
          EXPECT_EQ(Bits(in_pieces.run_values()[r]), Bits(in_order.run_values()[r])) << where;
        }
        EXPECT_EQ(in_pieces.first_run_last(), in_order.first_run_last()) << where;
        EXPECT_EQ(in_pieces.last_run_first(), in_order.last_run_first()) << where;
        EXPECT_EQ(Bits(in_pieces.first_run_value()), Bits(in_order.first_run_value())) << where;
        EXPECT_EQ(Bits(in_pieces.last_run_value()), Bits(in_order.last_run_value())) << where;
      }
    }
  }
  // Exactness is what makes the order free: on the grid the sums agree with any order.
  EXPECT_TRUE(OnSumGrid(grid.data(), static_cast<int>(grid.size())));
  EXPECT_FALSE(OnSumGrid(off_grid.data(), static_cast<int>(off_grid.size())));
  EXPECT_FALSE(OnSumGrid(large.data(), static_cast<int>(large.size())));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(OnSumGrid(&nan, 1));
}

}  // namespace
}  // namespace Korvel::dio_internal
