// The command-line tool's input path: the bytes of an audio file through libsndfile (the in-memory
// reader that standard input and pipes use) into the analysis, the summary and every output format,
// as `korvel f0` and `korvel stats` run them. A bad file may only end in FileError.
//
// The last byte of the input chooses the channel handling and the analysis settings; it is also the
// last byte of the file, so whole audio files work as inputs (and as the seed corpus).
#include <korvel/analysis.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_input.h"
#include "contour.h"
#include "errors.h"
#include "formats.h"
#include "fuzz_support.h"
#include "settings.h"

namespace {

using namespace Korvel::Cli;
using Korvel::Fuzz::Require;

ChannelChoice PickChannels(std::uint8_t selector) {
  switch (selector % 4) {
    case 0:
      return {};
    case 1:
      return {1, false};
    case 2:
      return {2, false};
    default:
      return {0, true};
  }
}

// The defaults (the library's own contour) most of the time, else a few settings the tool accepts.
AnalysisSettings PickSettings(std::uint8_t selector) {
  AnalysisSettings settings;
  switch ((selector / 4) % 8) {
    case 0:
      settings.refine = false;
      break;
    case 1:
      settings.dio.speed = 3;
      settings.dio.frame_period = 2.5;
      break;
    case 2:
      settings.dio.f0_floor = 40.0;
      settings.dio.f0_ceil = 1200.0;
      settings.dio.allowed_range = 1.0;
      break;
    default:
      break;
  }
  Validate(settings);
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t selector = size > 0 ? data[size - 1] : 0;
  std::vector<char> bytes(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  AudioSignal signal;
  try {
    signal = ReadAudioFromMemory(std::move(bytes), PickChannels(selector));
  } catch (const FileError&) {
    return 0;
  }
  Require(signal.sample_rate >= kMinSampleRate && signal.sample_rate <= kMaxSampleRate, "rate outside the range");
  if (const auto* floats = std::get_if<std::vector<float>>(&signal.samples)) {
    for (const float v : *floats) Require(std::isfinite(v), "non-finite sample passed on");
  }
  // A header may promise many more frames than the bytes hold; only what was read is analysed.
  // Keep one run cheap: a few seconds of audio at most.
  if (signal.size() > (1u << 17)) return 0;

  const AnalysisSettings settings = PickSettings(selector);
  Contour contour;
  try {
    contour = EstimateContour(signal, settings);
  } catch (const FileError&) {
    return 0;
  }
  Require(contour.f0.size() == contour.times.size(), "times and F0 differ in length");
  for (const double v : contour.f0) Require(std::isfinite(v) && v >= 0.0, "F0 not a frequency");
  const ContourStats stats = Summarise(contour);
  Require(stats.voiced <= contour.f0.size(), "more voiced frames than frames");
  ContourLayout layout;
  layout.stats = true;
  for (const ContourFormat format :
       {ContourFormat::tsv, ContourFormat::csv, ContourFormat::json, ContourFormat::pitchtier}) {
    const std::string text = FormatContour(format, contour, "fuzz.wav", layout);
    Require(!text.empty(), "empty output");
  }
  const StatsRow row = MakeStatsRow(contour, "fuzz.wav");
  for (const StatsFormat format : {StatsFormat::tsv, StatsFormat::csv, StatsFormat::json}) {
    Require(!FormatStatsRow(format, row).empty(), "empty stats row");
  }
  Require(!FormatStatsTable({row}).empty(), "empty stats table");
  return 0;
}
