// The robust mode's conditioning cascade, and a reader that serves its output piece by piece.
//
// The cascade is one causal pass of second-order sections (see Condition in robust_f0.h). Its whole
// state is a few numbers, so a piece anywhere in the signal is one run of the cascade from the state
// saved before it: ConditionedReader keeps that state every kCheckpoint working samples and never
// holds the signal or its conditioned versions whole.
#ifndef KORVEL_ROBUST_CONDITIONING_H
#define KORVEL_ROBUST_CONDITIONING_H

#include <korvel/f0_stream.h>
#include <korvel/interruption.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/interruption.h"

namespace Korvel::robust_internal {

// A second-order section (transposed direct form II), coefficients as in the usual bilinear designs;
// two low-pass sections of Q 0.541 and 1.307 make a fourth-order Butterworth low-pass.
struct Biquad {
  double b0, b1, b2, a1, a2;

  double Step(double in, double& s1, double& s2) const {
    const double out = b0 * in + s1;
    s1 = b1 * in - a1 * out + s2;
    s2 = b2 * in - a2 * out;
    return out;
  }
};

Biquad Section(double fc, int fs, double q, bool low_pass);

constexpr int kWorkingRate = 8000;  // Hz: lowest rate the band and the restored signal keep

// Every step-th sample of the signal at fs is kept: the working rate fs / step is the lowest whole
// fraction of fs of at least kWorkingRate.
int WorkingStep(int fs);

// Highest frequency of the voice band at the working rate: below rate / 4, so that squaring aliases
// nothing below 1 kHz.
double BandHigh(int rate);

// Where the cascade stands before a kept (working) sample: the sections' states and the running
// sums of the squares of the band and of the restored signal.
struct CascadeState {
  double s[12] = {};
  double band_sum = 0.0;
  double restored_sum = 0.0;
};

class Cascade {
 public:
  explicit Cascade(int fs);
  int step() const { return step_; }
  int rate() const { return rate_; }

  // Runs the samples x (each times `scale`, a power of two) from `state`; `phase` counts the samples
  // since the last kept one. For each kept sample: sink(band, restored, band_sum, restored_sum), the
  // sums including that sample. The order of operations is that of one pass over the whole signal.
  template <typename Sink>
  void Run(const double* x, std::size_t n, double scale, CascadeState& state, int& phase, Sink&& sink) const {
    double s[12];
    for (int k = 0; k < 12; ++k) s[k] = state.s[k];
    double band_sum = state.band_sum, restored_sum = state.restored_sum;
    int p = phase;
    const Biquad& restored_high = band_high_;
    for (std::size_t i = 0; i < n; ++i) {
      const double low = band_low2_.Step(band_low1_.Step(x[i] * scale, s[0], s[1]), s[2], s[3]);
      const bool keep = p == 0;
      p = p + 1 == step_ ? 0 : p + 1;
      if (!keep) continue;
      const double band = band_high_.Step(low, s[4], s[5]);
      band_sum = band_sum + band * band;
      const double squared = restored_low2_.Step(restored_low1_.Step(band * band, s[6], s[7]), s[8], s[9]);
      const double restored = restored_high.Step(squared, s[10], s[11]);
      restored_sum = restored_sum + restored * restored;
      sink(band, restored, band_sum, restored_sum);
    }
    for (int k = 0; k < 12; ++k) state.s[k] = s[k];
    state.band_sum = band_sum;
    state.restored_sum = restored_sum;
    phase = p;
  }

 private:
  friend void RunLanes(const Cascade& cascade, const double* x, std::size_t stride, std::size_t n, double scale,
                       CascadeState* states, double* out, bool band_only);
  friend void RunFromKept(const Cascade& cascade, const double* x, std::size_t n, double scale, CascadeState& state,
                          double* out);
  int step_, rate_;
  Biquad band_low1_, band_low2_, band_high_, restored_low1_, restored_low2_;
};

// Runs the cascade over kLanes stretches of n samples each (stretch j at x + j * stride, each from its
// own state at a kept sample), side by side: the same operations as Run on each stretch, in vector
// registers. For stretch j and its k-th kept sample, out[kLanes * (m * kept + k) + j] holds the band
// (m = 0), the restored signal (1) and the two running sums (2, 3), kept = n / step. With band_only,
// only the band and its sum (m = 0, 2), and the states of the restored signal's sections are left
// as they were.
constexpr int kLanes = 4;
void RunLanes(const Cascade& cascade, const double* x, std::size_t stride, std::size_t n, double scale,
              CascadeState* states, double* out, bool band_only = false);

// Cascade::Run over the n samples x from a kept sample (phase 0), the same operations in the same
// order for each section: for the k-th kept sample, out[m * kept + k] holds the band (m = 0), the
// restored signal (1) and the two running sums (2, 3), kept = (n + step - 1) / step. The restored
// signal's sections run two kept samples behind the band's in one loop: each sample's chain through
// all the sections is long, and its two halves for different samples are independent, so the
// processor overlaps them (and with AVX-512's registers, the states stay in registers).
void RunFromKept(const Cascade& cascade, const double* x, std::size_t n, double scale, CascadeState& state,
                 double* out);

// Working samples first .. first + count - 1 of the band and the restored signal, with the running
// sums of their squares at first .. first + count (energy[k]: the sum over working samples before
// first + k), the same values as ConditionedSignal's.
struct ConditionedPiece {
  std::int64_t first = 0;
  std::vector<double> band, restored, band_energy, restored_energy;
};

class ConditionedReader {
 public:
  // The conditioned signal of source * scale at fs. Reads nothing yet. A signal of at most
  // `held_whole` working samples is conditioned whole at the first read and served from memory
  // (short signals, such as the live stream's windows, are read many times over).
  ConditionedReader(SampleSource& source, int fs, double scale, const InterruptionCheck& interruption,
                    std::int64_t held_whole = kHeldWhole);
  int rate() const { return cascade_.rate(); }
  std::int64_t size() const { return size_; }  // working samples
  bool holds_whole() const { return hold_whole_; }
  // With holds_whole(): the whole conditioned signal (conditioned at the first call); else null.
  const ConditionedPiece* Whole();

  // Working samples first .. first + count - 1 (within size()) into `out`: one run of the cascade
  // from the nearest saved state before `first`, or on from where the last read ended. With
  // band_only, only the band and its sums are wanted: stretches between saved states then skip the
  // restored signal's sections (about half the work), and out's restored signal is unspecified.
  void Read(std::int64_t first, std::int64_t count, ConditionedPiece& out, bool band_only = false);

  static constexpr std::int64_t kCheckpoint = 1024;  // working samples between saved states
  static constexpr std::int64_t kHeldWhole = 1 << 16;  // 8 s at 8 kHz: 2 MB for the four signals

 private:
  void Run(std::int64_t first, std::int64_t count, ConditionedPiece& out, bool band_only);
  bool RunSavedStretches(std::int64_t& position, std::int64_t first, std::int64_t end, CascadeState& state,
                         ConditionedPiece& out, bool band_only);

  SampleSource* source_;
  Cascade cascade_;
  double scale_;
  std::int64_t input_size_, size_;
  bool hold_whole_;
  ConditionedPiece whole_;  // with hold_whole_: the whole conditioned signal, once read
  InterruptionPoll poll_;
  std::vector<CascadeState> checkpoints_;  // before working samples 0, kCheckpoint, 2 kCheckpoint, ...
  std::int64_t live_position_ = 0;         // the working sample the live state stands before
  CascadeState live_;
  bool live_band_only_ = false;  // the live state's restored sections are stale (a band-only read)
  std::vector<double> input_, lanes_out_, kept_out_;
};

// Every `step`-th restored sample, as a source for Dio: sequential reads run the cascade once. Up to
// held_most samples (16 MB by default: 17 minutes at 2 kHz) are held whole from the first read until
// Release().
class RestoredSource final : public SampleSource {
 public:
  static constexpr std::int64_t kHeldMost = std::int64_t{1} << 21;
  RestoredSource(ConditionedReader& reader, std::int64_t step, std::int64_t held_most = kHeldMost)
      : reader_(&reader), step_(step), held_most_(held_most) {}
  std::int64_t size() const override { return (reader_->size() + step_ - 1) / step_; }
  void Read(std::int64_t first, std::span<double> out) override;
  void Release() { whole_ = std::vector<double>(); }

 private:
  ConditionedReader* reader_;
  std::int64_t step_, held_most_;
  ConditionedPiece piece_;
  static constexpr std::int64_t kAhead = 8 * ConditionedReader::kCheckpoint;  // samples read ahead
  std::int64_t held_first_ = 0;
  std::vector<double> held_;  // samples held_first_ ... of the restored signal read so far
  std::vector<double> whole_;  // with at most kHeldMost samples: all of them, once read
};

}  // namespace Korvel::robust_internal

#endif
