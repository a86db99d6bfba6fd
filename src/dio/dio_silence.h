// Band samples inside exactly constant stretches of the signal (digital silence, a constant DC
// level). The low-cut filter removes a constant exactly (its taps sum to zero), so wherever a
// band filter's whole support lies in such a stretch the band signal is zero in exact arithmetic.
// A computed band signal holds transform rounding noise there instead, which is no evidence of
// anything: its events depend on the transform's rounding, and where a block's samples are all
// equal it has no events at all, so that the interval series interpolate across the stretch as
// though a slowly falling voice were there. Such band samples are therefore set to exactly zero,
// and a band offers no candidate at a frame among them. Signals without such stretches, and the
// samples whose support reaches outside one, are not touched.
#ifndef KORVEL_DIO_DIO_SILENCE_H
#define KORVEL_DIO_DIO_SILENCE_H

#include <vector>

namespace Korvel::dio_internal {

// Samples first .. last, inclusive.
struct SampleRange {
  long long first;
  long long last;
};

// Runs of identical samples of one signal, as found while it is read once: every run of at least
// `shortest` samples, and the first and the last run whatever their length (they may join the
// constant padding around the signal).
class ConstantRunFinder {
 public:
  explicit ConstantRunFinder(int shortest) : shortest_(shortest) {}
  // Sample i, which differs from sample i - 1 (of value `previous`), starts a new run (i > 0).
  // Called at nearly every sample of a signal that is not silent, so the test is inline and the
  // rare record out of line.
  void StartRun(int i, double previous) {
    if (run_start_ == 0 || i - run_start_ >= shortest_) Record(i, previous);
    run_start_ = i;
  }
  // StartRun of each of samples first .. last in turn, each of which differs from the sample before
  // it (that before `first` of value `previous`), for a finder whose shortest run is longer than
  // one sample: runs of one sample are never kept, so only the first start can add a run.
  void StartSingleRuns(int first, int last, double previous) {
    StartRun(first, previous);
    run_start_ = last;
  }
  int shortest() const { return shortest_; }
  // Closes the last run of a signal of `length` samples, whose last sample is `last`.
  void Finish(int length, double last);

  const std::vector<SampleRange>& runs() const { return runs_; }
  // The value of every run of runs(), so that the stretches need not read the signal again.
  const std::vector<double>& run_values() const { return run_values_; }
  long long first_run_last() const { return first_run_last_; }
  long long last_run_first() const { return run_start_; }
  double first_run_value() const { return first_run_value_; }
  double last_run_value() const { return last_run_value_; }

 private:
  // The first run's end and value (at the first call), a run long enough (the run before sample i).
  void Record(int i, double previous);

  int shortest_;
  int run_start_ = 0;
  long long first_run_last_ = -1;
  double first_run_value_ = 0.0;
  double last_run_value_ = 0.0;
  std::vector<SampleRange> runs_;
  std::vector<double> run_values_;
};

// The analysed signal as the band filters see it, one period of it: `source_length` values of
// `source` minus `mean`, then 0 - mean up to `y_length`, then zeros up to `period`. The stretches
// take the values of the signal's runs from the run finder: `source` may be null.
struct PeriodicSignal {
  const double* source;
  int source_length;
  int y_length;
  double mean;
  long long period;
};

// The stretches of identical values of the periodic signal that the finder's runs and the
// padding form, each at least `shortest` samples long, as ascending ranges of sample indices of
// the periods before, at and after the signal's own.
std::vector<SampleRange> ConstantStretches(const PeriodicSignal& signal, const ConstantRunFinder& finder, int shortest);

// Band samples 0 .. y_length - 1 of a band whose sample i is formed from the signal's samples
// i - support_before .. i + support_after whose whole support lies in one of the stretches;
// ascending and disjoint.
std::vector<SampleRange> QuietBandSamples(const std::vector<SampleRange>& stretches, int support_before,
                                          int support_after, int y_length);

// The support of band sample i for a low-cut half length s and a band half window h: the signal's
// samples i - (s + 2h - 1) .. i + s + 2h.
inline int SupportBefore(int low_cut_half_length, int half_average_length) {
  return low_cut_half_length + 2 * half_average_length - 1;
}
inline int SupportAfter(int low_cut_half_length, int half_average_length) {
  return low_cut_half_length + 2 * half_average_length;
}

// Sets band samples first .. first + count - 1 (held in band[0 .. count - 1]) that lie in a quiet
// range to zero. Calls with increasing `first` continue from the range the last call reached.
class QuietSampleWriter {
 public:
  explicit QuietSampleWriter(const std::vector<SampleRange>* quiet) : quiet_(quiet) {}
  void Apply(long long first, int count, double* band);

 private:
  const std::vector<SampleRange>* quiet_;
  std::size_t next_ = 0;
};

// Gives no candidate (candidate 0 and the rejected raw score) at every frame whose time lies
// between two quiet band samples: both floor(t * fs) and the sample after it are quiet.
void RejectQuietFrames(const std::vector<SampleRange>& quiet, const double* temporal_positions, int f0_length,
                       double fs, double* f0_candidate, double* raw_f0_score);

}  // namespace Korvel::dio_internal

#endif
