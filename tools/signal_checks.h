// Measurements of a signal at the frames of its contour, taken before the analysis (which frees the
// samples) and applied to the contour after it: the level of each frame, and how much of the power
// of a sample of frames lies below 250 Hz.
#ifndef KORVEL_TOOLS_SIGNAL_CHECKS_H
#define KORVEL_TOOLS_SIGNAL_CHECKS_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "audio_input.h"

namespace Korvel::Cli {

// The frames of a contour: `count` frames at i * frame_period ms.
struct FrameGrid {
  std::size_t count = 0;
  double frame_period = 5.0;  // ms

  double Time(std::size_t i) const { return static_cast<double>(i) * frame_period / 1000.0; }
};

inline constexpr double kLevelWindowSeconds = 0.025;  // centred on the frame

// The RMS level of each frame in dBFS (20 log10 of the RMS of the 25 ms of samples centred on it,
// full scale 1; samples outside the signal count as silence). A frame of digital silence is -inf.
std::vector<double> FrameLevels(const AudioSignal& signal, const FrameGrid& grid);
// The same from a source read in pieces, with the same values.
std::vector<double> FrameLevels(SampleSource& source, int sample_rate, const FrameGrid& grid);

// Sets to 0 (unvoiced) every frame whose level is below `threshold_db`; returns how many it changed.
std::size_t ApplySilenceFloor(std::vector<double>& f0, const std::vector<double>& levels, double threshold_db);

inline constexpr double kLowBandTop = 250.0;          // Hz
inline constexpr double kLowBandBottom = 50.0;        // Hz: below it hum and offsets, not voice
inline constexpr double kBandLimitedBelowDb = -24.0;  // a low-band share under this draws the warning

// The power of a sample of frames (every fourth, at most about 2000, spread evenly) in the low band
// (50 to 250 Hz, through a 64 ms Blackman window on the signal low-passed and taken down to about
// 2 kHz) and in all (the mean square over the same 64 ms).
struct LowBandProbe {
  std::vector<std::size_t> frames;
  std::vector<double> low;
  std::vector<double> total;
};
LowBandProbe ProbeLowBand(const AudioSignal& signal, const FrameGrid& grid);
// The same from a source read in pieces, with the same values.
LowBandProbe ProbeLowBand(SampleSource& source, int sample_rate, const FrameGrid& grid);

// The share of the voiced probed frames' power in the low band, in dB; none with too few voiced
// frames probed to tell.
std::optional<double> LowBandShareDb(const LowBandProbe& probe, const std::vector<double>& f0);

// The warning for a contour whose voiced frames have little power below 250 Hz; none otherwise.
std::optional<std::string> BandLimitWarning(const LowBandProbe& probe, const std::vector<double>& f0);

}  // namespace Korvel::Cli

#endif
