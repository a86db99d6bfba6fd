// The contour of a live signal: F0Contour over a window that slides with the signal, each round
// finishing the frames that lie between kContext after the window's start and kHold before its end.
// Windows start on a whole number of frames, so their frames fall on the frames of the signal.
#include <korvel/f0_contour.h>
#include <korvel/f0_stream.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "dio/dio_driver.h"

namespace Korvel {
namespace {

// The shortest stretch of whole frames that also holds a whole number of samples.
struct FrameUnit {
  std::int64_t frames;
  std::int64_t samples;
};

FrameUnit FrameUnitOf(int fs, double frame_period) {
  for (std::int64_t frames = 1; frames <= 1000; ++frames) {
    const double samples = static_cast<double>(frames) * fs * frame_period / 1000.0;
    if (samples > fs) break;
    const double whole = std::round(samples);
    if (whole >= 1.0 && std::fabs(samples - whole) <= 1e-9 * whole) return {frames, static_cast<std::int64_t>(whole)};
  }
  throw std::invalid_argument("frame_period = " + std::to_string(frame_period) + " ms at fs = " + std::to_string(fs) +
                              " puts no frame on a whole sample within a second, as a live stream needs");
}

// The settings checked as F0Contour checks them, then the frame unit.
FrameUnit CheckedFrameUnit(int fs, const F0Settings& settings) {
  dio_internal::DeriveDioSizes(0, fs, settings.dio.frame_period, settings.dio.f0_floor, settings.dio.f0_ceil,
                               settings.dio.channels_in_octave, settings.dio.speed, settings.dio.allowed_range);
  return FrameUnitOf(fs, settings.dio.frame_period);
}

}  // namespace

class F0LiveStream::Impl {
 public:
  Impl(int fs, const F0Settings& settings)
      : fs_(fs),
        settings_(settings),
        unit_(CheckedFrameUnit(fs, settings)),
        hold_(static_cast<std::int64_t>(std::ceil(kHold * fs))),
        context_(static_cast<std::int64_t>(std::ceil(kContext * fs))),
        hop_(unit_.samples * std::max<std::int64_t>(1, static_cast<std::int64_t>(kHop * fs) / unit_.samples)),
        next_round_(hop_) {}

  std::size_t Push(std::span<const double> samples, F0Track& frames) {
    if (finished_) throw std::logic_error("F0LiveStream: Push after Finish");
    std::size_t handed = 0;
    std::size_t used = 0;
    while (used < samples.size()) {
      // Up to the end of the next round at most, so that rounds run at the same samples however the
      // signal is cut into chunks.
      const auto take = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(samples.size() - used), next_round_ - pushed_));
      buffer_.insert(buffer_.end(), samples.begin() + static_cast<std::ptrdiff_t>(used),
                     samples.begin() + static_cast<std::ptrdiff_t>(used + take));
      used += take;
      pushed_ += static_cast<std::int64_t>(take);
      if (pushed_ == next_round_) {
        handed += Round(pushed_, false, frames);
        next_round_ += hop_;
      }
    }
    return handed;
  }

  std::size_t Finish(F0Track& frames) {
    if (finished_) return 0;
    finished_ = true;
    return Round(pushed_, true, frames);
  }

  std::int64_t pushed() const { return pushed_; }
  std::int64_t handed_out() const { return next_frame_; }

 private:
  // Sample position of frame i of the signal.
  double FramePosition(std::int64_t i) const {
    return static_cast<double>(i) * fs_ * settings_.dio.frame_period / 1000.0;
  }

  // Analyses the window that ends at sample `end` and hands out the frames it finishes.
  std::size_t Round(std::int64_t end, bool last, F0Track& frames) {
    const std::int64_t total_frames =
        last ? 1 + static_cast<std::int64_t>(static_cast<double>(end) * 1000.0 / fs_ / settings_.dio.frame_period)
             : next_frame_;
    std::int64_t until = total_frames;  // frames next_frame_ .. until - 1 are finished
    if (!last) {
      until = next_frame_;
      while (FramePosition(until) + static_cast<double>(hold_) <= static_cast<double>(end)) ++until;
    }
    if (until <= next_frame_) return 0;

    // The window starts on a frame unit, kContext or more before the first frame it finishes.
    const double first_position = FramePosition(next_frame_) - static_cast<double>(context_);
    const std::int64_t units = first_position <= 0.0 ? 0 : static_cast<std::int64_t>(first_position) / unit_.samples;
    const std::int64_t start = units * unit_.samples;
    const std::int64_t first_local = next_frame_ - units * unit_.frames;
    const std::span<const double> window(buffer_.data() + (start - buffer_first_),
                                         static_cast<std::size_t>(end - start));
    const F0Track track = F0Contour(window, fs_, settings_);
    const auto available = static_cast<std::int64_t>(track.f0.size()) - first_local;
    until = std::min(until, next_frame_ + available);
    for (std::int64_t i = next_frame_; i < until; ++i) {
      frames.temporal_positions.push_back(static_cast<double>(i) * settings_.dio.frame_period / 1000.0);
      frames.f0.push_back(track.f0[static_cast<std::size_t>(first_local + (i - next_frame_))]);
    }
    const auto handed = static_cast<std::size_t>(until - next_frame_);
    next_frame_ = until;
    DropBefore(FramePosition(next_frame_) - static_cast<double>(context_) - static_cast<double>(unit_.samples));
    return handed;
  }

  // Forgets the samples before `position`, which no later window reads.
  void DropBefore(double position) {
    if (position <= static_cast<double>(buffer_first_)) return;
    const auto drop =
        std::min(static_cast<std::int64_t>(buffer_.size()), static_cast<std::int64_t>(position) - buffer_first_);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    buffer_first_ += drop;
  }

  int fs_;
  F0Settings settings_;
  FrameUnit unit_;
  std::int64_t hold_;
  std::int64_t context_;
  std::int64_t hop_;
  std::int64_t next_round_;
  std::int64_t pushed_ = 0;
  std::int64_t next_frame_ = 0;
  bool finished_ = false;
  std::vector<double> buffer_;  // samples buffer_first_ .. pushed_ - 1
  std::int64_t buffer_first_ = 0;
};

F0LiveStream::F0LiveStream(int fs, const F0Settings& settings) : impl_(std::make_unique<Impl>(fs, settings)) {}
F0LiveStream::~F0LiveStream() = default;
F0LiveStream::F0LiveStream(F0LiveStream&&) noexcept = default;
F0LiveStream& F0LiveStream::operator=(F0LiveStream&&) noexcept = default;

std::size_t F0LiveStream::Push(std::span<const double> samples, F0Track& frames) {
  return impl_->Push(samples, frames);
}
std::size_t F0LiveStream::Finish(F0Track& frames) { return impl_->Finish(frames); }
std::int64_t F0LiveStream::samples_pushed() const { return impl_->pushed(); }
std::int64_t F0LiveStream::frames_handed_out() const { return impl_->handed_out(); }

}  // namespace Korvel
