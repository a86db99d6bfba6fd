/*
 * Computes one smoothed spectral envelope per frame of an F0 contour, either for a whole signal in
 * memory or piece by piece from a sample source. Argument checks run first, and the numeric code
 * relies on them for its buffer bounds. Each frame is then windowed, turned into a power spectrum,
 * smoothed and liftered in the log domain. These steps hand data on through the waveform buffer of
 * one forward transform record, each overwriting what the last one left, so their order is fixed.
 * The noise draws also come from a running sequence, so results depend on frames being processed
 * in contour order.
 */
#include <korvel/cheaptrick.h>
#include <korvel/spectral_stream.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cheaptrick/cheaptrick_internal.h"
#include "common/constants.h"
#include "common/fft.h"
#include "common/frame_check.h"
#include "common/frame_pieces.h"
#include "common/interruption.h"
#include "common/primitives.h"
#include "common/smoothing.h"
#include "common/text.h"

namespace Korvel {
namespace {

constexpr int kMaxFFTSize = 1 << 30;
// 3 * fs / f0_floor + 1 must stay below this for the transform size to fit an int.
constexpr double kMaxFFTSizeArgument = 1073741823.0;

// All argument checks of the module live here, so that the numeric code below can rely on them.
void CheckSizeArguments(int fs, const CheapTrickOption* option) {
  if (option == nullptr) RefuseArgument("CheapTrick", "option must not be null");
  if (fs <= 0) RefuseArgument("CheapTrick", "fs must be > 0 Hz, got " + NumberText(fs));
  const double floor = option->f0_floor;
  // The tests short-circuit from left to right, so the division is reached only with a finite,
  // positive floor. At fs 48000 the floor must exceed about 0.000134 Hz.
  if (!(std::isfinite(floor) && floor > 0.0 && 3.0 * static_cast<double>(fs) / floor + 1.0 < kMaxFFTSizeArgument))
    RefuseArgument("CheapTrick", "option->f0_floor must be finite, > 0 and satisfy 3 * fs / f0_floor + 1 < 2^30, got " +
                                     NumberText(floor) + " Hz at fs " + NumberText(fs) + " Hz");
}

// n & (n - 1) clears the lowest set bit: 16 & 15 is 0, while 12 & 11 leaves 8. Zero would pass
// that test too, hence n > 0.
bool IsPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// The DC correction folds bins up to trunc(fft_size * f0 / fs) + 2, which must stay inside the
// one-sided spectrum; the same bound keeps every smoothing band inside it.
bool WithinFoldingLimit(double f0, int fs, int fft_size) {
  // With fft_size 2048 and fs 48000 the quotient must stay below 1023, so f0 below 23976.5625 Hz.
  // Its truncation is then at most 1022, and adding 2 gives at most bin 1024, the last one.
  return static_cast<double>(fft_size) * f0 / fs < fft_size / 2 - 1.0;
}

// Checks the F0 actually used, which may be the substituted default. The window test matters
// mainly for that default: at fs 48000 and fft_size 256 the effective floor is about 569 Hz, so an
// unvoiced frame goes to 500 Hz, needs 289 samples and is refused.
void CheckAnalysedF0(int i, double contour_f0, double analysed_f0, int fs, int fft_size) {
  const bool is_default = analysed_f0 != contour_f0;
  const std::string frame = is_default ? "unvoiced frames are analysed at " + NumberText(analysed_f0) + " Hz, which"
                                       : "f0[" + NumberText(i) + "] = " + NumberText(analysed_f0) + " Hz";
  if (!WithinFoldingLimit(analysed_f0, fs, fft_size))
    RefuseArgument("CheapTrick", frame + " must be below fs / 2 - fs / fft_size = " +
                                     NumberText(fs / 2.0 - static_cast<double>(fs) / fft_size) + " Hz (fs " +
                                     NumberText(fs) + " Hz, fft_size " + NumberText(fft_size) + ")");
  const int window_length = 2 * cheaptrick_internal::GetHalfWindowLength(fs, analysed_f0) + 1;
  if (window_length > fft_size)
    RefuseArgument("CheapTrick", frame + " needs a window of " + NumberText(window_length) +
                                     " samples, more than option->fft_size = " + NumberText(fft_size));
}

void CheckArguments(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0,
                    int f0_length, const CheapTrickOption* option, double* const* spectrogram) {
  if (option == nullptr) RefuseArgument("CheapTrick", "option must not be null");
  if (fs <= 0) RefuseArgument("CheapTrick", "fs must be > 0 Hz, got " + NumberText(fs));
  if (x == nullptr) RefuseArgument("CheapTrick", "x must not be null");
  if (x_length < 1) RefuseArgument("CheapTrick", "x_length must be >= 1, got " + NumberText(x_length));
  if (f0_length < 0) RefuseArgument("CheapTrick", "f0_length must be >= 0, got " + NumberText(f0_length));
  const int fft_size = option->fft_size;
  // The lower limit of 4 keeps fft_size - 3 positive, which GetEffectiveF0Floor divides by.
  if (!(IsPowerOfTwo(fft_size) && fft_size >= 4 && fft_size <= kMaxFFTSize))
    RefuseArgument("CheapTrick", "option->fft_size must be a power of two in 4 .. 2^30, got " + NumberText(fft_size));
  if (!std::isfinite(option->q1))
    RefuseArgument("CheapTrick", "option->q1 must be finite, got " + NumberText(option->q1));
  // With no frames the per-frame arrays are not touched and may be null, but the signal and the
  // options have already been checked.
  if (f0_length == 0) return;
  if (temporal_positions == nullptr) RefuseArgument("CheapTrick", "temporal_positions must not be null");
  if (f0 == nullptr) RefuseArgument("CheapTrick", "f0 must not be null");
  if (spectrogram == nullptr) RefuseArgument("CheapTrick", "spectrogram must not be null");
  const double floor = cheaptrick_internal::GetEffectiveF0Floor(fs, fft_size);
  // The whole contour is checked before any frame is computed, so a bad value in a late frame is
  // refused with no row written.
  for (int i = 0; i < f0_length; ++i) {
    if (spectrogram[i] == nullptr) RefuseArgument("CheapTrick", "spectrogram[" + NumberText(i) + "] must not be null");
    CheckFrame("CheapTrick", i, temporal_positions[i], f0[i], fs);
    CheckAnalysedF0(i, f0[i], cheaptrick_internal::GetAnalysedF0(f0[i], floor), fs, fft_size);
  }
}

// Sample index c + offset clamped to the signal; formed in 64 bits, since c saturates for frame
// times far outside the signal.
int ClampToSignal(int centre, int offset, int x_length) {
  // Reads beyond either end repeat the edge sample: with 100 samples, centre 98 and offset 5 give
  // 103, clamped to 99. This needs x_length >= 1, otherwise the clamp range is inverted.
  const long long index = static_cast<long long>(centre) + offset;
  return static_cast<int>(std::clamp<long long>(index, 0, x_length - 1));
}

}  // namespace

namespace cheaptrick_internal {

// For fs 48000 and fft_size 2048 this is 144000 / 2045, about 70.4 Hz.
double GetEffectiveF0Floor(int fs, int fft_size) {
  return 3.0 * static_cast<double>(fs) / (static_cast<double>(fft_size) - 3.0);
}

double GetAnalysedF0(double f0, double effective_f0_floor) { return f0 > effective_f0_floor ? f0 : kDefaultF0; }

// At fs 48000 and 200 Hz the half length is 360, so the window has 721 samples, spanning three
// periods of 240. Windowing and zero padding both call this with the same values, which makes them
// agree on where the segment ends.
int GetHalfWindowLength(int fs, double current_f0) { return matlab_round(static_cast<double>(fs) * 1.5 / current_f0); }

void SetParametersForGetWindowedWaveform(int half_window_length, int x_length, double current_position, int fs,
                                         double current_f0, int* base_index, int* safe_index, double* window) {
  const int length = 2 * half_window_length + 1;
  for (int k = 0; k < length; ++k) base_index[k] = k - half_window_length;
  // The 0.001 settles products that floating-point error leaves just under a half: 220.4999999
  // becomes about 220.501 and rounds to 221 instead of 220.
  const int centre = matlab_round(static_cast<double>(fs) * current_position + 0.001);
  for (int k = 0; k < length; ++k) safe_index[k] = ClampToSignal(centre, base_index[k], x_length);

  // The window follows the unclamped offsets, so its shape is unchanged at the signal's edges. At
  // 200 Hz and fs 48000, offset 360 gives an angle of pi and weight 0, and offset 0 gives weight
  // 1. That centre weight also keeps the energy below from being zero.
  for (int k = 0; k < length; ++k)
    window[k] = std::cos(((static_cast<double>(base_index[k]) / 1.5) / fs) * kPi * current_f0) * 0.5 + 0.5;
  double energy = 0.0;
  for (int k = 0; k < length; ++k) energy += window[k] * window[k];
  const double norm = std::sqrt(energy);
  for (int k = 0; k < length; ++k) window[k] = window[k] / norm;
}

// Writes 2h + 1 values into the waveform without checking its size. CheckAnalysedF0 is what
// ensures that they fit in fft_size.
void GetWindowedWaveform(const double* x, int x_length, int fs, double current_f0, double current_position,
                         const ForwardRealFFT* forward_real_fft, int x_first) {
  const int half_window_length = GetHalfWindowLength(fs, current_f0);
  const auto length = static_cast<size_t>(2 * half_window_length + 1);
  std::vector<int> base_index(length);
  std::vector<int> safe_index(length);
  std::vector<double> window(length);
  SetParametersForGetWindowedWaveform(half_window_length, x_length, current_position, fs, current_f0, base_index.data(),
                                      safe_index.data(), window.data());

  double* waveform = forward_real_fft->waveform;
  // safe_index counts from the start of the signal, so x_first is subtracted to index the buffer.
  // One noise value is drawn per sample, so the window length decides where the next frame's draws
  // begin.
  for (size_t k = 0; k < length; ++k) waveform[k] = x[safe_index[k] - x_first] * window[k] + randn() * 1e-12;

  double waveform_sum = 0.0;
  double window_sum = 0.0;
  for (size_t k = 0; k < length; ++k) {
    waveform_sum += waveform[k];
    window_sum += window[k];
  }
  // Subtracting the window times this ratio makes the segment sum to zero: sums of 6 and 3 give 2,
  // and 6 - 3 * 2 = 0. Scaling by the window keeps the tapered ends, which a constant offset would
  // lift.
  const double mean = waveform_sum / window_sum;
  for (size_t k = 0; k < length; ++k) waveform[k] = waveform[k] - window[k] * mean;
}

void GetPowerSpectrum(int fs, double f0, int fft_size, const ForwardRealFFT* forward_real_fft) {
  double* waveform = forward_real_fft->waveform;
  const int window_length = 2 * GetHalfWindowLength(fs, f0) + 1;
  // The record is reused, so past the window it still holds values from the previous frame's log
  // spectrum. Without this fill they would enter the transform.
  std::fill(waveform + window_length, waveform + fft_size, 0.0);

  fft_execute(forward_real_fft->plan);
  const fft_pair* spectrum = forward_real_fft->spectrum;
  // From here on the waveform holds power values in bins 0 to fft_size / 2, and the time samples
  // are gone.
  for (int k = 0; k <= fft_size / 2; ++k)
    waveform[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];

  DCCorrection(waveform, f0, fs, fft_size, waveform);
}

// The absolute value keeps the added term from being negative, so it cannot push a zero bin below
// zero ahead of the logarithm in SmoothingWithRecovery. It draws fft_size / 2 + 1 noise values.
void AddInfinitesimalNoise(const double* input_spectrum, int fft_size, double* output_spectrum) {
  for (int k = 0; k <= fft_size / 2; ++k)
    output_spectrum[k] = input_spectrum[k] + std::fabs(randn()) * 2.220446049250313e-16;
}

void SmoothingWithRecovery(double f0, int fs, int fft_size, double q1, const ForwardRealFFT* forward_real_fft,
                           const InverseRealFFT* inverse_real_fft, double* spectral_envelope) {
  const int half = fft_size / 2;
  std::vector<double> smoothing_lifter(static_cast<size_t>(half + 1));
  std::vector<double> recovery_lifter(static_cast<size_t>(half + 1));
  // Index 0 is set apart because sin(phase) / phase would be 0 / 0 there. The recovery lifter uses
  // its general formula with a cosine of 1, giving 1 up to rounding, so the mean log level passes
  // through.
  smoothing_lifter[0] = 1.0;
  recovery_lifter[0] = (1.0 - 2.0 * q1) + 2.0 * q1;
  // At fs 48000 and f0 200, i = 240 is one pitch period: phase is pi and the sinc is practically
  // zero, which removes the harmonic ripple. At i = 120 the sinc is about 0.637 and the recovery
  // factor is 1 - 4 * q1, so a negative q1 makes up for the attenuation.
  for (int i = 1; i <= half; ++i) {
    const double quefrency = static_cast<double>(i) / fs;
    const double phase = (f0 * kPi) * quefrency;
    smoothing_lifter[i] = std::sin(phase) / phase;
    recovery_lifter[i] = std::cos((quefrency * kTwoPi) * f0) * (2.0 * q1) + (1.0 - 2.0 * q1);
  }

  double* log_spectrum = forward_real_fft->waveform;
  for (int k = 0; k <= half; ++k) log_spectrum[k] = std::log(log_spectrum[k]);
  // Mirrors the log spectrum to full length so that its transform is real. With fft_size 8, bins
  // 1, 2 and 3 go to 7, 6 and 5, while 0 and 4 have no partner.
  for (int k = 1; k < half; ++k) log_spectrum[fft_size - k] = log_spectrum[k];
  fft_execute(forward_real_fft->plan);

  const fft_pair* cepstrum = forward_real_fft->spectrum;
  fft_pair* liftered = inverse_real_fft->spectrum;
  for (int i = 0; i <= half; ++i) {
    // Dividing by fft_size brings the forward and inverse pair back to unit gain. The imaginary
    // part is set to zero because the symmetric input leaves only rounding error there.
    liftered[i][0] = (cepstrum[i][0] * smoothing_lifter[i] * recovery_lifter[i]) / fft_size;
    liftered[i][1] = 0.0;
  }
  fft_execute(inverse_real_fft->plan);

  for (int k = 0; k <= half; ++k) spectral_envelope[k] = std::exp(inverse_real_fft->waveform[k]);
}

void CheapTrickGeneralBody(const double* x, int x_length, int fs, double current_f0, int fft_size,
                           double current_position, double q1, const ForwardRealFFT* forward_real_fft,
                           const InverseRealFFT* inverse_real_fft, double* spectral_envelope, int x_first) {
  GetWindowedWaveform(x, x_length, fs, current_f0, current_position, forward_real_fft, x_first);
  GetPowerSpectrum(fs, current_f0, fft_size, forward_real_fft);
  double* spectrum = forward_real_fft->waveform;
  // The smoothing width is two thirds of F0, about 133 Hz for a 200 Hz frame, and the result
  // replaces its input.
  LinearSmoothing(spectrum, current_f0 * 2.0 / 3.0, fs, fft_size, spectrum);
  AddInfinitesimalNoise(spectrum, fft_size, spectrum);
  SmoothingWithRecovery(current_f0, fs, fft_size, q1, forward_real_fft, inverse_real_fft, spectral_envelope);
}

// Expects an fft_size that CheckArguments has accepted. The buffers are allocated once and
// overwritten by each frame, so one run cannot serve two frames at the same time.
CheapTrickRun::CheapTrickRun(int fs_, int fft_size_, double q1_)
    : fs(fs_),
      fft_size(fft_size_),
      q1(q1_),
      effective_f0_floor(GetEffectiveF0Floor(fs_, fft_size_)),
      spectral_envelope(static_cast<size_t>(fft_size_)),
      forward_real_fft(fft_size_),
      inverse_real_fft(fft_size_) {}

void CheapTrickFrames(CheapTrickRun& run, const double* x, int x_length, int x_first, const double* temporal_positions,
                      const double* f0, int first, int last, double* const* rows, InterruptionPoll& poll) {
  const int fft_size = run.fft_size;
  for (int i = first; i < last; ++i) {
    const double current_f0 = GetAnalysedF0(f0[i], run.effective_f0_floor);
    CheapTrickGeneralBody(x, x_length, run.fs, current_f0, fft_size, temporal_positions[i], run.q1,
                          run.forward_real_fft.get(), run.inverse_real_fft.get(), run.spectral_envelope.data(),
                          x_first);
    // Times and F0 are indexed by the contour frame, but rows by position in this call: with first
    // = 256, frame 256 goes to rows[0].
    std::copy_n(run.spectral_envelope.begin(), fft_size / 2 + 1, rows[i - first]);
    // Three transforms of fft_size points per frame.
    poll.After(3 * static_cast<std::int64_t>(fft_size));
  }
}

}  // namespace cheaptrick_internal

int GetFFTSizeForCheapTrick(int fs, const CheapTrickOption* option) {
  CheckSizeArguments(fs, option);
  const double samples = 3.0 * static_cast<double>(fs) / option->f0_floor + 1.0;
  // Truncating and then adding one picks the next larger power of two. For fs 48000 and a floor of
  // 71 Hz, samples is about 2029, the exponent 10 and the size 2048.
  const double exponent = static_cast<int>(std::log(samples) / kLn2);
  return static_cast<int>(std::pow(2.0, exponent + 1.0));
}

// f0_floor has to be set before the size is computed, since GetFFTSizeForCheapTrick reads it. A
// refused fs therefore leaves q1 and f0_floor already written and fft_size unchanged.
void InitializeCheapTrickOption(int fs, CheapTrickOption* option) {
  if (option == nullptr) RefuseArgument("CheapTrick", "option must not be null");
  option->q1 = kDefaultCheapTrickOption.q1;
  option->f0_floor = kDefaultCheapTrickOption.f0_floor;
  option->fft_size = GetFFTSizeForCheapTrick(fs, option);
}

void CheapTrick(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0,
                int f0_length, const CheapTrickOption* option, double** spectrogram) {
  CheapTrick(x, x_length, fs, temporal_positions, f0, f0_length, option, spectrogram, InterruptionCheck());
}

void CheapTrick(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0,
                int f0_length, const CheapTrickOption* option, double** spectrogram,
                const InterruptionCheck& interruption) {
  CheckArguments(x, x_length, fs, temporal_positions, f0, f0_length, option, spectrogram);
  InterruptionPoll poll(interruption);
  using namespace cheaptrick_internal;

  // Restarting the noise sequence makes repeated calls with the same arguments give the same
  // envelopes.
  randn_reseed();
  CheapTrickRun run(fs, option->fft_size, option->q1);
  CheapTrickFrames(run, x, x_length, 0, temporal_positions, f0, 0, f0_length, spectrogram, poll);
}

// Member order matters: poll_ is built from interruption_, and run_ is initialised through
// CheckedRun, so the arguments are checked before pieces_ uses them. The times and F0 are held as
// spans, so the caller's arrays must outlive the stream.
class EnvelopeStream::Impl {
 public:
  Impl(SampleSource& source, int fs, std::span<const double> temporal_positions, std::span<const double> f0,
       const CheapTrickOption& option, InterruptionCheck interruption)
      : times_(temporal_positions),
        f0_(f0),
        interruption_(std::move(interruption)),
        poll_(interruption_),
        run_(CheckedRun(source, fs, temporal_positions, f0, option)),
        pieces_(source, fs, temporal_positions, cheaptrick_internal::GetReach(option.fft_size)) {}

  std::size_t bins() const { return static_cast<std::size_t>(run_.fft_size / 2 + 1); }
  int frame_count() const { return static_cast<int>(times_.size()); }
  int frames_read() const { return next_; }

  // Fills as many whole rows as fit and returns their count, which is 0 at the end of the contour
  // or when rows is shorter than one row. With 1025 bins, a span of 3000 values takes 2 frames and
  // the rest is left alone.
  std::size_t Read(std::span<double> rows) {
    if (spent_) throw std::logic_error("EnvelopeStream: a stream that threw cannot go on");
    spent_ = true;
    const int start = next_;
    const int end = start + static_cast<int>(std::min<std::size_t>(rows.size() / bins(), frame_count() - start));
    std::vector<double*> pointers;
    while (next_ < end) {
      // ChunkEnd may shorten the piece further. The loop relies on it returning more than next_ to
      // make progress.
      const int chunk_end = pieces_.ChunkEnd(next_, std::min(end - next_, kFramesPerPiece));
      pieces_.Read(next_, chunk_end);
      pointers.clear();
      for (int i = next_; i < chunk_end; ++i) pointers.push_back(rows.data() + static_cast<std::size_t>(i - start) * bins());
      // Puts the stream's own noise state in use for this chunk, so the sequence carries on from
      // one chunk or Read to the next.
      const NoiseScope noise(noise_);
      cheaptrick_internal::CheapTrickFrames(run_, pieces_.samples(), pieces_.signal_length(), pieces_.first(),
                                            times_.data(), f0_.data(), next_, chunk_end, pointers.data(), poll_);
      // Advances only once the chunk is complete, so frames_read does not count frames of a chunk
      // that threw.
      next_ = chunk_end;
    }
    spent_ = false;
    return static_cast<std::size_t>(end - start);
  }

 private:
  static constexpr int kFramesPerPiece = 256;

  // Static because it runs while the members are still being initialised.
  static cheaptrick_internal::CheapTrickRun CheckedRun(SampleSource& source, int fs,
                                                       std::span<const double> temporal_positions,
                                                       std::span<const double> f0, const CheapTrickOption& option) {
    const int length = CheckedSourceLength("CheapTrick", source, temporal_positions, f0);
    // The checks of the whole-signal call, on the contour and a stand-in for the signal (only its
    // length and presence are checked) with rows that are never written.
    double stand_in = 0.0;
    std::vector<double*> rows(f0.size(), &stand_in);
    CheckArguments(&stand_in, length, fs, temporal_positions.data(), f0.data(), static_cast<int>(f0.size()), &option,
                   rows.data());
    return cheaptrick_internal::CheapTrickRun(fs, option.fft_size, option.q1);
  }

  std::span<const double> times_;
  std::span<const double> f0_;
  InterruptionCheck interruption_;
  InterruptionPoll poll_;
  cheaptrick_internal::CheapTrickRun run_;
  FramePieces pieces_;
  NoiseState noise_;
  int next_ = 0;
  bool spent_ = false;  // set while a Read runs, so that one that threw leaves it set
};

EnvelopeStream::EnvelopeStream(SampleSource& source, int fs, std::span<const double> temporal_positions,
                               std::span<const double> f0, const CheapTrickOption& option,
                               InterruptionCheck interruption)
    : impl_(std::make_unique<Impl>(source, fs, temporal_positions, f0, option, std::move(interruption))) {}
// Defaulted here, where Impl is complete, because destroying the owned Impl needs its full
// definition.
EnvelopeStream::~EnvelopeStream() = default;
// Moving hands over the Impl and leaves the source stream without one, so the methods below must
// not be called on it until it is assigned again.
EnvelopeStream::EnvelopeStream(EnvelopeStream&&) noexcept = default;
EnvelopeStream& EnvelopeStream::operator=(EnvelopeStream&&) noexcept = default;
std::size_t EnvelopeStream::bins() const { return impl_->bins(); }
int EnvelopeStream::frame_count() const { return impl_->frame_count(); }
int EnvelopeStream::frames_read() const { return impl_->frames_read(); }
std::size_t EnvelopeStream::Read(std::span<double> rows) { return impl_->Read(rows); }

}  // namespace Korvel
