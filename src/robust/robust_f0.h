// The robust F0 mode: a contour for band-limited (telephone) and noisy speech.
//
// Two stages with a small interface, so that a frame-by-frame engine can reuse them:
//  - signal conditioning: the signal brought to a fixed scale, its voice band, and a restored signal
//    whose fundamental is back where the channel removed it (the band squared and low-passed: the
//    differences between neighbouring harmonics fall on the F0);
//  - the voicing step: per frame, of two candidates (the contour of the scaled signal and that of the
//    restored one), the one whose period repeats best in the voice band, and a voicing decision on
//    that periodicity with hysteresis and minimum run lengths.
#ifndef KORVEL_ROBUST_ROBUST_F0_H
#define KORVEL_ROBUST_ROBUST_F0_H

#include <korvel/f0_contour.h>
#include <korvel/f0_stream.h>
#include <korvel/interruption.h>

#include <cstdint>
#include <span>
#include <vector>

#include "robust/conditioning.h"

namespace Korvel::robust_internal {

// The power of two that brings the largest finite magnitude of x into [0.5, 1) (1 for a signal of
// zeros). Multiplying by it is exact, so the robust contour does not depend on the signal's scale.
double ScaleToUnitPeak(std::span<const double> x);

// Both at the working rate: the signal's rate divided by a whole number, at least 8 kHz where the
// rate allows.
struct ConditionedSignal {
  int rate = 0;
  std::vector<double> band;      // scaled signal low-passed at BandHigh(rate), high-passed at 60 Hz
  std::vector<double> restored;  // band squared, low-passed at 1 kHz, high-passed at 60 Hz
  // Running sums of the squares of each (see Band), taken in the same pass.
  std::vector<double> band_energy;
  std::vector<double> restored_energy;
};

ConditionedSignal Condition(std::span<const double> x, int fs, double scale,
                            const InterruptionCheck& interruption = {});

// A band signal with the running sum of its energy, for windowed normalised autocorrelations: the
// whole signal, or a piece at a time of a ConditionedReader's output.
struct Band {
  Band(std::vector<double> x, int sample_rate);
  // With the running sum already taken (energy.size() == x.size() + 1), as Condition gives it.
  Band(std::vector<double> x, std::vector<double> running_energy, int sample_rate);
  // The band (restored false) or the restored signal of `reader`, read around what each measure needs.
  Band(ConditionedReader& reader, bool restored);
  Band(const Band&) = delete;
  Band& operator=(const Band&) = delete;

  // Makes samples lo .. hi - 1 and the sums at lo .. hi (clamped to the signal) held. A band served
  // by a reader keeps one piece of its signal; it is a cache, so the measures stay const.
  void Hold(std::int64_t lo, std::int64_t hi) const;
  const double* At(std::int64_t i) const { return at_ + (i - first); }
  double EnergyAt(std::int64_t i) const { return sums_[i - first]; }

  int rate;
  // The samples held and their sums: samples[k] is sample first + k, energy[k] the sum of the squares
  // of the samples before first + k. A band whose reader holds the whole signal reads the reader's
  // arrays instead (At, EnergyAt).
  mutable std::vector<double> samples;
  mutable std::vector<double> energy;
  mutable std::int64_t first = 0;
  std::int64_t length = 0;  // samples in the whole signal

 private:
  mutable const double* at_ = nullptr;
  mutable const double* sums_ = nullptr;
  ConditionedReader* reader_ = nullptr;
  bool restored_ = false;
  mutable ConditionedPiece piece_;
};

// Normalised autocorrelation of the band at the period of `f0` (its peak nearest the period, within
// 3 %), over a window centred on `time`: 1 for a perfectly periodic frame, near 0 for noise; 0 where
// f0 is 0.
double Periodicity(const Band& band, double time, double f0);

struct VoicingParameters {
  double on = 0.0;           // periodicity that starts a voiced run
  double off = 0.0;          // periodicity below which a run ends
  double min_voiced_ms = 0;  // shorter voiced runs are dropped
  double min_gap_ms = 0;     // shorter unvoiced gaps inside voiced speech are bridged where F0 exists
};
VoicingParameters DefaultVoicing();

// The voiced flags of frames spaced by frame_period ms with the given periodicity.
std::vector<bool> DecideVoicing(std::span<const double> periodicity, std::span<const double> f0, double frame_period,
                                const VoicingParameters& parameters);

// The whole mode, for settings that F0Contour has already checked.
F0Track RobustF0(std::span<const double> x, int fs, const F0Settings& settings, const InterruptionCheck& interruption);
// The same over a source read in pieces: a survey pass (finiteness, scale), the plain contour as a
// stream over the scaled source, and the conditioned signals from a ConditionedReader; neither the
// signal nor its conditioned versions are ever held whole.
F0Track RobustF0(SampleSource& source, int fs, const F0Settings& settings, const InterruptionCheck& interruption);

}  // namespace Korvel::robust_internal

#endif
