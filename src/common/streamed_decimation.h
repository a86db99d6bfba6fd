// decimate() of a signal that is read in pieces. The zero-phase filter runs forward over the padded
// signal and then backward from its end; the states of both passes are saved every few thousand
// samples, so that any piece of the result can be recomputed from the two states around it, with
// the bits of decimate over the whole signal and memory that does not grow with the signal.
#ifndef KORVEL_COMMON_STREAMED_DECIMATION_H
#define KORVEL_COMMON_STREAMED_DECIMATION_H

#include <vector>

#include "common/primitives.h"
#include "common/sample_reader.h"

namespace Korvel {

class StreamedDecimation final : public SampleReader {
 public:
  // Reads `x` (x_length >= 10 samples) twice: forward, then backward block by block. 2 <= r <= 12.
  StreamedDecimation(SampleReader* x, int x_length, int r);

  // x_length / r + 1, the length of decimate's result.
  int size() const { return outputs_; }
  // Whether every sample of x is finite.
  bool input_finite() const { return input_finite_; }
  // Writes results first .. first + count - 1 of decimate(x, x_length, r).
  void Read(long long first, int count, double* out) override;

 private:
  // Samples of the padded signal (9 samples reflected about each end).
  void PaddedSamples(long long first, int count, double* out);
  // The forward pass over block c of the padded signal from its saved state.
  void ForwardBlock(long long c, double* out);
  // The zero-phase result over block c, into zero_phase_.
  void ZeroPhaseBlock(long long c);

  SampleReader* x_;
  int x_length_;
  int r_;
  int outputs_;
  long long padded_length_;
  bool input_finite_ = true;
  std::vector<double> head_, tail_;                     // x[0 .. 9] and x[L - 10 .. L - 1], for the reflections
  std::vector<DecimationFilterState> forward_states_;   // before block c, forward
  std::vector<DecimationFilterState> backward_states_;  // before block c, backward (after blocks above it)
  std::vector<double> padded_, filtered_, reversed_, zero_phase_;
  long long cached_block_ = -1;
};

}  // namespace Korvel

#endif
