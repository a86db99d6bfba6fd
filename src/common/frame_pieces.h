// The piece of a signal that a chunk of frames reads, for the per-frame estimators run over a
// signal read in pieces (the envelope and aperiodicity streams).
#ifndef KORVEL_COMMON_FRAME_PIECES_H
#define KORVEL_COMMON_FRAME_PIECES_H

#include <korvel/f0_stream.h>

#include <span>
#include <vector>

namespace Korvel {

// Splits the frames into chunks and reads, for each, the samples that the windows of its frames
// read: every sample within `reach` samples of a frame's centre sample, clamped to the signal as
// the estimators clamp their indexes. A chunk holds at most `max_frames` frames whose centres lie
// within kMaxSpan samples of each other, so a piece stays small whatever order the frame times
// come in.
// The source's length for an estimator's checks: throws std::invalid_argument (naming `estimator`)
// unless the contour's two spans have the same length, which fits an int, and std::length_error
// for a source of more than 2^31 - 1 samples.
int CheckedSourceLength(const char* estimator, const SampleSource& source, std::span<const double> temporal_positions,
                        std::span<const double> f0);

class FramePieces {
 public:
  static constexpr long long kMaxSpan = 1 << 16;

  // `times` (s, every one finite with |t| * fs < 2^31) must outlive the object; `source` must hold
  // at least one sample.
  FramePieces(SampleSource& source, int fs, std::span<const double> times, int reach);

  // The end (one past the last frame) of the chunk that starts at frame `begin` (< times.size()).
  int ChunkEnd(int begin, int max_frames) const;
  // Reads the piece of frames begin .. end - 1 (a chunk that ChunkEnd gave).
  void Read(int begin, int end);

  // The piece: samples first() .. first() + its length - 1 of the signal.
  const double* samples() const { return piece_.data(); }
  int first() const { return first_; }
  int signal_length() const { return length_; }

 private:
  SampleSource* source_;
  int fs_;
  std::span<const double> times_;
  long long reach_;
  int length_;
  int first_ = 0;
  std::vector<double> piece_;
};

}  // namespace Korvel

#endif
