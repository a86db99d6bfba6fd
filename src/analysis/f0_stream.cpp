// The F0 pipeline of F0Contour over a signal that is read in pieces. The estimation runs in the
// order of the whole-signal one and with the same arithmetic: the survey of the analysed signal
// (its sum for the mean, its finiteness, its runs of identical samples), the block-wise band
// filters over the periodic signal, the best contour and its repair, then the refinement frame by
// frame with one refiner workspace for all frames. Only the samples come from the source instead
// of one array.
#include <korvel/f0_stream.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/f0_stream_internal.h"
#include "common/frame_check.h"
#include "common/interruption.h"
#include "common/primitives.h"
#include "common/sample_reader.h"
#include "common/streamed_decimation.h"
#include "dio/dio_blocked.h"
#include "dio/dio_driver.h"
#include "dio/dio_internal.h"
#include "dio/dio_streamed_repair.h"
#include "robust/robust_f0.h"
#include "stonemask/stonemask_internal.h"

namespace Korvel {

SampleSource::~SampleSource() = default;

void SpanSource::Read(std::int64_t first, std::span<double> out) {
  if (first < 0 || static_cast<std::uint64_t>(first) + out.size() > samples_.size()) {
    throw std::out_of_range("samples " + std::to_string(first) + " .. " +
                            std::to_string(first + static_cast<std::int64_t>(out.size())) + " lie outside the " +
                            std::to_string(samples_.size()) + " samples of the source");
  }
  std::copy_n(samples_.begin() + first, out.size(), out.begin());
}

namespace stream_internal {
namespace {
std::atomic<long long> candidate_values_in_memory{dio_internal::kCandidateValuesInMemory};
}  // namespace

long long CandidateValuesInMemory() { return candidate_values_in_memory.load(std::memory_order_relaxed); }

ScopedCandidateValuesInMemory::ScopedCandidateValuesInMemory(long long values)
    : saved_(candidate_values_in_memory.exchange(values)) {}
ScopedCandidateValuesInMemory::~ScopedCandidateValuesInMemory() { candidate_values_in_memory.store(saved_); }

}  // namespace stream_internal

namespace {

// Samples per piece in which the stream reads the source for its survey.
constexpr int kSurveyPiece = 1 << 15;
// Frames refined from one piece of the signal.
constexpr int kRefinedFramesPerPiece = 256;

class SourceReader final : public SampleReader {
 public:
  explicit SourceReader(SampleSource* source) : source_(source) {}
  void Read(long long first, int count, double* out) override {
    source_->Read(first, std::span<double>(out, static_cast<std::size_t>(count)));
  }

 private:
  SampleSource* source_;
};

int CheckedLength(const SampleSource& source) {
  const std::int64_t size = source.size();
  if (size < 0)
    throw std::invalid_argument("a sample source must not report a negative size, got " + std::to_string(size));
  if (size > INT_MAX) {
    throw std::length_error("a signal holds at most " + std::to_string(INT_MAX) + " samples, got " +
                            std::to_string(size));
  }
  return static_cast<int>(size);
}

}  // namespace

class F0Stream::Impl {
 public:
  Impl(SampleSource& source, int fs, const F0Settings& settings, InterruptionCheck interruption)
      : source_(&source),
        reader_(&source),
        fs_(fs),
        settings_(settings),
        interruption_(std::move(interruption)),
        x_length_(CheckedLength(source)),
        sizes_(dio_internal::DeriveDioSizes(x_length_, fs, settings.dio.frame_period, settings.dio.f0_floor,
                                            settings.dio.f0_ceil, settings.dio.channels_in_octave, settings.dio.speed,
                                            settings.dio.allowed_range, !settings.robust)) {
    // Beyond the transform limit only the block-wise filters analyse the signal: settings they
    // do not take are refused as F0Contour refuses them.
    if (BeyondTransformLimit() && BlockSize() == 0) RefuseBeyondTransformLimit();
  }

  int frame_count() const { return sizes_.f0_length; }
  int frames_read() const { return next_frame_; }

  std::size_t Read(std::span<double> temporal_positions, std::span<double> f0) {
    if (!estimated_) {
      Estimate();
      estimated_ = true;
    }
    const std::size_t wanted = std::min(temporal_positions.size(), f0.size());
    const int count =
        static_cast<int>(std::min<std::size_t>(wanted, static_cast<std::size_t>(frame_count() - next_frame_)));
    if (whole_) {
      std::copy_n(whole_->temporal_positions.begin() + next_frame_, count, temporal_positions.begin());
      std::copy_n(whole_->f0.begin() + next_frame_, count, f0.begin());
    } else {
      for (int i = 0; i < count; ++i) temporal_positions[static_cast<std::size_t>(i)] = FrameTime(next_frame_ + i);
      if (settings_.refine) {
        Refine(next_frame_, count, f0.data());
      } else {
        std::copy_n(dio_f0_.begin() + next_frame_, count, f0.begin());
      }
    }
    next_frame_ += count;
    return static_cast<std::size_t>(count);
  }

 private:
  // The time of frame i, as F0Contour gives it.
  double FrameTime(int i) const { return i * settings_.dio.frame_period / 1000.0; }

  bool BeyondTransformLimit() const { return sizes_.fft_size > kMaxSuitableFFTInput; }

  // The std::length_error of F0Contour for this signal and settings.
  void RefuseBeyondTransformLimit() const {
    dio_internal::DeriveDioSizes(x_length_, fs_, settings_.dio.frame_period, settings_.dio.f0_floor,
                                 settings_.dio.f0_ceil, settings_.dio.channels_in_octave, settings_.dio.speed,
                                 settings_.dio.allowed_range);
  }

  int BlockSize() const {
    const std::vector<double> boundary_f0_list = dio_internal::BoundaryF0List(
        settings_.dio.f0_floor, settings_.dio.channels_in_octave, sizes_.number_of_bands);
    return dio_internal::BlockSizeForBandFiltering(sizes_.fft_size, sizes_.actual_fs, boundary_f0_list.data(),
                                                   sizes_.number_of_bands);
  }

  // The signal read whole: for the cases the block-wise filters do not take (within the transform
  // limit; beyond it, such a signal, one with a non-finite sample, is refused before it is read).
  void EstimateWhole() {
    if (BeyondTransformLimit()) RefuseBeyondTransformLimit();
    std::vector<double> x(static_cast<std::size_t>(x_length_));
    if (x_length_ > 0) source_->Read(0, x);
    whole_ = F0Contour(x, fs_, settings_, interruption_);
  }

  // Dio of DioGeneralBody, with the analysed samples read through a reader.
  void Estimate() {
    using namespace dio_internal;
    // The robust mode reads the source in its own passes (docs/robust.md).
    if (settings_.robust) {
      whole_ = robust_internal::RobustF0(*source_, fs_, settings_, interruption_);
      return;
    }
    const int frames = sizes_.f0_length;
    dio_f0_.assign(static_cast<std::size_t>(frames), 0.0);
    // Too short for the repair: unvoiced, and refined to 0 as well.
    if (frames <= VoiceRangeMinimum(settings_.dio.frame_period, settings_.dio.f0_floor)) return;

    const std::vector<double> boundary_f0_list =
        BoundaryF0List(settings_.dio.f0_floor, settings_.dio.channels_in_octave, sizes_.number_of_bands);
    const int block_size =
        BlockSizeForBandFiltering(sizes_.fft_size, sizes_.actual_fs, boundary_f0_list.data(), sizes_.number_of_bands);
    if (block_size == 0) return EstimateWhole();

    InterruptionPoll poll(interruption_);
    SampleReader* analysed = &reader_;
    int source_length = x_length_;
    std::optional<StreamedDecimation> decimation;
    if (sizes_.decimation_ratio != 1) {
      decimation.emplace(&reader_, x_length_, sizes_.decimation_ratio);
      // Non-finite samples: only the whole-signal path gives their result.
      if (!decimation->input_finite()) return EstimateWhole();
      analysed = &*decimation;
      source_length = decimation->size();
    }

    // The band filters read the frame times; afterwards they are computed again where needed.
    times_.resize(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) times_[i] = FrameTime(i);
    const int shortest = ShortestQuietStretch(sizes_.actual_fs, boundary_f0_list);
    ConstantRunFinder runs(shortest);
    SignalSurveyor surveyor(&runs);
    {
      std::vector<double> piece(static_cast<std::size_t>(std::min(kSurveyPiece, std::max(source_length, 1))));
      for (int first = 0; first < source_length; first += kSurveyPiece) {
        const int count = std::min(kSurveyPiece, source_length - first);
        analysed->Read(first, count, piece.data());
        surveyor.Push(piece.data(), count);
        poll.After(count);
      }
    }
    const SignalSurvey survey = surveyor.Finish();
    if (!survey.finite) return EstimateWhole();
    const double mean = survey.sum / sizes_.y_length;
    const std::vector<SampleRange> stretches =
        StretchesOfSilence(source_length, sizes_, mean, survey.finite, runs, shortest);

    // The scores serve the best contour only: each frame's best is taken as soon as every band has
    // given the frame, so no score table is kept, and the repair runs on the settled frames as they
    // come (the candidates of long signals wait in a temporary file for its backward extension).
    dio_internal::StreamedRepair repair(sizes_.number_of_bands, frames, settings_.dio.frame_period,
                                        settings_.dio.f0_floor, settings_.dio.allowed_range, dio_f0_.data(),
                                        stream_internal::CandidateValuesInMemory());
    BestContourAssembler assembler(sizes_.number_of_bands, frames, &repair);
    const PreparedSignal signal{nullptr, source_length, sizes_.y_length, mean, sizes_.fft_size, analysed};
    StreamCandidatesBlocked(signal, block_size, boundary_f0_list.data(), sizes_.number_of_bands, sizes_.actual_fs,
                            times_.data(), frames, settings_.dio.f0_floor, settings_.dio.f0_ceil, stretches, &poll,
                            &assembler);
    repair.Finish();
    times_ = std::vector<double>();  // released (assigning {} would keep the capacity)
    if (settings_.refine) {
      for (int i = 0; i < frames; ++i) CheckFrame("StoneMask", i, FrameTime(i), dio_f0_[i], fs_);
      refiner_.LimitGridWindows(x_length_);
    }
  }

  // StoneMask over frames first .. first + count - 1, from pieces of the signal that hold their windows.
  void Refine(int first, int count, double* out) {
    InterruptionPoll poll(interruption_);
    for (int done = 0; done < count;) {
      const int n = std::min(kRefinedFramesPerPiece, count - done);
      const int begin = first + done;
      // The samples the voiced frames' windows read, edge positions clamped into the signal.
      long long lo = LLONG_MAX, hi = LLONG_MIN;
      for (int i = begin; i < begin + n; ++i) {
        const double f = dio_f0_[i];
        if (!(f > 40.0 && f <= fs_ / 12.0)) continue;
        const long long h = static_cast<long long>((fs_ * 1.5) / f + 1.0);
        const long long centre = static_cast<long long>(std::floor(FrameTime(i) * fs_));
        lo = std::min(lo, centre - h - 3);
        hi = std::max(hi, centre + h + 3);
      }
      if (lo <= hi && x_length_ > 0) {
        lo = std::clamp<long long>(lo, 0, x_length_ - 1);
        hi = std::clamp<long long>(hi, 0, x_length_ - 1);
        window_.resize(static_cast<std::size_t>(hi - lo + 1));
        source_->Read(lo, window_);
      }
      const stonemask_internal::SignalWindow x{window_.data(), lo, x_length_};
      for (int i = begin; i < begin + n; ++i) {
        out[i - first] = stonemask_internal::GetRefinedF0(x, fs_, FrameTime(i), dio_f0_[i], &refiner_);
        const bool refined = dio_f0_[i] > 40.0 && dio_f0_[i] <= fs_ / 12.0;
        poll.After(refined ? 1 + static_cast<std::int64_t>(3.0 * fs_ / dio_f0_[i]) : 1);
      }
      done += n;
    }
  }

  SampleSource* source_;
  SourceReader reader_;
  int fs_;
  F0Settings settings_;
  InterruptionCheck interruption_;
  int x_length_;
  dio_internal::DioSizes sizes_;
  bool estimated_ = false;
  int next_frame_ = 0;
  std::optional<F0Track> whole_;
  std::vector<double> times_;  // during the estimate only

  std::vector<double> dio_f0_;
  stonemask_internal::StoneMaskWorkspace refiner_;
  std::vector<double> window_;
};

F0Stream::F0Stream(SampleSource& source, int fs, const F0Settings& settings, InterruptionCheck interruption)
    : impl_(std::make_unique<Impl>(source, fs, settings, std::move(interruption))) {}
F0Stream::~F0Stream() = default;
F0Stream::F0Stream(F0Stream&&) noexcept = default;
F0Stream& F0Stream::operator=(F0Stream&&) noexcept = default;

int F0Stream::frame_count() const { return impl_->frame_count(); }
int F0Stream::frames_read() const { return impl_->frames_read(); }
std::size_t F0Stream::Read(std::span<double> temporal_positions, std::span<double> f0) {
  return impl_->Read(temporal_positions, f0);
}

}  // namespace Korvel
