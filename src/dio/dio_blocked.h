// Band filtering of long signals block by block. For long signals, one transform of the whole padded
// signal per band costs far more than it needs to: the band signal is the signal convolved with a
// short filter (the low-cut filter and the band's window), so it can be computed with transforms of
// a few thousand points, sharing each block's transform among all bands. The event series and the
// candidates that follow are those of the whole-signal path up to rounding; the circular wrap of the
// whole-signal transform is reproduced by reading the signal periodically with the same period.
#ifndef KORVEL_DIO_DIO_BLOCKED_H
#define KORVEL_DIO_DIO_BLOCKED_H

#include <utility>
#include <vector>

#include "common/kernels.h"
#include "common/sample_reader.h"
#include "dio/dio_silence.h"

namespace Korvel {
class InterruptionPoll;
}

namespace Korvel::dio_internal {

// The analysed signal: `source_length` values of `source` followed by zeros up to `y_length` values,
// each minus `mean`, then zeros up to the transform size `fft_size`, repeated with period fft_size.
// Without `source`, the values are read from `reader` piece by piece.
struct PreparedSignal {
  const double* source;
  int source_length;
  int y_length;
  double mean;
  long long fft_size;
  SampleReader* reader = nullptr;
};

// The transform size of one block for the given bands, or 0 when the whole-signal transform of
// fft_size points is small enough to be the better choice.
int BlockSizeForBandFiltering(long long fft_size, double actual_fs, const double* boundary_f0_list, int number_of_bands);

// One pass over the signal for what the estimation needs to know before it filters: whether every
// sample is finite (a non-finite sample turns the whole-signal spectrum into NaN, which only that
// path reproduces), the sum of the samples in order, for the mean, and, given to `runs`, where
// its runs of identical samples lie.
struct SignalSurvey {
  bool finite = true;
  double sum = 0.0;  // the samples added in order, starting from 0.0
};
SignalSurvey SurveySignal(const double* source, int source_length, ConstantRunFinder* runs);

// Whether every value is a multiple of 2^-22 within [-1, 1]: sums of up to 2^31 such values are
// exact in any order.
bool OnSumGrid(const double* v, int count);
// The sum of values on that grid (exact, so the sum in order).
double SumOnGrid(const double* v, int count);
// The first i in [begin, end) with v[i] == v[i - 1] (begin >= 1), or end.
int FirstRepeat(const double* v, int begin, int end);

// SurveySignal over a signal given in consecutive pieces, with the same results.
class SignalSurveyor {
 public:
  explicit SignalSurveyor(ConstantRunFinder* runs) : runs_(runs) {}
  void Push(const double* v, int count);
  // The survey of everything pushed; closes the last run.
  SignalSurvey Finish();

 private:
  void PushInOrder(const double* v, int begin, int count);
  void PushOnGrid(const double* v, int begin, int count);
  ConstantRunFinder* runs_;
  SignalSurvey survey_;
  int length_ = 0;
  double previous_ = 0.0;
  // Every sample so far is a multiple of 2^-22 within [-1, 1] (16-bit samples, say): then every
  // partial sum is exact, in any order.
  bool on_grid_ = true;
};

// The four event series of a band signal: negative-going and positive-going crossings, peaks, dips.
using kernels::EventMarks;
using kernels::kEventSeries;

// Marks the pairs of v[0 .. count - 1] at which each event series has an event (see
// kernels::MarkEventPairs). The processor's widest version is used unless `portable_only`; all set
// the same bits.
void MarkEventPairs(const double* v, int count, const EventMarks& marks, bool portable_only = false);

// Where the blocks lie: block t starts at sample first_block + t * step of the periodic signal, and
// each band takes `step` samples from it.
struct BlockLayout {
  int low_cut_half_length;           // s: the low-cut filter spans -s .. s
  int shortest_half_average_length;  // of the band with the shortest window
  int step;
  long long first_block;

  // Band sample a + s + 2h - 1 is the first one block a gives to a band with half window h.
  bool BandNeeded(long long a, int h, int y_length) const { return a + low_cut_half_length + 2 * h - 1 < y_length; }
  bool BlockNeeded(long long a, int y_length) const { return BandNeeded(a, shortest_half_average_length, y_length); }
};
BlockLayout MakeBlockLayout(int block_size, double actual_fs, const double* boundary_f0_list, int number_of_bands);

// The transforms of block_size points that one block-wise run performs, for measuring their cost.
struct BlockTransforms {
  long long forward;
  long long inverse;
};
BlockTransforms CountBlockTransforms(int y_length, int block_size, double actual_fs, const double* boundary_f0_list,
                                     int number_of_bands);

// Receives each band's candidates and raw scores, frame by frame in order, as the blocks give them;
// frames among quiet band samples already carry a band's rejected values.
class BandFrameSink {
 public:
  virtual ~BandFrameSink() = default;
  // Frames first .. first + count - 1 of `band`. `usable`: every series of the band already has
  // three estimates, so the band is usable whatever follows.
  virtual void Frames(int band, int first, int count, const double* candidates, const double* raw_scores,
                      bool usable) = 0;
  // Every frame of the band has been given; whether the band is usable.
  virtual void Done(int band, bool usable) = 0;
};

// The band filtering of GetF0CandidatesAndScoresBlocked, its frames handed to `sink`.
void StreamCandidatesBlocked(const PreparedSignal& signal, int block_size, const double* boundary_f0_list,
                             int number_of_bands, double actual_fs, const double* temporal_positions, int f0_length,
                             double f0_floor, double f0_ceil, const std::vector<SampleRange>& stretches,
                             InterruptionPoll* poll, BandFrameSink* sink);

// Receives the frames a BestContourAssembler settles, in order: every band's candidate at the frame
// (side by side, band 0 first) and the best of them.
class SettledFrameSink {
 public:
  virtual ~SettledFrameSink() = default;
  virtual void Settled(const double* candidates, double best) = 0;
};

// The candidates and the best contour (GetBestF0Contour) of the frames a StreamCandidatesBlocked
// gives, without a score table: a frame is settled once every band has given it and is known usable
// or not (or offers no candidate there anyway), and handed to `out`. Until then its bands' values
// wait: in practice the few frames by which the bands trail one another, and those before a band's
// first three estimates of every series.
class BestContourAssembler final : public BandFrameSink {
 public:
  BestContourAssembler(int number_of_bands, int f0_length, SettledFrameSink* out);
  void Frames(int band, int first, int count, const double* candidates, const double* raw_scores, bool usable) override;
  void Done(int band, bool usable) override;

 private:
  struct Band {
    // Candidate and raw score of frames next_ on, from pending[head] on: a queue whose taken front
    // is dropped once it outweighs the rest, so that appending and taking cost a store each.
    std::vector<std::pair<double, double>> pending;
    std::size_t head = 0;
    bool empty() const { return head == pending.size(); }
    bool known = false;
    bool usable = false;
  };
  void Drain();
  int f0_length_;
  SettledFrameSink* out_;
  std::vector<Band> bands_;
  std::vector<double> frame_;  // the candidates of the frame being settled
  int next_ = 0;
};

// Fills the candidate and score tables exactly as GetSpectrumForEstimation followed by
// GetF0CandidatesAndScores do, computing each band signal block by block with transforms of
// block_size points. Band samples whose support lies in one of `stretches` (ConstantStretches of the
// same signal) are set to zero and give no candidate. `poll`, if given, hears of every block.
void GetF0CandidatesAndScoresBlocked(const PreparedSignal& signal, int block_size, const double* boundary_f0_list,
                                     int number_of_bands, double actual_fs, const double* temporal_positions,
                                     int f0_length, double f0_floor, double f0_ceil, double* const* raw_f0_candidates,
                                     double* const* raw_f0_scores, const std::vector<SampleRange>& stretches = {},
                                     InterruptionPoll* poll = nullptr);

}  // namespace Korvel::dio_internal

#endif
