// Measurements of a signal taken before the analysis (which frees the samples): the level of each
// frame of its contour, applied to the contour after it, and whether it came through a telephone-like
// channel.
#ifndef KORVEL_TOOLS_SIGNAL_CHECKS_H
#define KORVEL_TOOLS_SIGNAL_CHECKS_H

#include <korvel/band_check.h>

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

// The telephone-band check of the library on the file's samples.
TelephoneBandCheck CheckBand(const AudioSignal& signal);
// The same from a source read in pieces (only the windows it looks at are read).
TelephoneBandCheck CheckBand(SampleSource& source, int sample_rate);

// The warning for input that came through a telephone-like channel; none otherwise.
std::optional<std::string> TelephoneBandWarning(const TelephoneBandCheck& check);

}  // namespace Korvel::Cli

#endif
