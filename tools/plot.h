// A picture of one signal: waveform above, spectrogram with the F0 contour below.
#ifndef KORVEL_TOOLS_PLOT_H
#define KORVEL_TOOLS_PLOT_H

#include <filesystem>
#include <string>
#include <string_view>

#include "audio_input.h"
#include "contour.h"
#include "formats.h"

namespace Korvel::Cli {

enum class PlotFormat { png, svg, pdf };

// From the extension of the output file, in any case; throws UsageError for any other.
PlotFormat PlotFormatFor(const std::filesystem::path& output);

struct PlotStyle {
  int width = 1200;  // pixels (points for svg and pdf)
  int height = 720;
  double max_frequency = 0;  // Hz, top of the spectrogram; 0 chooses from the contour
  std::string title{};       // shown at the top left, normally the file name
  TimeRange range{};         // the section drawn, on the file's own time axis
  bool envelope = false;     // add a panel with the spectral envelope of the frames
};

inline constexpr int kMinPlotWidth = 480;
inline constexpr int kMinPlotHeight = 360;
inline constexpr int kMaxPlotSize = 10000;

// Throws UsageError naming the option for a size or frequency out of range.
void Validate(const PlotStyle& style);

// The top of the spectrogram: the given maximum, or six times the highest voiced F0 rounded up,
// at least 1000 Hz; never above half the sampling rate.
double SpectrogramTop(const PlotStyle& style, const Contour& contour);

// A font family that has a glyph for every character of a UTF-8 text, preferring the usual one;
// and the text with any character that no installed font has replaced by '?', so that a picture
// never shows boxes.
struct FontChoice {
  std::string family;
  std::string text;
};
FontChoice ChooseFont(const std::string& text);

// Renders the picture and returns the bytes of the file.
std::string RenderPlot(const AudioSignal& signal, const Contour& contour, const PlotStyle& style, PlotFormat format);

// Releases the process-wide font and surface caches of cairo and fontconfig, so that a leak checker
// sees a clean exit. Only while no other thread draws and no cairo object is alive.
void ReleaseDrawingCaches();

}  // namespace Korvel::Cli

#endif
