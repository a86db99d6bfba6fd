#include "dio/dio_blocked.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "common/cpu.h"
#include "common/fft.h"
#include "common/interruption.h"
#include "common/kernels.h"
#include "common/primitives.h"
#include "common/simd.h"
#include "dio/dio_internal.h"

namespace Korvel::dio_internal {
namespace {

// Blocks are at least this many times longer than the longest combined filter: the overlap stays
// small while the transforms stay short enough to run from cache.
constexpr int kBlockToFilterRatio = 3;
// Below this many blocks per whole-signal transform, the whole-signal path is cheaper.
constexpr int kMinimumBlocksPerTransform = 4;
// The frames a band's series may write beyond those that every band has handed on. A series whose
// next estimate lies further ahead (the first after a long silence, say) keeps the estimate's
// stretch queued and writes it this many frames at a time, side by side with the other series and
// bands, so that the rings hold a stride rather than the whole stretch.
constexpr int kStride = 1024;
// The estimates a series queues at most. Beyond them (only where one series has events while another
// has none for a long stretch of sound), it writes its frames regardless of the stride, as the rings
// can take any number.
constexpr std::size_t kMaxQueuedSegments = 1024;

int LowCutTaps(double actual_fs) { return 2 * LowCutHalfLength(actual_fs) + 1; }

// Writes samples a .. a + count - 1 of the periodically repeated, mean-removed signal. Within one
// period: the signal minus the mean, then (up to y_length) zero minus the mean, then zeros.
void CopyPeriodicSamples(const PreparedSignal& y, long long a, int count, double* out) {
  // Positions within the period are 64-bit: a stream's period may exceed 2^31 samples.
  const double mean = y.mean;
  const double* source = y.source;
  const long long signal_end = std::min(y.source_length, y.y_length);
  const long long y_length = y.y_length;
  long long k = a % y.fft_size;
  if (k < 0) k += y.fft_size;
  for (int q = 0; q < count;) {
    const int run = static_cast<int>(std::min<long long>(count - q, y.fft_size - k));
    const long long start = k;
    const long long end = start + run;
    long long i = start;
    const long long signal_stop = std::clamp(signal_end, start, end);
    double* piece = out + q;  // piece[i - start] is position i of the period
    if (source != nullptr) {
      for (; i < signal_stop; ++i) piece[i - start] = source[i] - mean;
    } else if (signal_stop > i) {
      // The same subtraction, after the piece has been read into place.
      y.reader->Read(i, static_cast<int>(signal_stop - i), piece);
      for (; i < signal_stop; ++i) piece[i - start] = piece[i - start] - mean;
    }
    for (const long long stop = std::clamp(y_length, start, end); i < stop; ++i) piece[i - start] = 0.0 - mean;
    for (; i < end; ++i) piece[i - start] = 0.0;
    q += run;
    k = 0;
  }
}

// product[k] = a[k] * b[k] for k < bins. Each element is formed the same way by every instruction
// set; the wide one is chosen at run time.
KORVEL_AVX2_CLONES void MultiplySpectra(const fft_pair* a, const fft_pair* b, int bins, fft_pair* product) {
#if defined(__EMSCRIPTEN__)
  // In WebAssembly the compiler leaves this loop scalar; the SIMD build's kernel takes a bin per
  // vector. The plain build calls the portable kernel, so both modules are built alike.
  kernels::MultiplySpectra(&a[0][0], &b[0][0], bins, &product[0][0], KernelIsa());
  return;
#endif
  for (int k = 0; k < bins; ++k) {
    const double ar = a[k][0], ai = a[k][1], br = b[k][0], bi = b[k][1];
    product[k][0] = ar * br - ai * bi;
    product[k][1] = ar * bi + ai * br;
  }
}

// The four series' values of one band at the frames that not every series has reached yet, in a
// ring that grows when one series runs far ahead of another. Frames every series has passed are
// turned into the band's candidates and scores at once, so no whole-signal table of the series is
// kept.
class PendingFrames {
 public:
  // Called once per frame and series: small enough to be inlined, with the rare growth out of line.
  // In WebAssembly a call that may throw, made where destructors are pending, goes through
  // JavaScript, so a Store that is not inlined costs a round trip each time.
  void Store(int series, int frame, double value) {
    if (frame - done_ >= capacity_) Grow(frame - done_ + 1);
    data_[static_cast<std::size_t>(series) * capacity_ + (frame & (capacity_ - 1))] = value;
    written_[series] = frame + 1;
  }

  // The frames every series has passed. Series keep frames from limit() on queued (SeriesAtFrames),
  // unless a queue is full.
  int done() const { return done_; }
  int limit() const { return limit_; }
  void set_limit(int limit) { limit_ = limit; }

  // Candidates and raw scores for the frames every series has passed, handed to
  // emit(first frame, count, candidates, raw scores).
  template <class Emit>
  void Flush(double boundary_f0, double f0_floor, double f0_ceil, const Emit& emit) {
    const int ready = *std::min_element(written_.begin(), written_.end());
    while (done_ < ready) {
      // The frames up to the ring's wrap lie side by side in every series' row.
      const int offset = done_ & (capacity_ - 1);
      const int count = std::min(ready - done_, capacity_ - offset);
      const double* const rows[4] = {Row(0) + offset, Row(1) + offset, Row(2) + offset, Row(3) + offset};
      candidates_.resize(static_cast<std::size_t>(count));
      scores_.resize(static_cast<std::size_t>(count));
      GetF0CandidateContourSub(rows, count, f0_floor, f0_ceil, boundary_f0, candidates_.data(), scores_.data());
      emit(done_, count, candidates_.data(), scores_.data());
      done_ += count;
    }
  }

 private:
  const double* Row(int series) const { return data_.data() + static_cast<std::size_t>(series) * capacity_; }

  [[gnu::noinline]] void Grow(int needed) {
    int capacity = capacity_;
    while (capacity < needed) capacity *= 2;
    std::vector<double> data(4 * static_cast<std::size_t>(capacity));
    for (int series = 0; series < 4; ++series) {
      for (int frame = done_; frame < written_[series]; ++frame) {
        data[static_cast<std::size_t>(series) * capacity + (frame & (capacity - 1))] =
            data_[static_cast<std::size_t>(series) * capacity_ + (frame & (capacity_ - 1))];
      }
    }
    data_ = std::move(data);
    capacity_ = capacity;
  }

  int capacity_ = 64;  // a power of two
  std::vector<double> data_ = std::vector<double>(4 * 64);
  std::array<int, 4> written_{};  // frames written per series, in order
  int done_ = 0;                  // frames turned into candidates
  int limit_ = kStride;
  std::vector<double> candidates_, scores_;
};

// One event series turned into its F0 estimates at the frame times while its events stream in: the
// estimates between consecutive events, placed at their midpoints, interpolated linearly to every
// frame time with exactly the arithmetic of histc and interp1 over the whole series (frames before
// the second estimate take the first pair, frames after the last take the last pair). The frames of
// a segment that reach the ring's limit wait, with the segments after it, in a queue.
class SeriesAtFrames {
 public:
  SeriesAtFrames(const double* times, int frames, double fs, PendingFrames* out, int series)
      : times_(times), frames_(frames), fs_(fs), out_(out), series_(series) {}

  // The fine position of the next event, in samples.
  void AddEvent(double fine) {
    if (events_++ > 0) AddEstimate((last_fine_ + fine) * 0.5 / fs_, fs_ / (fine - last_fine_));
    last_fine_ = fine;
  }

  // Writes the queued frames before `limit`; whether any frame was written.
  bool Drain(int limit) {
    const int start = next_;
    while (!queue_.empty() && Write(queue_.front(), limit)) queue_.pop_front();
    return next_ != start;
  }

  // Writes the frames before `limit` that no estimate lies beyond, once the queue is empty.
  void Finish(int limit) {
    Drain(limit);
    if (!queue_.empty()) return;
    for (const int end = std::min(limit, frames_); next_ < end; ++next_) {
      const double value = estimates_ >= 2 ? Interpolate(last_, times_[next_]) : estimates_ == 1 ? last_.upper_y : 0.0;
      out_->Store(series_, next_, value);
    }
  }

  int estimates() const { return estimates_; }

 private:
  // The frames from next_ up to upper_x lie on the line through two consecutive estimates.
  struct Segment {
    double lower_x, lower_y, upper_x, upper_y;
  };

  // Locations are strictly increasing (one event per sample pair at most, each inside its pair), so
  // the frames up to this location are those interp1 places on the segment that ends here.
  void AddEstimate(double x, double y) {
    last_ = {last_.upper_x, last_.upper_y, x, y};
    if (++estimates_ < 2) return;
    if (queue_.empty() && Write(last_, out_->limit())) return;
    if (queue_.size() >= kMaxQueuedSegments) {
      Drain(std::numeric_limits<int>::max());
      Write(last_, std::numeric_limits<int>::max());
      return;
    }
    queue_.push_back(last_);
  }

  // Writes the segment's frames before `limit`; whether all of them are written.
  bool Write(const Segment& segment, int limit) {
    for (const int end = std::min(limit, frames_); next_ < end && times_[next_] < segment.upper_x; ++next_)
      out_->Store(series_, next_, Interpolate(segment, times_[next_]));
    return next_ >= frames_ || times_[next_] >= segment.upper_x;
  }

  static double Interpolate(const Segment& segment, double t) {
    const double span = segment.upper_x - segment.lower_x;
    if (span == 0.0) return segment.upper_y;
    const double s = (t - segment.lower_x) / span;
    return (segment.upper_y - segment.lower_y) * s + segment.lower_y;
  }

  const double* times_;
  int frames_;
  double fs_;
  PendingFrames* out_;
  int series_;
  int next_ = 0;
  long long events_ = 0;
  int estimates_ = 0;
  double last_fine_ = 0.0;
  Segment last_{0.0, 0.0, 0.0, 0.0};  // the last two estimates
  std::deque<Segment> queue_;         // segments with frames still to write, in order
};

// The four event series of one band signal as its samples stream in, with exactly the arithmetic of
// the whole-signal scan: crossings of the signal, of its negation, of the forward difference of the
// negation, and of the negated difference. Each series goes straight to its frame estimates, so no
// event is stored.
class BandEventStream {
 public:
  // The series, in this order: negative-going, positive-going, peaks, dips.
  BandEventStream(const double* times, int frames, double fs)
      : series_{SeriesAtFrames(times, frames, fs, &pending_, 0), SeriesAtFrames(times, frames, fs, &pending_, 1),
                SeriesAtFrames(times, frames, fs, &pending_, 2), SeriesAtFrames(times, frames, fs, &pending_, 3)} {}
  // The series write into pending_: the stream stays where it was built.
  BandEventStream(const BandEventStream&) = delete;
  BandEventStream& operator=(const BandEventStream&) = delete;

  // Appends `count` consecutive samples of the band signal.
  void Push(const double* v, int count) {
    // Pairs 0 and 1 reach back to the two samples before this span.
    const double head[4] = {before_previous_, previous_, v[0], count > 1 ? v[1] : 0.0};
    for (int j = 0; j < std::min(count, 2); ++j) CheckPair(j, head[j], head[j + 1], head[j + 2]);
    if (count > 2) {
      // Every later pair has a sample and a difference before it. The series are independent, so
      // each takes its events of the span in turn, without a test of which series an event is of.
      const std::size_t words = static_cast<std::size_t>(count - 2 + 63) / 64;
      marks_.assign(kEventSeries * words, 0);
      const EventMarks marks = {marks_.data(), marks_.data() + words, marks_.data() + 2 * words,
                                marks_.data() + 3 * words};
      MarkEventPairs(v, count, marks);
      const double edge = static_cast<double>(index_);
      AddMarkedEvents<0>(marks[0], words, edge, v);
      AddMarkedEvents<1>(marks[1], words, edge, v);
      AddMarkedEvents<2>(marks[2], words, edge, v);
      AddMarkedEvents<3>(marks[3], words, edge, v);
    }
    before_previous_ = count > 1 ? v[count - 2] : previous_;
    previous_ = v[count - 1];
    index_ += count;
  }

  // Candidates and raw scores of the frames every series has passed so far (see PendingFrames).
  template <class Emit>
  void Flush(double boundary_f0, double f0_floor, double f0_ceil, const Emit& emit) {
    pending_.Flush(boundary_f0, f0_floor, f0_ceil, emit);
  }

  // The frames the band has handed on, and the frame from which its series keep their frames queued.
  int done() const { return pending_.done(); }
  void SetLimit(int limit) { pending_.set_limit(limit); }

  // Writes the queued frames of every series up to the limit and flushes; whether any was written.
  template <class Emit>
  bool Advance(double boundary_f0, double f0_floor, double f0_ceil, const Emit& emit) {
    bool wrote = false;
    for (SeriesAtFrames& s : series_) wrote |= s.Drain(pending_.limit());
    Flush(boundary_f0, f0_floor, f0_ceil, emit);
    return wrote;
  }

  // Takes every series to frame `limit` (beyond the last estimate, as at the end of the signal) and
  // flushes. Called with increasing limits, the series go side by side: finished one after the
  // other, the first would fill the ring with every frame after the band's last event (all of a
  // long silence) before the others follow.
  template <class Emit>
  void FinishUpTo(int limit, double boundary_f0, double f0_floor, double f0_ceil, const Emit& emit) {
    for (SeriesAtFrames& s : series_) s.Finish(limit);
    Flush(boundary_f0, f0_floor, f0_ceil, emit);
  }

  // Estimates per series, in the order of the rows.
  std::array<int, 4> EstimateCounts() const {
    return {series_[0].estimates(), series_[1].estimates(), series_[2].estimates(), series_[3].estimates()};
  }

 private:
  // Pair j of the current span joins signal samples a (before) and b (index_ + j) and the differences
  // pd (between the samples before a and a) and cd (between a and b). A sample pair needs a sample
  // before it (overall index >= 1), a difference pair two (index >= 2).
  void CheckPair(int j, double before_a, double a, double b) {
    const long long sample = index_ + j;
    const double edge = static_cast<double>(sample);
    const double pd = -before_a - -a, cd = -a - -b;
    if (sample >= 1) {
      if (a > 0.0 && b <= 0.0) series_[0].AddEvent(EventPosition<0>(edge, before_a, a, b));
      if (a < 0.0 && b >= 0.0) series_[1].AddEvent(EventPosition<1>(edge, before_a, a, b));
    }
    if (sample >= 2) {
      if (pd > 0.0 && cd <= 0.0) series_[2].AddEvent(EventPosition<2>(edge, before_a, a, b));
      if (pd < 0.0 && cd >= 0.0) series_[3].AddEvent(EventPosition<3>(edge, before_a, a, b));
    }
  }

  // The events of one series at the marked pairs j of the span v, in order (every such pair has a
  // sample and a difference before it).
  template <int Series>
  void AddMarkedEvents(const std::uint64_t* marks, std::size_t words, double edge, const double* v) {
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t m = marks[w]; m != 0; m &= m - 1) {
        const int j = 2 + static_cast<int>(64 * w) + std::countr_zero(m);
        series_[Series].AddEvent(EventPosition<Series>(edge + j, v[j - 2], v[j - 1], v[j]));
      }
    }
  }

  // The fine position of an event of the series at the pair ending at sample `edge` (b): one sample
  // later than the zero of the line through the two values around the crossing, of the signal for
  // the crossings and of its negated differences for peaks and dips (which lie one sample earlier).
  template <int Series>
  static double EventPosition(double edge, double before_a, double a, double b) {
    if constexpr (Series < 2) {
      return Series == 0 ? FineEdge(edge, a, b) : FineEdge(edge, -a, -b);
    } else {
      const double pd = -before_a - -a, cd = -a - -b;
      return Series == 2 ? FineEdge(edge - 1.0, pd, cd) : FineEdge(edge - 1.0, -pd, -cd);
    }
  }

  static double FineEdge(double edge, double before, double after) { return edge - before / (after - before); }

  PendingFrames pending_;
  std::array<SeriesAtFrames, 4> series_;
  long long index_ = 0;
  double previous_ = 0.0;
  double before_previous_ = 0.0;
  std::vector<std::uint64_t> marks_;
};

// RejectQuietFrames frame by frame: whether frame j (asked in increasing order) lies among quiet
// band samples.
class QuietFrames {
 public:
  QuietFrames(const std::vector<SampleRange>* quiet, const double* temporal_positions, double fs)
      : quiet_(quiet), times_(temporal_positions), fs_(fs) {}
  bool Quiet(int j) {
    const std::vector<SampleRange>& quiet = *quiet_;
    if (r_ >= quiet.size()) return false;
    const double position = std::floor(times_[j] * fs_);
    while (r_ < quiet.size() && static_cast<double>(quiet[r_].last) < position + 1.0) ++r_;
    return r_ < quiet.size() && static_cast<double>(quiet[r_].first) <= position;
  }

 private:
  const std::vector<SampleRange>* quiet_;
  const double* times_;
  double fs_;
  std::size_t r_ = 0;
};

// The candidate and score tables of GetF0CandidatesAndScoresBlocked.
class TableSink final : public BandFrameSink {
 public:
  TableSink(int f0_length, double* const* candidates, double* const* scores)
      : f0_length_(f0_length), candidates_(candidates), scores_(scores) {}
  void Frames(int band, int first, int count, const double* candidates, const double* raw_scores, bool) override {
    std::copy(candidates, candidates + count, candidates_[band] + first);
    std::copy(raw_scores, raw_scores + count, scores_[band] + first);
  }
  void Done(int band, bool usable) override {
    double* candidate = candidates_[band];
    double* score = scores_[band];
    if (!usable) RejectBand(f0_length_, candidate, score);
    // The table holds the raw score until here; the stored score is divided by the candidate.
    for (int j = 0; j < f0_length_; ++j) score[j] = score[j] / (candidate[j] + 1e-12);
  }

 private:
  int f0_length_;
  double* const* candidates_;
  double* const* scores_;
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

// One band of one block: the block's spectrum times the band's filter, transformed back, and the
// band samples [begin, end) of the block (band signal from `offset` in the inverse transform's
// output) silenced where quiet and streamed into the band's events.
void FilterBlockBand(const fft_pair* block_spectrum, const fft_pair* band_spectrum, int bins, InverseRealFFT* inverse,
                     int offset, long long first_sample, int begin, int end, QuietSampleWriter* silencer,
                     BandEventStream* stream) {
  MultiplySpectra(block_spectrum, band_spectrum, bins, inverse->spectrum);
  ExecuteInRecordDestroyingInput(inverse);
  if (end <= begin) return;
  double* band_signal = inverse->waveform + offset;
  silencer->Apply(first_sample + begin, end - begin, band_signal + begin);
  stream->Push(band_signal + begin, end - begin);
}

// The bands and frames the filter bank works on.
struct BandSettings {
  const double* boundary_f0_list;
  int number_of_bands;
  double actual_fs;
  const double* temporal_positions;
  int f0_length;
  double f0_floor, f0_ceil;
};

// The filter bank's bands as the blocks stream through: each band's candidates and raw scores go to
// the sink frame by frame, once all four series have passed the frame. The setup, a block and the
// end are functions of their own, out of line, so that the loop over the blocks stays small: a
// WebAssembly engine compiles a function with its optimising compiler only after some calls and
// runs a call that has started to its end in the code it started in, so work inlined into the loop
// (entered once per analysis) would run all of a first analysis in baseline code.
class BlockedBands {
 public:
  [[gnu::noinline]] BlockedBands(const BandSettings& settings, const PreparedSignal& signal, int block_size,
                                 const std::vector<SampleRange>& stretches, BandFrameSink* sink)
      : settings_(settings),
        signal_(signal),
        sink_(sink),
        block_size_(block_size),
        bands_(DesignBandFilters(block_size, settings.actual_fs, settings.boundary_f0_list, settings.number_of_bands)),
        layout_(MakeBlockLayout(block_size, settings.actual_fs, settings.boundary_f0_list, settings.number_of_bands)) {
    const int s = layout_.low_cut_half_length;
    for (int b = 0; b < settings.number_of_bands; ++b) {
      streams_.push_back(
          std::make_unique<BandEventStream>(settings.temporal_positions, settings.f0_length, settings.actual_fs));
      const int h = bands_[b].half_average_length;
      quiet_.push_back(QuietBandSamples(stretches, SupportBefore(s, h), SupportAfter(s, h), signal.y_length));
    }
    for (const std::vector<SampleRange>& q : quiet_) {
      silencers_.emplace_back(&q);
      quiet_frames_.emplace_back(&q, settings.temporal_positions, settings.actual_fs);
    }
    forward_ = ForwardRealFFTOwner(block_size);
    inverse_ = InverseRealFFTOwner(block_size);
  }

  const BlockLayout& layout() const { return layout_; }

 private:
  // Frames among quiet band samples offer no candidate.
  auto EmitFor(int b) {
    return [this, b](int first, int count, double* candidates, double* raw_scores) {
      for (int k = 0; k < count; ++k) {
        if (quiet_frames_[b].Quiet(first + k)) RejectBand(1, candidates + k, raw_scores + k);
      }
      const std::array<int, 4> counts = streams_[b]->EstimateCounts();
      sink_->Frames(b, first, count, candidates, raw_scores, IsUsableBand(counts.data()));
    };
  }

 public:
  // The block that starts at signal position a: its transform, and every band that needs it.
  [[gnu::noinline]] void Block(long long a) {
    const int s = layout_.low_cut_half_length;
    const int y_length = signal_.y_length;
    CopyPeriodicSamples(signal_, a, block_size_, forward_->waveform);
    ExecuteInRecord(forward_.get());
    for (std::size_t b = 0; b < bands_.size(); ++b) {
      const int h = bands_[b].half_average_length;
      if (!layout_.BandNeeded(a, h, y_length)) continue;
      const long long first_sample = a + s + 2 * h - 1;
      const int begin = static_cast<int>(std::max(0LL, -first_sample));
      const int end = static_cast<int>(std::min<long long>(layout_.step, y_length - first_sample));
      FilterBlockBand(forward_->spectrum, bands_[b].spectrum.get(), block_size_ / 2 + 1, inverse_.get(), s + 4 * h - 1,
                      first_sample, begin, end, &silencers_[b], streams_[b].get());
      streams_[b]->Flush(settings_.boundary_f0_list[b], settings_.f0_floor, settings_.f0_ceil,
                         EmitFor(static_cast<int>(b)));
    }
    AdvanceInStrides();
  }

  // The frames after each band's last events, all bands side by side, a stride at a time; then
  // each band's verdict.
  [[gnu::noinline]] void Finish() {
    const int bands = settings_.number_of_bands;
    for (int limit = 0; limit < settings_.f0_length + kStride; limit += kStride) {
      for (int b = 0; b < bands; ++b)
        streams_[b]->FinishUpTo(limit, settings_.boundary_f0_list[b], settings_.f0_floor, settings_.f0_ceil,
                                EmitFor(b));
    }
    for (int b = 0; b < bands; ++b) {
      // A band with a series of fewer than three estimates offers nothing at any frame.
      const std::array<int, 4> counts = streams_[b]->EstimateCounts();
      streams_[b].reset();
      sink_->Done(b, IsUsableBand(counts.data()));
    }
  }

 private:
  // The queued frames, every band a stride beyond the frames all bands have handed on at a time,
  // until no series can write more; then the limit for the next block.
  void AdvanceInStrides() {
    for (bool wrote = true; wrote;) {
      int done = settings_.f0_length;
      for (const std::unique_ptr<BandEventStream>& stream : streams_) done = std::min(done, stream->done());
      wrote = false;
      for (int b = 0; b < settings_.number_of_bands; ++b) {
        streams_[b]->SetLimit(done + kStride);
        wrote |= streams_[b]->Advance(settings_.boundary_f0_list[b], settings_.f0_floor, settings_.f0_ceil, EmitFor(b));
      }
    }
  }

  BandSettings settings_;
  const PreparedSignal& signal_;
  BandFrameSink* sink_;
  int block_size_;
  std::vector<BandFilter> bands_;
  BlockLayout layout_;
  std::vector<std::unique_ptr<BandEventStream>> streams_;
  std::vector<std::vector<SampleRange>> quiet_;
  std::vector<QuietSampleWriter> silencers_;
  std::vector<QuietFrames> quiet_frames_;
  ForwardRealFFTOwner forward_;
  InverseRealFFTOwner inverse_;
};

}  // namespace

void MarkEventPairs(const double* v, int count, const EventMarks& marks, bool portable_only) {
  kernels::MarkEventPairs(v, count, marks, portable_only ? Isa::portable : KernelIsa());
}

KORVEL_AVX2_CLONES bool OnSumGrid(const double* v, int count) {
  // t is a whole number exactly when rounding it to one (by the added and removed 1.5 * 2^52,
  // exact for |t| <= 2^22) gives it back. Each lane adds up how far its values miss, and 1 for a
  // value beyond [-1, 1]: zero only on the grid (NaN and infinities make NaN). Written as lanes of
  // plain additions so that the loop vectorises.
  constexpr double kScale = 4194304.0, kRound = 6755399441055744.0;
  constexpr int kLanes = 8;
  double miss[kLanes] = {};
  const auto lane = [&](double x) {
    const double t = x * kScale;
    return std::fabs(((t + kRound) - kRound) - t) + (std::fabs(x) <= 1.0 ? 0.0 : 1.0);
  };
  int i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (int c = 0; c < kLanes; ++c) miss[c] += lane(v[i + c]);
  }
  for (; i < count; ++i) miss[0] += lane(v[i]);
  double total = 0.0;
  for (const double m : miss) total += m;
  return total == 0.0;
}

KORVEL_AVX2_CLONES double SumOnGrid(const double* v, int count) {
  double chains[4] = {0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    for (int c = 0; c < 4; ++c) chains[c] += v[i + c];
  }
  for (; i < count; ++i) chains[0] += v[i];
  return (chains[0] + chains[1]) + (chains[2] + chains[3]);
}

KORVEL_AVX2_CLONES int FirstRepeat(const double* v, int begin, int end) {
  constexpr int kBlock = 8;
  int i = begin;
  for (; i + kBlock <= end; i += kBlock) {
    int repeats = 0;
    for (int q = 0; q < kBlock; ++q) repeats += v[i + q] == v[i + q - 1] ? 1 : 0;
    if (repeats != 0) break;
  }
  for (; i < end; ++i)
    if (v[i] == v[i - 1]) return i;
  return end;
}

SignalSurvey SurveySignal(const double* source, int source_length, ConstantRunFinder* runs) {
  // A signal on the sum grid (16-bit samples, say) is summed in four chains and its runs found a
  // stretch at a time, with the same results as a loop in order, which would wait on each addition
  // and test every sample's run state. In pieces that stay in the cache, so that the grid test, the
  // sum and the run search read the samples from memory once.
  constexpr int kPiece = 1 << 14;
  SignalSurveyor surveyor(runs);
  for (int begin = 0; begin < source_length; begin += kPiece)
    surveyor.Push(source + begin, std::min(kPiece, source_length - begin));
  return surveyor.Finish();
}

void SignalSurveyor::Push(const double* v, int count) {
  int i = 0;
  if (length_ == 0 && count > 0) {
    survey_.sum = 0.0 + v[0];
    survey_.finite = std::isfinite(v[0]);
    on_grid_ = OnSumGrid(v, 1);
    previous_ = v[0];
    length_ = 1;
    i = 1;
  }
  if (i >= count) return;
  // A signal of at most 2^31 samples on the grid: the sums below are exact, so the order of the
  // additions changes no bit of the sum and the additions need not wait for one another.
  on_grid_ = on_grid_ && runs_->shortest() > 1 && OnSumGrid(v + i, count - i);
  if (on_grid_) {
    PushOnGrid(v, i, count);
  } else {
    PushInOrder(v, i, count);
  }
}

void SignalSurveyor::PushInOrder(const double* v, int begin, int count) {
  double sum = survey_.sum;
  bool finite = survey_.finite;
  for (int i = begin; i < count; ++i) {
    const double value = v[i];
    sum += value;
    finite &= std::isfinite(value);
    if (value != previous_) runs_->StartRun(length_, previous_);
    previous_ = value;
    ++length_;
  }
  survey_.sum = sum;
  survey_.finite = finite;
}

void SignalSurveyor::PushOnGrid(const double* v, int begin, int count) {
  // Every value is finite; the sum in four chains, exact like the sum in order.
  survey_.sum = survey_.sum + SumOnGrid(v + begin, count - begin);
  // Runs: the samples that differ from the one before come in stretches; only the first sample
  // of a stretch can close a run long enough to keep.
  int i = begin;
  while (i < count) {
    if (v[i] == (i > begin ? v[i - 1] : previous_)) {
      ++i;
      continue;
    }
    const int end = FirstRepeat(v, i + 1, count);
    runs_->StartSingleRuns(length_ + (i - begin), length_ + (end - 1 - begin), i > begin ? v[i - 1] : previous_);
    i = end;
  }
  length_ += count - begin;
  previous_ = v[count - 1];
}

SignalSurvey SignalSurveyor::Finish() {
  if (length_ > 0) runs_->Finish(length_, previous_);
  return survey_;
}

int BlockSizeForBandFiltering(long long fft_size, double actual_fs, const double* boundary_f0_list, int number_of_bands) {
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

void StreamCandidatesBlocked(const PreparedSignal& signal, int block_size, const double* boundary_f0_list,
                             int number_of_bands, double actual_fs, const double* temporal_positions, int f0_length,
                             double f0_floor, double f0_ceil, const std::vector<SampleRange>& stretches,
                             InterruptionPoll* poll, BandFrameSink* sink) {
  BlockedBands bands({boundary_f0_list, number_of_bands, actual_fs, temporal_positions, f0_length, f0_floor, f0_ceil},
                     signal, block_size, stretches, sink);
  const BlockLayout& layout = bands.layout();
  for (long long a = layout.first_block; layout.BlockNeeded(a, signal.y_length); a += layout.step) {
    bands.Block(a);
    // One forward transform and one inverse transform per band.
    if (poll != nullptr) poll->After(static_cast<std::int64_t>(block_size) * (1 + number_of_bands));
  }
  bands.Finish();
}

void GetF0CandidatesAndScoresBlocked(const PreparedSignal& signal, int block_size, const double* boundary_f0_list,
                                     int number_of_bands, double actual_fs, const double* temporal_positions,
                                     int f0_length, double f0_floor, double f0_ceil, double* const* raw_f0_candidates,
                                     double* const* raw_f0_scores, const std::vector<SampleRange>& stretches,
                                     InterruptionPoll* poll) {
  TableSink sink(f0_length, raw_f0_candidates, raw_f0_scores);
  StreamCandidatesBlocked(signal, block_size, boundary_f0_list, number_of_bands, actual_fs, temporal_positions,
                          f0_length, f0_floor, f0_ceil, stretches, poll, &sink);
}

BestContourAssembler::BestContourAssembler(int number_of_bands, int f0_length, SettledFrameSink* out)
    : f0_length_(f0_length),
      out_(out),
      bands_(static_cast<std::size_t>(number_of_bands)),
      frame_(static_cast<std::size_t>(number_of_bands)) {}

void BestContourAssembler::Frames(int band, int, int count, const double* candidates, const double* raw_scores,
                                  bool usable) {
  Band& b = bands_[static_cast<std::size_t>(band)];
  if (b.head > 0 && 2 * b.head >= b.pending.size()) {
    b.pending.erase(b.pending.begin(), b.pending.begin() + static_cast<std::ptrdiff_t>(b.head));
    b.head = 0;
  }
  for (int k = 0; k < count; ++k) b.pending.emplace_back(candidates[k], raw_scores[k]);
  if (usable) b.known = b.usable = true;
  Drain();
}

void BestContourAssembler::Done(int band, bool usable) {
  Band& b = bands_[static_cast<std::size_t>(band)];
  b.known = true;
  b.usable = usable;
  Drain();
}

void BestContourAssembler::Drain() {
  // A band's rejected values are what an unusable band gives too: such a frame need not wait for
  // the band's verdict (the frames of a long silence, say).
  double rejected_candidate = 0.0, rejected_score = 0.0;
  RejectBand(1, &rejected_candidate, &rejected_score);
  const std::pair<double, double> rejected{rejected_candidate, rejected_score};
  for (; next_ < f0_length_; ++next_) {
    for (const Band& b : bands_) {
      if (b.empty() || (!b.known && b.pending[b.head] != rejected)) return;
    }
    // GetBestF0Contour at one frame, over the scores as the table would hold them.
    double best_score = 0.0;
    double best = 0.0;
    for (std::size_t i = 0; i < bands_.size(); ++i) {
      Band& b = bands_[i];
      double candidate = b.pending[b.head].first;
      double raw_score = b.pending[b.head].second;
      ++b.head;
      if (!b.usable) RejectBand(1, &candidate, &raw_score);
      const double score = raw_score / (candidate + 1e-12);
      frame_[i] = candidate;
      if (i == 0 || score < best_score) {
        best_score = score;
        best = candidate;
      }
    }
    out_->Settled(frame_.data(), best);
  }
}

}  // namespace Korvel::dio_internal
