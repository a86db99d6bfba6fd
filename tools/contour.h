// The F0 contour of one signal under the given settings.
#ifndef KORVEL_TOOLS_CONTOUR_H
#define KORVEL_TOOLS_CONTOUR_H

#include <cstddef>
#include <vector>

#include "audio_input.h"
#include "settings.h"

namespace Korvel::Cli {

struct Contour {
  int sample_rate = 0;
  std::size_t samples = 0;    // length of the analysed signal
  double frame_period = 0.0;  // ms
  std::vector<double> times;  // s, frame i at i * frame_period / 1000
  std::vector<double> f0;     // Hz, 0 = unvoiced

  double duration() const { return static_cast<double>(samples) / sample_rate; }
};

// F0Contour of the signal under the settings (with the defaults exactly Analysis::F0() of it).
// Throws FileError for a signal the estimator cannot take.
Contour EstimateContour(const AudioSignal& signal, const AnalysisSettings& settings);
// The same, freeing the signal's samples as soon as the estimator holds its copy of them.
Contour EstimateContour(AudioSignal&& signal, const AnalysisSettings& settings);
// The same from a source read in pieces (F0Stream: the same bits, without the signal in memory).
Contour EstimateContour(SampleSource& source, int sample_rate, const AnalysisSettings& settings);

// Mean and skewness of the voiced frames, as Analysis::Mean and Analysis::Skewness give them.
struct ContourStats {
  double mean = 0.0;
  double skewness = 0.0;
  std::size_t voiced = 0;
};
ContourStats Summarise(const Contour& contour);

}  // namespace Korvel::Cli

#endif
