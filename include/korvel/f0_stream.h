// Korvel::F0Stream: the F0 contour of a signal that is read in pieces, frame chunk by frame chunk,
// with memory that does not grow with the signal's samples. For a source whose samples can be read
// again (a file, a memory map, an array), the frames are bit for bit those of F0Contour.
#ifndef KORVEL_F0_STREAM_H
#define KORVEL_F0_STREAM_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "korvel/f0_stream.h needs C++20 (std::span): compile with -std=c++20 or later"
#endif

#include <korvel/export.h>
#include <korvel/f0_contour.h>
#include <korvel/interruption.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace Korvel {

/// A signal that can be read more than once, in pieces, in any order.
class KORVEL_API SampleSource {
 public:
  virtual ~SampleSource();
  /// The number of samples; it must not change while a stream reads the source.
  virtual std::int64_t size() const = 0;
  /// Writes samples first .. first + out.size() - 1 (0 <= first, first + out.size() <= size()) as the
  /// estimators read them (16-bit samples times kInt16SampleScale, floats widened). The same sample
  /// must come out the same every time. An exception thrown here propagates out of the stream.
  virtual void Read(std::int64_t first, std::span<double> out) = 0;
};

/// A source over samples already in memory (borrowed: they must outlive every stream that reads them).
class KORVEL_API SpanSource final : public SampleSource {
 public:
  explicit SpanSource(std::span<const double> samples) : samples_(samples) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(samples_.size()); }
  void Read(std::int64_t first, std::span<double> out) override;

 private:
  std::span<const double> samples_;
};

/// The F0 contour of `source` (sampled at `fs` Hz) under `settings`, handed out in chunks of frames.
/// The result is bit for bit F0Contour(all samples, fs, settings): the stream reads the source once
/// for what the whole signal decides (its length, its mean, its finiteness and exactly constant
/// stretches; with speed > 1 also the decimation filter's states), once more (twice with speed > 1)
/// for the band filters, and a last time around the voiced frames for the refinement. It keeps
/// buffers of a fixed size (a few hundred kilobytes), 16 bytes per frame (8 once the frames are
/// being read), and until then every band's candidates of every frame (8 bytes per band and
/// frame), in memory up to 32 MiB and beyond that in an unnamed temporary file. Signals too short
/// for the block-wise band filters, and settings whose bands have no filter at the rate, are read
/// whole and analysed by F0Contour (such signals are short, or the setting is degenerate).
///
/// Past the transform limit of F0Contour (std::length_error there: about 6.2 hours at 48 kHz) the
/// stream continues the same definition, with the period of the periodic signal the band filters
/// read continued by the same rule (2^31, 2^32 points, ...; docs/streaming.md).
///
/// Throws, from the constructor and before reading anything: what F0Contour throws for the same
/// signal length and settings (std::invalid_argument; std::length_error, beyond the transform limit
/// only for the robust mode and settings the block-wise filters do not take). From any call:
/// std::bad_alloc, std::runtime_error when the temporary file cannot be written or read,
/// std::length_error for a non-finite sample beyond the transform limit, InterruptedError when
/// `interruption` asks to stop, and whatever the source throws.
/// Thread safety: one stream serves one thread at a time; separate streams share nothing.
class KORVEL_API F0Stream {
 public:
  F0Stream(SampleSource& source, int fs, const F0Settings& settings = {}, InterruptionCheck interruption = {});
  ~F0Stream();
  F0Stream(F0Stream&&) noexcept;
  F0Stream& operator=(F0Stream&&) noexcept;
  F0Stream(const F0Stream&) = delete;
  F0Stream& operator=(const F0Stream&) = delete;

  /// GetSamplesForDIO(fs, source.size(), settings.dio.frame_period).
  int frame_count() const;
  /// Frames handed out so far.
  int frames_read() const;
  /// Writes the next frames, at most min(temporal_positions.size(), f0.size()) of them, and returns
  /// how many; 0 once every frame has been handed out. The first call does the band filtering.
  std::size_t Read(std::span<double> temporal_positions, std::span<double> f0);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

/// The F0 contour of a live signal, whose end is not known: samples pushed in chunks of any size,
/// frames handed out once final, at most kLatency seconds of signal after their time (a frame at t
/// comes out of the push that brings the signal past t + kLatency, or earlier). Each frame is taken
/// from F0Contour over a window of the most recent signal (kContext seconds before the frames being
/// finished, kHold after them), analysed every kHop seconds of signal; so the contour differs from
/// the whole signal's where something reaches further than the window: the mean removed before
/// filtering (the low-cut filter removes it again, up to rounding), a backward extension of a voiced
/// stretch by the repair over more than kHold, a band with too few events in the window, stretches
/// of exact silence cut by the window's edges, and with speed > 1 the decimation's phase. The result
/// does not depend on how the signal is cut into chunks. Finish() hands out the rest; the frames
/// then cover the signal exactly as F0Contour's do.
/// Throws, from the constructor: std::invalid_argument as F0Contour for the rate and settings, and
/// for a frame period that puts no frame on a whole sample within a second.
class KORVEL_API F0LiveStream {
 public:
  static constexpr double kLatency = 0.3;  ///< s
  static constexpr double kContext = 1.0;  ///< s
  static constexpr double kHold = 0.2;     ///< s
  static constexpr double kHop = 0.1;      ///< s, at most kLatency - kHold

  explicit F0LiveStream(int fs, const F0Settings& settings = {});
  ~F0LiveStream();
  F0LiveStream(F0LiveStream&&) noexcept;
  F0LiveStream& operator=(F0LiveStream&&) noexcept;

  /// Appends samples; appends the frames that became final to `frames` (both members) and returns
  /// how many. Throws std::logic_error after Finish().
  std::size_t Push(std::span<const double> samples, F0Track& frames);
  /// The end of the signal: appends the remaining frames and returns how many.
  std::size_t Finish(F0Track& frames);
  /// Samples pushed and frames handed out so far.
  std::int64_t samples_pushed() const;
  std::int64_t frames_handed_out() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Korvel

#endif
