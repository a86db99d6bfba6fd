// Aperiodicity driver and voicing test.
#include <korvel/d4c.h>
#include <korvel/spectral_stream.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/constants.h"
#include "common/fft.h"
#include "common/frame_check.h"
#include "common/frame_pieces.h"
#include "common/interruption.h"
#include "common/primitives.h"
#include "common/smoothing.h"
#include "common/text.h"
#include "d4c/d4c_internal.h"

namespace Korvel {
namespace {

constexpr int kBlackmanWindow = 2;

// The smallest power of two above `samples`, in the form every size of this module uses.
int PowerOfTwoAbove(double samples) {
  // The callers add 1 to a positive length, so the logarithm is positive and the exponent never
  // negative. For 3754.2 samples the quotient is about 11.87, cut to 11, and the result is 4096.
  const int exponent = static_cast<int>(std::log(samples) / kLn2);
  return static_cast<int>(std::pow(2.0, exponent + 1.0));
}

// All argument checks of the module live here, so that the numeric code can rely on them.
// The DC corrections and smoothings of an analysed frame reach up to bin trunc(N * f0 / fs) + 2,
// which must stay inside the one-sided spectrum of N / 2 + 1 bins.
void CheckF0(int i, double f0, int fs, int analysis_fft_size) {
  // Zero marks an unvoiced frame; neither the voicing test nor the estimate analyses it, so no
  // limit applies.
  if (f0 == 0.0) return;
  // Must apply the same floor as D4CFrames, or the limit would be tested at a frequency other than
  // the one analysed.
  const double analysed = f0 < d4c_internal::kAnalysisF0Floor ? d4c_internal::kAnalysisF0Floor : f0;
  // With N = 4096 the quotient must be below 2047, so its truncation is at most 2046 and the
  // highest bin reached is 2048, the last one. The negated comparison also refuses a NaN.
  if (!(static_cast<double>(analysis_fft_size) * analysed / fs < analysis_fft_size / 2 - 1.0))
    RefuseArgument("D4C", "f0[" + NumberText(i) + "] = " + NumberText(f0) + " Hz (analysed at " + NumberText(analysed) +
                              " Hz) must be below fs / 2 - fs / N = " +
                              NumberText(fs / 2.0 - static_cast<double>(fs) / analysis_fft_size) + " Hz (fs " +
                              NumberText(fs) + " Hz, analysis size N " + NumberText(analysis_fft_size) + ")");
}

// Runs before anything is written, so a refused call leaves the caller's rows as they were. Of x
// only presence and length are tested, never the samples; AperiodicityStream relies on this when
// it passes a substitute signal.
void CheckArguments(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0,
                    int f0_length, int fft_size, const D4COption* option, double* const* aperiodicity) {
  if (option == nullptr) RefuseArgument("D4C", "option must not be null");
  // D4CFrames skips a frame on score <= threshold and the stream reads the signal on score >
  // threshold. With a NaN both would be false, and frames would be analysed without their samples
  // having been read.
  if (std::isnan(option->threshold)) RefuseArgument("D4C", "option->threshold must not be NaN");
  if (fs <= 0) RefuseArgument("D4C", "fs must be > 0 Hz, got " + NumberText(fs));
  if (x == nullptr) RefuseArgument("D4C", "x must not be null");
  if (x_length < 1) RefuseArgument("D4C", "x_length must be >= 1, got " + NumberText(x_length));
  if (fft_size < 1) RefuseArgument("D4C", "fft_size must be >= 1, got " + NumberText(fft_size));
  if (f0_length < 0) RefuseArgument("D4C", "f0_length must be >= 0, got " + NumberText(f0_length));
  // An empty contour is valid, and its three arrays may then be null.
  if (f0_length == 0) return;
  if (temporal_positions == nullptr) RefuseArgument("D4C", "temporal_positions must not be null");
  if (f0 == nullptr) RefuseArgument("D4C", "f0 must not be null");
  if (aperiodicity == nullptr) RefuseArgument("D4C", "aperiodicity must not be null");
  const int analysis_fft_size = d4c_internal::GetAnalysisFFTSize(fs);
  for (int i = 0; i < f0_length; ++i) {
    if (aperiodicity[i] == nullptr) RefuseArgument("D4C", "aperiodicity[" + NumberText(i) + "] must not be null");
    CheckFrame("D4C", i, temporal_positions[i], f0[i], fs);
    CheckF0(i, f0[i], fs, analysis_fft_size);
  }
}

}  // namespace

namespace d4c_internal {

// Room for four periods at 47 Hz plus one sample: 3754.2 at 44100 Hz gives 4096, 1362.7 at 16000
// Hz gives 2048.
int GetAnalysisFFTSize(int fs) { return PowerOfTwoAbove(4.0 * fs / 47.0 + 1.0); }

// Counts the band centres at multiples of 3000 Hz that lie at least 3000 Hz below fs / 2, capped
// at five. 44100 Hz gives 5, 16000 Hz gives 1 and 8000 Hz gives 0. For very low rates the quotient
// stays above -1, so the truncation yields 0 and never a negative count.
int GetNumberOfAperiodicities(int fs) {
  double highest_centre = fs * 0.5 - 3000.0;
  if (highest_centre > 15000.0) highest_centre = 15000.0;
  return static_cast<int>(highest_centre / 3000.0);
}

// Spans 3000 Hz in whole bins on either side of a centre bin, so the length is always odd. At
// 44100 Hz with 4096 points, 278.6 is cut to 278 and the length is 557.
int GetCoarseWindowLength(int fs, int fft_size) { return 2 * static_cast<int>(3000.0 * fft_size / fs) + 1; }

int GetCoarseBandCentre(int band, int fs, int fft_size) { return static_cast<int>(((band * 3000.0) * fft_size) / fs); }

int GetNumberOfStrongestBins(int fft_size, int window_length) { return matlab_round((fft_size * 8.0) / window_length); }

// The transform holds three periods at 40 Hz plus one sample, the span D4CLoveTrainSub's window
// takes at that f0. Each boundary is the first bin at or above its frequency: at 44100 Hz the size
// is 4096 and the boundaries are 10, 372 and 734.
LoveTrainSizes GetLoveTrainSizes(int fs) {
  const int fft_size = PowerOfTwoAbove(3.0 * fs / 40.0 + 1.0);
  const auto first_bin_at = [&](double frequency) { return static_cast<int>(std::ceil(fft_size * frequency / fs)); };
  return {fft_size, first_bin_at(100.0), first_bin_at(4000.0), first_bin_at(7900.0)};
}

// Has number_of_aperiodicities + 2 points, one for each entry of D4CRun::coarse_aperiodicity; the
// two must keep the same length. At 44100 Hz these are 0, 3000, ..., 15000 and 22050 Hz.
std::vector<double> GetCoarseFrequencyAxis(int fs, int number_of_aperiodicities) {
  std::vector<double> axis;
  for (int k = 0; k <= number_of_aperiodicities; ++k) axis.push_back(k * 3000.0);
  axis.push_back(fs * 0.5);
  return axis;
}

// Takes the caller's fft_size, not the analysis size, so the resolution of the output rows is
// independent of that of the analysis.
std::vector<double> GetFrequencyAxis(int fs, int fft_size) {
  std::vector<double> axis(static_cast<size_t>(fft_size / 2 + 1));
  for (int k = 0; k <= fft_size / 2; ++k) axis[k] = static_cast<double>(k) * fs / fft_size;
  return axis;
}

void InitializeAperiodicity(int f0_length, int fft_size, double** aperiodicity) {
  for (int i = 0; i < f0_length; ++i) std::fill_n(aperiodicity[i], fft_size / 2 + 1, kUnanalysedAperiodicity);
}

// Scores a frame by the share of its power that lies in the lower band: power in bins boundary0 +
// 1 to boundary1 over power in bins boundary0 + 1 to boundary2. x_first is 0 when x is the whole
// signal; the stream passes the start of the piece it holds.
double D4CLoveTrainSub(const double* x, int fs, int x_length, double current_f0, double current_position, int fft_size,
                       int boundary0, int boundary1, int boundary2, const ForwardRealFFT* forward_real_fft,
                       int x_first) {
  // One and a half periods on either side of the centre sample, so the length is odd. At 44100 Hz
  // and 200 Hz, 330.75 rounds to 331 and the length is 663.
  const int window_length = 2 * matlab_round(fs * 1.5 / current_f0) + 1;
  double* waveform = forward_real_fft->waveform;
  GetWindowedWaveform(x, x_length, fs, current_f0, current_position, kBlackmanWindow, 3.0, waveform, x_first);
  // The buffer is reused from frame to frame, and a longer window before this one would otherwise
  // leave its samples behind the current ones.
  std::fill(waveform + window_length, waveform + fft_size, 0.0);
  fft_execute(forward_real_fft->plan);

  // Below 15.8 kHz the upper boundaries lie past the last bin: the sums stop there.
  const int half = fft_size / 2;
  const int first = std::min(boundary0, half) + 1;
  const int middle = std::min(boundary1, half);
  const int last = std::min(boundary2, half);
  const fft_pair* spectrum = forward_real_fft->spectrum;
  double low_band_power = 0.0;
  double total_power = 0.0;
  // One running sum serves both bands: the lower band's power is its value on reaching `middle`.
  // At 44100 Hz it runs over bins 11 to 734 and is copied at 372. At 8000 Hz middle and last are
  // both 512, so a frame with power scores exactly 1.
  for (int k = first; k <= last; ++k) {
    total_power += spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    if (k == middle) low_band_power = total_power;
  }
  // Only an empty range (fs of 200 Hz or less) has no power at all; such a frame is not voiced.
  if (total_power == 0.0) return 0.0;
  return low_band_power / total_power;
}

LoveTrainRun::LoveTrainRun(int fs_) : fs(fs_), sizes(GetLoveTrainSizes(fs_)) {}

// Scores frames first to last - 1. Unlike the rows of D4CFrames, aperiodicity0 is indexed by the
// absolute frame number, so a stream can fill one array chunk by chunk. The samples in x need to
// cover only the frames whose f0 is not zero.
void D4CLoveTrainFrames(LoveTrainRun& run, const double* x, int x_length, int x_first, const double* f0,
                        const double* temporal_positions, int first, int last, double* aperiodicity0,
                        InterruptionPoll* poll) {
  const LoveTrainSizes& sizes = run.sizes;
  for (int i = first; i < last; ++i) {
    if (f0[i] == 0.0) {
      aperiodicity0[i] = 0.0;
      if (poll != nullptr) poll->After(1);
      continue;
    }
    // Its size follows the rate alone; a contour without a voiced frame does not pay for it.
    if (run.forward_real_fft.empty()) run.forward_real_fft = ForwardRealFFTOwner(sizes.fft_size);
    // The window grows as f0 falls; the floor bounds its length so that it can fit the transform,
    // whose size does not depend on f0.
    const double current_f0 = f0[i] > kVoicingF0Floor ? f0[i] : kVoicingF0Floor;
    aperiodicity0[i] =
        D4CLoveTrainSub(x, run.fs, x_length, current_f0, temporal_positions[i], sizes.fft_size, sizes.boundary0,
                        sizes.boundary1, sizes.boundary2, run.forward_real_fft.get(), x_first);
    // Work is reported in proportion to its cost: the transform size here, 1 for a skipped frame.
    if (poll != nullptr) poll->After(sizes.fft_size);
  }
}

// The whole contour in one chunk. The run is local, so its transform is released on return, before
// D4C starts the estimates.
void D4CLoveTrain(const double* x, int fs, int x_length, const double* f0, int f0_length,
                  const double* temporal_positions, double* aperiodicity0, InterruptionPoll* poll) {
  LoveTrainRun run(fs);
  D4CLoveTrainFrames(run, x, x_length, 0, f0, temporal_positions, 0, f0_length, aperiodicity0, poll);
}

// Members are initialised in the order of their declaration, not of this list. window_length reads
// analysis_fft_size, window reads window_length, and the coarse axis reads the number of bands, so
// each must be declared after what it reads.
D4CRun::D4CRun(int fs_, int fft_size_, double threshold_)
    : fs(fs_),
      fft_size(fft_size_),
      threshold(threshold_),
      analysis_fft_size(GetAnalysisFFTSize(fs_)),
      number_of_aperiodicities(GetNumberOfAperiodicities(fs_)),
      window_length(GetCoarseWindowLength(fs_, analysis_fft_size)),
      window(static_cast<size_t>(window_length)),
      coarse_frequency_axis(GetCoarseFrequencyAxis(fs_, number_of_aperiodicities)),
      frequency_axis(GetFrequencyAxis(fs_, fft_size_)) {
  NuttallWindow(window_length, window.data());
  // Builds number_of_aperiodicities + 2 values: a fixed one at 0 Hz, one slot per band, and a
  // fixed one at fs / 2. With five bands that is seven. The resize keeps the first value and
  // appends the zeros.
  coarse_aperiodicity.push_back(kLowestAperiodicityDb);
  coarse_aperiodicity.resize(static_cast<size_t>(number_of_aperiodicities) + 1, 0.0);
  coarse_aperiodicity.push_back(kHighestAperiodicityDb);
}

// Estimates frames first to last - 1, given scores that the voicing test has already written. f0,
// the positions and the scores are indexed by absolute frame number, but rows[0] belongs to frame
// `first`. The band slots in `run` are scratch space, so one run cannot serve two calls at once.
void D4CFrames(D4CRun& run, const double* x, int x_length, int x_first, const double* temporal_positions,
               const double* f0, const double* aperiodicity0, int first, int last, double* const* rows,
               InterruptionPoll& poll) {
  const int analysis_fft_size = run.analysis_fft_size;
  const int n = run.number_of_aperiodicities;
  for (int i = first; i < last; ++i) {
    double* row = rows[i - first];
    // The test of f0 is needed beside the score: an unvoiced frame scores 0, which a negative
    // threshold would let through, and its f0 would then be raised to the floor and analysed.
    if (f0[i] == 0.0 || aperiodicity0[i] <= run.threshold) {
      // Needed even though D4C fills all rows beforehand, because the stream hands over rows that
      // nothing has initialised.
      std::fill_n(row, run.fft_size / 2 + 1, kUnanalysedAperiodicity);
      poll.After(1);
      continue;
    }
    // Its size follows the rate alone: set up at the first analysed frame, so that a contour with
    // none costs in proportion to its frames at any rate.
    if (run.forward_real_fft.empty()) run.forward_real_fft = ForwardRealFFTOwner(analysis_fft_size);
    const double current_f0 = f0[i] < kAnalysisF0Floor ? kAnalysisF0Floor : f0[i];
    // The + 1 steps over the fixed value at 0 Hz, so that the band estimates land between the two
    // end values that GetAperiodicity interpolates from.
    D4CGeneralBody(x, x_length, run.fs, current_f0, analysis_fft_size, temporal_positions[i], n, run.window.data(),
                   run.window_length, run.forward_real_fft.get(), run.coarse_aperiodicity.data() + 1, x_first);
    GetAperiodicity(run.coarse_frequency_axis.data(), run.coarse_aperiodicity.data(), n, run.frequency_axis.data(),
                    run.fft_size, row);
    // Five transforms of the analysis size, and one more per coarse band.
    poll.After(static_cast<std::int64_t>(analysis_fft_size) * (5 + n));
  }
}

}  // namespace d4c_internal

void InitializeD4COption(D4COption* option) {
  if (option == nullptr) RefuseArgument("D4C", "option must not be null");
  *option = kDefaultD4COption;
}

void D4C(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0, int f0_length,
         int fft_size, const D4COption* option, double** aperiodicity) {
  D4C(x, x_length, fs, temporal_positions, f0, f0_length, fft_size, option, aperiodicity, InterruptionCheck());
}

// The order matters. The checks come before any write, the reseeding makes equal input give equal
// noise, and the voicing test covers the whole contour before the first estimate, since both draw
// from one noise sequence and D4CFrames reads the scores. AperiodicityStream keeps to the same
// order.
void D4C(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0, int f0_length,
         int fft_size, const D4COption* option, double** aperiodicity, const InterruptionCheck& interruption) {
  CheckArguments(x, x_length, fs, temporal_positions, f0, f0_length, fft_size, option, aperiodicity);
  using namespace d4c_internal;

  randn_reseed();
  InitializeAperiodicity(f0_length, fft_size, aperiodicity);
  InterruptionPoll poll(interruption);
  D4CRun run(fs, fft_size, option->threshold);
  std::vector<double> aperiodicity0(static_cast<size_t>(f0_length));
  D4CLoveTrain(x, fs, x_length, f0, f0_length, temporal_positions, aperiodicity0.data(), &poll);
  D4CFrames(run, x, x_length, 0, temporal_positions, f0, aperiodicity0.data(), 0, f0_length, aperiodicity, poll);
}

// Produces the rows of D4C a few frames at a time. The first Read scores the whole contour, and
// later ones continue from next_ with the stored scores and the stream's own noise state. The
// frame times and f0 are held as spans, so the caller's arrays must outlive the stream.
class AperiodicityStream::Impl {
 public:
  Impl(SampleSource& source, int fs, std::span<const double> temporal_positions, std::span<const double> f0,
       int fft_size, const D4COption& option, InterruptionCheck interruption)
      : times_(temporal_positions),
        f0_(f0),
        interruption_(std::move(interruption)),
        poll_(interruption_),
        run_(CheckedRun(source, fs, temporal_positions, f0, fft_size, option)),
        voicing_(fs),
        pieces_(source, fs, temporal_positions, d4c_internal::GetReach(fs)) {}

  std::size_t bins() const { return static_cast<std::size_t>(run_.fft_size / 2 + 1); }
  int frame_count() const { return static_cast<int>(times_.size()); }
  int frames_read() const { return next_; }

  // Fills as many whole rows as fit and returns their number, which is 0 once the contour is used
  // up. With 513 bins, a span of 2000 values takes 3 frames and its last 461 values are left
  // alone.
  std::size_t Read(std::span<double> rows) {
    if (spent_) throw std::logic_error("AperiodicityStream: a stream that threw cannot go on");
    // Cleared only on normal return. An exception can leave the noise state and the scores partly
    // advanced, from where the sequence could not be resumed correctly.
    spent_ = true;
    // The voicing test draws its noise before any frame's estimate does: it runs over the whole
    // contour first.
    if (scores_.empty() && frame_count() > 0) ScoreEveryFrame();
    const int start = next_;
    const int end = start + static_cast<int>(std::min<std::size_t>(rows.size() / bins(), frame_count() - start));
    std::vector<double*> pointers;
    while (next_ < end) {
      const int chunk_end = pieces_.ChunkEnd(next_, std::min(end - next_, kFramesPerPiece));
      // Only analysed frames read the signal.
      const bool analysed = std::any_of(scores_.begin() + next_, scores_.begin() + chunk_end,
                                        [&](double score) { return score > run_.threshold; });
      // If skipped, the piece held may be an older one that does not cover these frames.
      if (analysed) pieces_.Read(next_, chunk_end);
      pointers.clear();
      // Offsets count from the first frame of this Read, not of the chunk, so successive chunks
      // fill consecutive rows.
      for (int i = next_; i < chunk_end; ++i) pointers.push_back(rows.data() + static_cast<std::size_t>(i - start) * bins());
      // Lives for one chunk. noise_ goes on from where the voicing test or the previous chunk
      // stopped, so the sizes of the caller's spans do not affect the draws.
      const NoiseScope noise(noise_);
      d4c_internal::D4CFrames(run_, pieces_.samples(), pieces_.signal_length(), pieces_.first(), times_.data(),
                              f0_.data(), scores_.data(), next_, chunk_end, pointers.data(), poll_);
      next_ = chunk_end;
    }
    spent_ = false;
    return static_cast<std::size_t>(end - start);
  }

 private:
  static constexpr int kFramesPerPiece = 256;

  // Static because it runs inside the constructor's initialiser list, before the other members
  // exist. Running it there also refuses bad arguments before voicing_ and pieces_ are built from
  // them.
  static d4c_internal::D4CRun CheckedRun(SampleSource& source, int fs, std::span<const double> temporal_positions,
                                         std::span<const double> f0, int fft_size, const D4COption& option) {
    const int length = CheckedSourceLength("D4C", source, temporal_positions, f0);
    // The checks of the whole-signal call, on the contour and a stand-in for the signal (only its
    // length and presence are checked) with rows that are never written.
    double stand_in = 0.0;
    // Every row points at the same double, which is enough to pass the null checks.
    std::vector<double*> rows(f0.size(), &stand_in);
    CheckArguments(&stand_in, length, fs, temporal_positions.data(), f0.data(), static_cast<int>(f0.size()), fft_size,
                   &option, rows.data());
    return d4c_internal::D4CRun(fs, fft_size, option.threshold);
  }

  // Keeps one score per frame for the life of the stream. It visits the signal once from start to
  // end, passing over chunks without a voiced frame, and the estimates then start again from the
  // first frame.
  void ScoreEveryFrame() {
    scores_.resize(static_cast<std::size_t>(frame_count()));
    const NoiseScope noise(noise_);
    for (int begin = 0; begin < frame_count();) {
      const int end = pieces_.ChunkEnd(begin, kFramesPerPiece);
      if (std::any_of(f0_.begin() + begin, f0_.begin() + end, [](double f0) { return f0 != 0.0; }))
        pieces_.Read(begin, end);
      d4c_internal::D4CLoveTrainFrames(voicing_, pieces_.samples(), pieces_.signal_length(), pieces_.first(),
                                       f0_.data(), times_.data(), begin, end, scores_.data(), &poll_);
      begin = end;
    }
    // Scoring happens once per stream, so its transform is released before the estimates set up
    // their own.
    voicing_.forward_real_fft = ForwardRealFFTOwner();
  }

  std::span<const double> times_;
  std::span<const double> f0_;
  InterruptionCheck interruption_;
  InterruptionPoll poll_;
  d4c_internal::D4CRun run_;
  d4c_internal::LoveTrainRun voicing_;
  FramePieces pieces_;
  // Starts at the fixed seed, the same state that randn_reseed gives the whole-signal call.
  NoiseState noise_;
  // Empty until the first Read, which is how Read knows that scoring is still due.
  std::vector<double> scores_;
  int next_ = 0;
  bool spent_ = false;  // set while a Read runs, so that one that threw leaves it set
};

AperiodicityStream::AperiodicityStream(SampleSource& source, int fs, std::span<const double> temporal_positions,
                                       std::span<const double> f0, int fft_size, const D4COption& option,
                                       InterruptionCheck interruption)
    : impl_(std::make_unique<Impl>(source, fs, temporal_positions, f0, fft_size, option, std::move(interruption))) {}
// Defaulted here, where Impl is a complete type, as destroying it requires.
AperiodicityStream::~AperiodicityStream() = default;
// Only the pointer moves, so Impl and the members built from one another keep their addresses. A
// moved-from stream has no Impl and may only be destroyed or assigned to.
AperiodicityStream::AperiodicityStream(AperiodicityStream&&) noexcept = default;
AperiodicityStream& AperiodicityStream::operator=(AperiodicityStream&&) noexcept = default;
std::size_t AperiodicityStream::bins() const { return impl_->bins(); }
int AperiodicityStream::frame_count() const { return impl_->frame_count(); }
int AperiodicityStream::frames_read() const { return impl_->frames_read(); }
std::size_t AperiodicityStream::Read(std::span<double> rows) { return impl_->Read(rows); }

}  // namespace Korvel
