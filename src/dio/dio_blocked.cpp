#include "dio/dio_blocked.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fft.h"
#include "common/primitives.h"
#include "dio/dio_internal.h"

namespace Korvel::dio_internal {
namespace {

// Blocks are at least this many times longer than the longest combined filter: the overlap stays
// small while the transforms stay short enough to run from cache.
constexpr int kBlockToFilterRatio = 3;
// Below this many blocks per whole-signal transform, the whole-signal path is cheaper.
constexpr int kMinimumBlocksPerTransform = 4;

int LowCutTaps(double actual_fs) { return 2 * matlab_round(actual_fs / 50.0) + 1; }

// Writes samples a .. a + count - 1 of the periodically repeated, mean-removed signal.
void CopyPeriodicSamples(const PreparedSignal& y, long long a, int count, double* out) {
  long long k = a % y.fft_size;
  if (k < 0) k += y.fft_size;
  for (int q = 0; q < count;) {
    // Within one period: the signal part, the trailing sample(s) up to y_length, then the zeros.
    const int run = static_cast<int>(std::min<long long>(count - q, y.fft_size - k));
    for (int r = 0; r < run; ++r, ++k) {
      const double value = k < y.source_length ? y.source[k] : 0.0;
      out[q + r] = k < y.y_length ? value - y.mean : 0.0;
    }
    q += run;
    k = 0;
  }
}

// flags[j] says which series cross between pairs j and j + 1 of the signal e and of the difference d:
// bit 0 e from above 0 to at most 0, bit 1 the negated e, bit 2 d, bit 3 the negated d. Comparisons
// only, so every instruction set gives the same flags; the wide one is chosen at run time.
// Not under ThreadSanitizer: the clones' resolver runs while the program is being relocated, before
// the sanitizer's runtime is set up, and its instrumented entry crashes every executable at start.
#if defined(__SANITIZE_THREAD__)
#define KORVEL_WIDE_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVEL_WIDE_CLONES
#endif
#endif
#ifndef KORVEL_WIDE_CLONES
#define KORVEL_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#endif
KORVEL_WIDE_CLONES void FlagCrossings(const double* e, const double* d, int count, unsigned char* flags) {
  for (int j = 0; j < count; ++j) {
    const double a = e[j], b = e[j + 1], pd = d[j], cd = d[j + 1];
    const int negative = (a > 0.0) & (b <= 0.0);
    const int positive = (a < 0.0) & (b >= 0.0);
    const int peak = (pd > 0.0) & (cd <= 0.0);
    const int dip = (pd < 0.0) & (cd >= 0.0);
    flags[j] = static_cast<unsigned char>(negative | (positive << 1) | (peak << 2) | (dip << 3));
  }
}

// product[k] = a[k] * b[k] for k < bins. Each element is formed the same way by every instruction
// set; the wide one is chosen at run time.
__attribute__((target_clones("avx2", "default"))) void MultiplySpectra(const fft_pair* a, const fft_pair* b, int bins,
                                                                       fft_pair* product) {
  for (int k = 0; k < bins; ++k) {
    const double ar = a[k][0], ai = a[k][1], br = b[k][0], bi = b[k][1];
    product[k][0] = ar * br - ai * bi;
    product[k][1] = ar * bi + ai * br;
  }
}

// Collects the fine event positions of the four series of one band signal as its samples stream in,
// with exactly the arithmetic of the whole-signal scan: crossings of the signal, of its negation, of
// the forward difference of the negation, and of the negated difference.
class BandEventStream {
 public:
  // Appends `count` consecutive samples of the band signal.
  void Push(const double* values, int count) {
    // ext: the last sample before this span, then the span; diff[j + 1]: the difference of the
    // negated signal between ext[j] and ext[j + 1], diff[0] the one before the span.
    ext_.resize(static_cast<std::size_t>(count) + 1);
    diff_.resize(static_cast<std::size_t>(count) + 1);
    ext_[0] = previous_;
    std::copy(values, values + count, ext_.begin() + 1);
    diff_[0] = previous_difference_;
    for (int j = 0; j < count; ++j) diff_[j + 1] = -ext_[j] - -ext_[j + 1];

    // Pair j ends at sample index_ + j: a sample pair needs index >= 1, a difference pair >= 2.
    const int first_pair = index_ >= 1 ? 0 : 1;
    const int first_difference_pair = index_ >= 2 ? 0 : static_cast<int>(2 - index_);
    AppendEvents(first_pair, first_difference_pair, count);

    previous_ = ext_[count];
    previous_difference_ = diff_[count];
    index_ += count;
  }

  // The series as the zero-crossing record holds them: F0 estimates between consecutive events,
  // placed at their midpoints.
  ZeroCrossings Intervals(double fs) const {
    ZeroCrossings zc;
    zc.number_of_negatives = ToIntervals(negatives_, fs, zc.negative_interval_locations, zc.negative_intervals);
    zc.number_of_positives = ToIntervals(positives_, fs, zc.positive_interval_locations, zc.positive_intervals);
    zc.number_of_peaks = ToIntervals(peaks_, fs, zc.peak_interval_locations, zc.peak_intervals);
    zc.number_of_dips = ToIntervals(dips_, fs, zc.dip_interval_locations, zc.dip_intervals);
    return zc;
  }

 private:
  // Flags, in one branch-free pass the compiler vectorises, the pairs at which each series crosses
  // from above 0 to at most 0; the rare flagged pairs are then turned into fine positions. On a
  // negated value, v > 0 is v' < 0 and v <= 0 is v' >= 0, NaN failing both, exactly as in the scan.
  void AppendEvents(int first_pair, int first_difference_pair, int count) {
    flags_.resize(static_cast<std::size_t>(count));
    const double* e = ext_.data();
    const double* d = diff_.data();
    unsigned char* flags = flags_.data();
    FlagCrossings(e, d, count, flags);
    const double base = static_cast<double>(index_);
    for (int j = 0; j < count; ++j) {
      // Events are sparse: skip eight unflagged pairs at a time.
      if (j + 8 <= count) {
        std::uint64_t word;
        std::memcpy(&word, flags + j, sizeof word);
        if (word == 0) {
          j += 7;
          continue;
        }
      }
      const unsigned flag = flags[j];
      if (flag == 0) continue;
      if ((flag & 1) && j >= first_pair) negatives_.push_back(FineEdge(base + j, e[j], e[j + 1]));
      if ((flag & 2) && j >= first_pair) positives_.push_back(FineEdge(base + j, -e[j], -e[j + 1]));
      if ((flag & 4) && j >= first_difference_pair) peaks_.push_back(FineEdge(base + j - 1.0, d[j], d[j + 1]));
      if ((flag & 8) && j >= first_difference_pair) dips_.push_back(FineEdge(base + j - 1.0, -d[j], -d[j + 1]));
    }
  }

  // One sample later than the zero of the line through the two values around the crossing.
  static double FineEdge(double edge, double before, double after) { return edge - before / (after - before); }

  static int ToIntervals(const std::vector<double>& fine, double fs, std::vector<double>& locations,
                         std::vector<double>& intervals) {
    const int count = static_cast<int>(fine.size());
    if (count < 2) return 0;
    locations.resize(fine.size() - 1);
    intervals.resize(fine.size() - 1);
    for (int k = 0; k < count - 1; ++k) {
      intervals[k] = fs / (fine[k + 1] - fine[k]);
      locations[k] = (fine[k] + fine[k + 1]) * 0.5 / fs;
    }
    return count - 1;
  }

  long long index_ = 0;
  double previous_ = 0.0;
  double previous_difference_ = 0.0;
  std::vector<double> ext_, diff_;
  std::vector<unsigned char> flags_;
  std::vector<double> negatives_, positives_, peaks_, dips_;
};

// One band of the filter bank: its window length and the spectrum of its combined filter (low-cut
// filter times the band's Nuttall window) at the block size.
struct BandFilter {
  int half_average_length;
  std::unique_ptr<fft_pair[]> spectrum;
};

std::vector<BandFilter> DesignBandFilters(int block_size, double actual_fs, const double* boundary_f0_list,
                                          int number_of_bands) {
  ForwardRealFFTOwner fft(block_size);
  const int half = block_size / 2;
  DesignLowCutFilter(LowCutTaps(actual_fs), block_size, fft->waveform);
  ExecuteInRecord(fft.get());
  std::vector<double> low_cut(2 * static_cast<std::size_t>(half + 1));
  std::copy(&fft->spectrum[0][0], &fft->spectrum[0][0] + low_cut.size(), low_cut.begin());

  std::vector<BandFilter> bands;
  for (int b = 0; b < number_of_bands; ++b) {
    const int h = HalfAverageLength(actual_fs, boundary_f0_list[b]);
    std::fill(fft->waveform, fft->waveform + block_size, 0.0);
    NuttallWindow(4 * h, fft->waveform);
    ExecuteInRecord(fft.get());
    BandFilter band{h, std::make_unique<fft_pair[]>(static_cast<std::size_t>(half + 1))};
    for (int k = 0; k <= half; ++k) {
      const double lr = low_cut[2 * k], li = low_cut[2 * k + 1];
      const double wr = fft->spectrum[k][0], wi = fft->spectrum[k][1];
      band.spectrum[k][0] = lr * wr - li * wi;
      band.spectrum[k][1] = lr * wi + li * wr;
    }
    bands.push_back(std::move(band));
  }
  return bands;
}

}  // namespace

bool HasLongConstantStretch(const double* source, int source_length, int block_size) {
  const int limit = block_size / 16;
  int run = 1;
  for (int i = 1; i < source_length; ++i) {
    run = source[i] == source[i - 1] ? run + 1 : 1;
    if (run >= limit) return true;
  }
  return false;
}

int BlockSizeForBandFiltering(int fft_size, double actual_fs, const double* boundary_f0_list, int number_of_bands) {
  if (number_of_bands < 1) return 0;
  int longest_window = 0;
  for (int b = 0; b < number_of_bands; ++b) {
    const int h = HalfAverageLength(actual_fs, boundary_f0_list[b]);
    // A band above the rate has no filter (h = 0); below 25 Hz there is no low-cut margin either, and
    // a block's band signal would start one sample before its buffer. The whole-signal path takes it.
    if (h < 1) return 0;
    longest_window = std::max(longest_window, 4 * h);
  }
  const long long filter_length = static_cast<long long>(LowCutTaps(actual_fs)) - 1 + longest_window;
  const long long wanted = kBlockToFilterRatio * filter_length;
  if (wanted >= fft_size / kMinimumBlocksPerTransform) return 0;
  return GetSuitableFFTSize(static_cast<int>(wanted) - 1);
}

BlockLayout MakeBlockLayout(int block_size, double actual_fs, const double* boundary_f0_list, int number_of_bands) {
  BlockLayout layout{};
  layout.low_cut_half_length = (LowCutTaps(actual_fs) - 1) / 2;
  layout.shortest_half_average_length = HalfAverageLength(actual_fs, boundary_f0_list[0]);
  int longest = 0;
  for (int b = 0; b < number_of_bands; ++b) {
    const int h = HalfAverageLength(actual_fs, boundary_f0_list[b]);
    longest = std::max(longest, h);
    layout.shortest_half_average_length = std::min(layout.shortest_half_average_length, h);
  }
  // Block output p holds the unshifted band signal at a + p; it is free of the block's circular wrap
  // for p in [s + 4h - 1, B - 1 - s], and band sample i is the unshifted sample i + 2h.
  const int s = layout.low_cut_half_length;
  layout.step = block_size - (2 * s + 4 * longest) + 1;
  layout.first_block = -(static_cast<long long>(s) + 2 * longest - 1);
  return layout;
}

BlockTransforms CountBlockTransforms(int y_length, int block_size, double actual_fs, const double* boundary_f0_list,
                                     int number_of_bands) {
  const BlockLayout layout = MakeBlockLayout(block_size, actual_fs, boundary_f0_list, number_of_bands);
  BlockTransforms count{1 + number_of_bands, 0};  // the filter design
  for (long long a = layout.first_block; layout.BlockNeeded(a, y_length); a += layout.step) {
    ++count.forward;
    for (int b = 0; b < number_of_bands; ++b)
      count.inverse += layout.BandNeeded(a, HalfAverageLength(actual_fs, boundary_f0_list[b]), y_length);
  }
  return count;
}

void GetF0CandidatesAndScoresBlocked(const PreparedSignal& signal, int block_size, const double* boundary_f0_list,
                                     int number_of_bands, double actual_fs, const double* temporal_positions,
                                     int f0_length, double f0_floor, double f0_ceil, double* const* raw_f0_candidates,
                                     double* const* raw_f0_scores) {
  const std::vector<BandFilter> bands = DesignBandFilters(block_size, actual_fs, boundary_f0_list, number_of_bands);
  const BlockLayout layout = MakeBlockLayout(block_size, actual_fs, boundary_f0_list, number_of_bands);
  const int s = layout.low_cut_half_length;
  const int step = layout.step;
  const int y_length = signal.y_length;
  const int half = block_size / 2;

  std::vector<BandEventStream> streams(bands.size());
  ForwardRealFFTOwner forward(block_size);
  InverseRealFFTOwner inverse(block_size);
  for (long long a = layout.first_block; layout.BlockNeeded(a, y_length); a += step) {
    CopyPeriodicSamples(signal, a, block_size, forward->waveform);
    ExecuteInRecord(forward.get());
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const int h = bands[b].half_average_length;
      if (!layout.BandNeeded(a, h, y_length)) continue;
      const long long first_sample = a + s + 2 * h - 1;
      MultiplySpectra(forward->spectrum, bands[b].spectrum.get(), half + 1, inverse->spectrum);
      ExecuteInRecordDestroyingInput(inverse.get());
      const double* band_signal = inverse->waveform + (s + 4 * h - 1);
      const int begin = static_cast<int>(std::max(0LL, -first_sample));
      const int end = static_cast<int>(std::min<long long>(step, y_length - first_sample));
      if (end > begin) streams[b].Push(band_signal + begin, end - begin);
    }
  }

  std::vector<double> candidate(static_cast<std::size_t>(f0_length));
  std::vector<double> score(static_cast<std::size_t>(f0_length));
  for (int b = 0; b < number_of_bands; ++b) {
    const ZeroCrossings zc = streams[b].Intervals(actual_fs);
    GetF0CandidateContour(&zc, boundary_f0_list[b], f0_floor, f0_ceil, temporal_positions, f0_length, candidate.data(),
                          score.data());
    for (int j = 0; j < f0_length; ++j) {
      raw_f0_scores[b][j] = score[j] / (candidate[j] + 1e-12);
      raw_f0_candidates[b][j] = candidate[j];
    }
  }
}

}  // namespace Korvel::dio_internal
