/*
 * Runs the decimation filter over the whole padded signal once in each direction at construction,
 * keeping only the filter state at every block edge. A later Read maps each result index to a
 * padded sample, rebuilds the block that holds it from its two saved states and picks the samples
 * out. The last rebuilt block is kept, so reads in ascending order filter each block once. The
 * work buffers are shared by the private methods, so one object serves one caller at a time.
 */
#include "common/streamed_decimation.h"

#include <algorithm>
#include <cmath>

namespace Korvel {
namespace {

// Samples of the padded signal per block: both passes keep one state per block.
constexpr int kBlock = 8192;
constexpr int kPad = 9;

}  // namespace

StreamedDecimation::StreamedDecimation(SampleReader* x, int x_length, int r)
    : x_(x),
      x_length_(x_length),
      r_(r),
      outputs_(x_length / r + 1),
      padded_length_(static_cast<long long>(x_length) + 2 * kPad),
      head_(kPad + 1),
      tail_(kPad + 1),
      padded_(kBlock),
      filtered_(kBlock),
      reversed_(kBlock),
      zero_phase_(kBlock) {
  // The reader must allow jumps: the head, then the tail, then all blocks upward and finally
  // downward.
  x_->Read(0, kPad + 1, head_.data());
  x_->Read(x_length - (kPad + 1), kPad + 1, tail_.data());
  const long long blocks = (padded_length_ + kBlock - 1) / kBlock;
  forward_states_.resize(static_cast<std::size_t>(blocks));
  backward_states_.resize(static_cast<std::size_t>(blocks));

  DecimationFilterState state;
  for (long long c = 0; c < blocks; ++c) {
    // Saved before filtering, because the call below advances the state to the start of the next
    // block.
    forward_states_[c] = state;
    const int count = static_cast<int>(std::min<long long>(kBlock, padded_length_ - c * kBlock));
    PaddedSamples(c * kBlock, count, padded_.data());
    for (int i = 0; i < count; ++i) input_finite_ &= std::isfinite(padded_[i]);
    FilterForDecimateFrom(padded_.data(), count, r_, &state, filtered_.data());
  }
  // The backward pass, from the end: block c's state is the one the blocks above it leave.
  state = DecimationFilterState{};
  for (long long c = blocks - 1; c >= 0; --c) {
    backward_states_[c] = state;
    const int count = static_cast<int>(std::min<long long>(kBlock, padded_length_ - c * kBlock));
    ForwardBlock(c, filtered_.data());
    std::reverse_copy(filtered_.begin(), filtered_.begin() + count, reversed_.begin());
    FilterForDecimateFrom(reversed_.data(), count, r_, &state, zero_phase_.data());
  }
}

void StreamedDecimation::PaddedSamples(long long first, int count, double* out) {
  const long long L = x_length_;
  const double x_first = head_[0];
  const double x_last = tail_[kPad];
  int q = 0;
  // Odd reflection about x[0]: padded sample 0 is 2 x[0] - x[9], sample 8 is 2 x[0] - x[1].
  for (; q < count && first + q < kPad; ++q) out[q] = 2.0 * x_first - head_[kPad - (first + q)];
  const long long middle_end = std::min<long long>(first + count, L + kPad);
  // A block can lie wholly in the end padding. With L = 8179 the padded length is 8197, and block
  // 1 holds only samples 8192 to 8196, past the signal's end at 8188.
  if (first + q < middle_end) {
    const int n = static_cast<int>(middle_end - (first + q));
    x_->Read(first + q - kPad, n, out + q);
    q += n;
  }
  // Sample L + 9 + j is 2 x[L - 1] - x[L - 2 - j]; tail_[k] is x[L - 10 + k].
  for (; q < count; ++q) {
    const long long j = first + q - (L + kPad);
    out[q] = 2.0 * x_last - tail_[kPad - 1 - j];
  }
}

void StreamedDecimation::ForwardBlock(long long c, double* out) {
  const int count = static_cast<int>(std::min<long long>(kBlock, padded_length_ - c * kBlock));
  PaddedSamples(c * kBlock, count, padded_.data());
  // A copy, so that the saved state can start this block again.
  DecimationFilterState state = forward_states_[c];
  FilterForDecimateFrom(padded_.data(), count, r_, &state, out);
}

void StreamedDecimation::ZeroPhaseBlock(long long c) {
  const int count = static_cast<int>(std::min<long long>(kBlock, padded_length_ - c * kBlock));
  ForwardBlock(c, filtered_.data());
  std::reverse_copy(filtered_.begin(), filtered_.begin() + count, reversed_.begin());
  DecimationFilterState state = backward_states_[c];
  FilterForDecimateFrom(reversed_.data(), count, r_, &state, filtered_.data());
  std::reverse_copy(filtered_.begin(), filtered_.begin() + count, zero_phase_.begin());
  // Set last: if reading the source throws, the cache still describes the block it holds.
  cached_block_ = c;
}

void StreamedDecimation::Read(long long first, int count, double* out) {
  // Result k is sample (L mod r) + 8 + k r of the zero-phase padded signal.
  const long long offset = x_length_ % r_ + kPad - 1;
  for (int q = 0; q < count; ++q) {
    // For L = 100 and r = 4, result 25 is sample 8 + 100 = 108 of 118. The largest index is L + 8,
    // inside the padding.
    const long long z = offset + (first + q) * r_;
    const long long c = z / kBlock;
    if (c != cached_block_) ZeroPhaseBlock(c);
    out[q] = zero_phase_[static_cast<std::size_t>(z - c * kBlock)];
  }
}

}  // namespace Korvel
