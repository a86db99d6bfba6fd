/*
 * Takes one audio file to its F0 contour, either with all samples in memory or through a source
 * read in pieces. Both routes keep one order: read or open, refuse a range starting past the end,
 * measure frame levels and the telephone band, estimate, then lay the silence floor and band
 * warning over the result. The whole file is analysed whatever the range says; Excerpt and Covered
 * cut the range out of the finished contour afterwards.
 */
#include "file_analysis.h"

#include <korvel/dio.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "errors.h"
#include "signal_checks.h"

namespace Korvel::Cli {
namespace {

// The frame count comes from the DIO call, so the levels measured on this grid can be laid against
// f0 frame by frame.
FrameGrid GridOf(const AudioSignal& signal, double frame_period) {
  const auto frames = GetSamplesForDIO(signal.sample_rate, static_cast<int>(signal.size()), frame_period);
  return {static_cast<std::size_t>(frames), frame_period};
}

// For a 2.5 s file, a start of 2.5 throws and 2.4 passes. A start of 0 passes even for an empty
// file, and the range's end is not looked at.
void RequireRangeInside(const TimeRange& range, double duration) {
  if (range.start > 0.0 && range.start >= duration) {
    throw FileError("is " + FormatNumber(duration) + " s long, so --start " + FormatNumber(range.start) +
                    " is past its end");
  }
}

void NoteTelephoneBand(AnalysedFile& file, bool checked, const TelephoneBandCheck& band) {
  if (const auto warning = checked ? TelephoneBandWarning(band) : std::nullopt) {
    file.warnings.push_back(*warning);
    file.telephone_band = true;
  }
}

}  // namespace

// Copying the contour first carries over the sample rate and frame period. Times stay those of the
// file: frames at 0, 1, 2 and 3 s with the range 1 to 3 keep 1 and 2.
Contour AnalysedFile::Excerpt(const TimeRange& range) const {
  if (range.whole()) return contour;
  Contour part = contour;
  part.times.clear();
  part.f0.clear();
  for (std::size_t i = 0; i < contour.times.size(); ++i) {
    const double t = contour.times[i];
    if (t >= range.start && (!range.end || t < *range.end)) {
      part.times.push_back(t);
      part.f0.push_back(contour.f0[i]);
    }
  }
  return part;
}

// Both ends are clamped to the file: in 10 s, the range 8 to 15 covers 2 s. The outer max turns an
// end before the start into 0.
double AnalysedFile::Covered(const TimeRange& range) const {
  const double duration = contour.duration();
  return std::max(0.0, std::min(range.end.value_or(duration), duration) - std::min(range.start, duration));
}

namespace {

// Without the signal to keep, the file is read in pieces: the samples are never all in memory.
AnalysedFile AnalyseFileInPieces(const std::filesystem::path& path, const FileSettings& settings, bool keep_source) {
  AnalysedFile file;
  std::unique_ptr<AudioFileSource> source = AudioFileSource::Open(path, settings.read);
  file.warnings = source->warnings();
  // Checked before the passes over the samples, so a bad range fails early.
  RequireRangeInside(settings.range, source->duration());
  const int fs = source->sample_rate();
  const FrameGrid grid{static_cast<std::size_t>(
                           GetSamplesForDIO(fs, static_cast<int>(source->size()), settings.analysis.dio.frame_period)),
                       settings.analysis.dio.frame_period};
  std::vector<double> levels;
  if (settings.silence_threshold) levels = FrameLevels(*source, fs, grid);
  // The robust mode is what the warning recommends, so a robust run is not checked.
  const bool check_band = !settings.analysis.robust;
  const TelephoneBandCheck band = check_band ? CheckBand(*source, fs) : TelephoneBandCheck{};
  file.signal.sample_rate = fs;
  file.contour = EstimateContour(*source, fs, settings.analysis);
  if (settings.silence_threshold) ApplySilenceFloor(file.contour.f0, levels, *settings.silence_threshold);
  NoteTelephoneBand(file, check_band, band);
  // The passes above read through this pointer, so ownership can move out only after the last of
  // them.
  if (keep_source) file.source = std::make_shared<SharedFileSource>(std::move(source));
  return file;
}

}  // namespace

AnalysedFile AnalyseFileKeepingSource(const std::filesystem::path& path, const FileSettings& settings) {
  return AnalyseFileInPieces(path, settings, true);
}

AnalysedFile AnalyseFile(const std::filesystem::path& path, const FileSettings& settings, bool keep_signal) {
  // Without a signal to hand back, the work goes to the piecewise route; from here on the samples
  // are in memory and end up in file.signal.
  if (!keep_signal) return AnalyseFileInPieces(path, settings, false);
  AnalysedFile file;
  AudioSignal signal = ReadAudio(path, settings.read);
  file.warnings = std::move(signal.warnings);
  RequireRangeInside(settings.range, signal.duration());

  // What needs the samples is measured before the estimate frees them.
  const FrameGrid grid = GridOf(signal, settings.analysis.dio.frame_period);
  std::vector<double> levels;
  if (settings.silence_threshold) levels = FrameLevels(signal, grid);
  // The robust mode is what the warning recommends, so a robust run is not checked.
  const bool check_band = !settings.analysis.robust;
  const TelephoneBandCheck band = check_band ? CheckBand(signal) : TelephoneBandCheck{};

  if (keep_signal) {
    file.contour = EstimateContour(signal, settings.analysis);
    file.signal = std::move(signal);
  } else {
    file.contour = EstimateContour(std::move(signal), settings.analysis);
  }
  if (settings.silence_threshold) ApplySilenceFloor(file.contour.f0, levels, *settings.silence_threshold);
  NoteTelephoneBand(file, check_band, band);
  return file;
}

}  // namespace Korvel::Cli
