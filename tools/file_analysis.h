// One input from its file to the contour the commands print: reading, the estimate, the silence
// floor, the band check and the time range.
#ifndef KORVEL_TOOLS_FILE_ANALYSIS_H
#define KORVEL_TOOLS_FILE_ANALYSIS_H

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_input.h"
#include "contour.h"
#include "formats.h"
#include "settings.h"

namespace Korvel::Cli {

struct FileSettings {
  AnalysisSettings analysis;
  ReadOptions read;
  std::optional<double> silence_threshold;  // dBFS; frames below it are unvoiced
  TimeRange range;
};

// A file kept open to be read again, by any thread (its reads take turns).
class SharedFileSource final : public SampleSource {
 public:
  explicit SharedFileSource(std::unique_ptr<AudioFileSource> file) : file_(std::move(file)) {}
  std::int64_t size() const override { return file_->size(); }
  void Read(std::int64_t first, std::span<double> out) override {
    const std::lock_guard lock(mutex_);
    file_->Read(first, out);
  }

 private:
  std::unique_ptr<AudioFileSource> file_;
  std::mutex mutex_;
};

struct AnalysedFile {
  AudioSignal signal;  // kept only when asked for (else its samples are freed for the analysis)
  std::shared_ptr<SharedFileSource> source;  // the file, kept open when asked for instead
  Contour contour;     // of the whole file
  std::vector<std::string> warnings;
  bool telephone_band = false;  // drew the telephone-band warning

  // The frames of settings.range (start <= time < end; to the last frame without an end), with
  // their times in the file.
  Contour Excerpt(const TimeRange& range) const;
  // The length of the range in seconds, within the file.
  double Covered(const TimeRange& range) const;
};

// Throws FileError with the reason the file cannot be analysed, including a range that starts at
// or after its end.
AnalysedFile AnalyseFile(const std::filesystem::path& path, const FileSettings& settings, bool keep_signal);
// The same read in pieces, with the file kept open in `source` (its rate in signal.sample_rate).
AnalysedFile AnalyseFileKeepingSource(const std::filesystem::path& path, const FileSettings& settings);

}  // namespace Korvel::Cli

#endif
