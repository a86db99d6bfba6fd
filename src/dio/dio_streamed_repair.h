// The contour repair (FixF0Contour) of a stream, run as the frames are settled, with memory that
// does not hold the frames' candidates of a long signal. Steps 1 to 3 look at most a few frames
// ahead of the frame they write, so they run as the frames arrive; the backward extension of
// step 4 can reach any distance back, so it runs at the end over the contour of step 3, reading the
// candidates it needs from a store that keeps the frames beyond a number in a temporary file.
#ifndef KORVEL_DIO_DIO_STREAMED_REPAIR_H
#define KORVEL_DIO_DIO_STREAMED_REPAIR_H

#include <cstdio>
#include <memory>
#include <vector>

#include "dio/dio_blocked.h"

namespace Korvel::dio_internal {

// Values in memory (8 bytes each) up to which a CandidateStore keeps every frame's candidates there.
inline constexpr long long kCandidateValuesInMemory = 1LL << 22;

// Every band's candidates of the frames of one contour, appended in frame order and read back by
// frame. Up to `values_in_memory` values in all they are kept in memory; beyond, the frames go to
// an unnamed temporary file in pieces of up to 4096 frames (where no such file can be made, to
// memory as well), and are read back a few hundred frames at a time.
class CandidateStore {
 public:
  CandidateStore(int number_of_bands, int f0_length, long long values_in_memory = kCandidateValuesInMemory);
  ~CandidateStore();
  CandidateStore(const CandidateStore&) = delete;
  CandidateStore& operator=(const CandidateStore&) = delete;

  // Appends the next frame's candidates (number_of_bands values).
  void Append(const double* candidates);
  // The candidates of frame i (appended already); valid until the next call.
  const double* Frame(int i);
  // Whether frames went to a temporary file.
  bool spilled() const { return file_ != nullptr; }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  void WriteTail();
  void ReadPiece(int first);

  std::size_t bands_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::vector<double> memory_;  // every frame, when not spilled
  std::vector<double> tail_;    // frames tail_first_ on, not written yet
  std::size_t tail_frames_ = 0;  // written when this many have gathered
  int tail_first_ = 0;
  std::vector<double> piece_;  // frames piece_first_ .. piece_first_ + piece_frames_ - 1, read back
  int piece_first_ = -1;
  int piece_frames_ = 0;
};

// FixF0Contour over the frames a BestContourAssembler settles. The result, bit for bit that of
// FixF0Contour over the whole tables, is written to `contour` (f0_length values, f0_length >
// VoiceRangeMinimum) by Finish(), after the last frame.
class StreamedRepair final : public SettledFrameSink {
 public:
  StreamedRepair(int number_of_bands, int f0_length, double frame_period, double f0_floor, double allowed_range,
                 double* contour, long long candidate_values_in_memory = kCandidateValuesInMemory);
  void Settled(const double* candidates, double best) override;
  void Finish();
  bool spilled() const { return store_.spilled(); }

 private:
  void Step2(double step1);
  void Step3(int frame, double step2);

  int bands_;
  int f0_length_;
  int m_;  // VoiceRangeMinimum
  int c_;  // the half width of step 2's window
  double allowed_range_;
  double* contour_;
  CandidateStore store_;
  int settled_ = 0;
  double previous_base_ = 0.0;
  std::vector<double> step1_;  // a ring of the last 2c + 1 step-1 values
  int unvoiced_ = 0;           // among them
  double previous_step2_ = 0.0;
  bool walking_ = false;       // a forward extension (step 3) runs
  std::vector<int> positive_;  // frames that start a voiced section of step 2
};

}  // namespace Korvel::dio_internal

#endif
