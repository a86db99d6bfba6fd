// Korvel::EnvelopeStream and Korvel::AperiodicityStream: the rows of CheapTrick and D4C at the
// frames of a given contour, over a signal read in pieces, handed out chunk by chunk. The rows are
// bit for bit those of the whole-signal call; memory holds one piece of the signal and the rows of
// one chunk, whatever the length.
#ifndef KORVEL_SPECTRAL_STREAM_H
#define KORVEL_SPECTRAL_STREAM_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "korvel/spectral_stream.h needs C++20 (std::span): compile with -std=c++20 or later"
#endif

#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/export.h>
#include <korvel/f0_stream.h>
#include <korvel/interruption.h>

#include <cstddef>
#include <memory>
#include <span>

namespace Korvel {

/// CheapTrick(all samples of `source`, fs, temporal_positions, f0, ..., option, rows), row by row.
/// The contour (both spans, of equal length) is borrowed: it must outlive the stream. Each chunk of
/// frames reads the piece of the source that its windows cover (about fft_size samples beyond the
/// chunk's frames); the noise the estimator adds is drawn from the stream's own generator, so the
/// calling thread's other work neither disturbs it nor is disturbed by it.
///
/// Throws, from the constructor and before reading anything: std::invalid_argument for what
/// CheapTrick refuses (a source of no samples as for x_length < 1; spans of unequal length), and
/// std::length_error for a source of more than 2^31 - 1 samples. From Read: std::bad_alloc,
/// InterruptedError when `interruption` asks to stop, and whatever the source throws; a stream
/// whose Read threw cannot go on (its next Read throws std::logic_error).
/// Thread safety: one stream serves one thread at a time; separate streams share nothing.
class KORVEL_API EnvelopeStream {
 public:
  EnvelopeStream(SampleSource& source, int fs, std::span<const double> temporal_positions, std::span<const double> f0,
                 const CheapTrickOption& option, InterruptionCheck interruption = {});
  ~EnvelopeStream();
  EnvelopeStream(EnvelopeStream&&) noexcept;
  EnvelopeStream& operator=(EnvelopeStream&&) noexcept;
  EnvelopeStream(const EnvelopeStream&) = delete;
  EnvelopeStream& operator=(const EnvelopeStream&) = delete;

  /// Values per row: option.fft_size / 2 + 1.
  std::size_t bins() const;
  int frame_count() const;
  int frames_read() const;
  /// Writes the next rows, one after another, at most rows.size() / bins() of them, and returns how
  /// many; 0 once every row has been handed out.
  std::size_t Read(std::span<double> rows);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

/// D4C(all samples of `source`, fs, temporal_positions, f0, ..., fft_size, option, rows), row by row.
/// The voicing test of every frame runs first (its noise comes before the estimates' in D4C), so
/// the first Read reads the source around every voiced frame once and keeps one score per frame
/// (8 bytes); each chunk then reads the piece its analysed frames cover. The contour is borrowed
/// as by EnvelopeStream, and the noise is the stream's own likewise.
///
/// Throws as EnvelopeStream, for what D4C refuses.
class KORVEL_API AperiodicityStream {
 public:
  AperiodicityStream(SampleSource& source, int fs, std::span<const double> temporal_positions,
                     std::span<const double> f0, int fft_size, const D4COption& option,
                     InterruptionCheck interruption = {});
  ~AperiodicityStream();
  AperiodicityStream(AperiodicityStream&&) noexcept;
  AperiodicityStream& operator=(AperiodicityStream&&) noexcept;
  AperiodicityStream(const AperiodicityStream&) = delete;
  AperiodicityStream& operator=(const AperiodicityStream&) = delete;

  /// Values per row: fft_size / 2 + 1.
  std::size_t bins() const;
  int frame_count() const;
  int frames_read() const;
  /// As EnvelopeStream::Read.
  std::size_t Read(std::span<double> rows);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Korvel

#endif
