// The envelope (CheapTrick) and aperiodicity (D4C) rows of a signal at the frames of a contour, the
// contour files they can start from, and the files they are written to.
#ifndef KORVEL_TOOLS_SPECTRAL_H
#define KORVEL_TOOLS_SPECTRAL_H

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_input.h"

namespace Korvel::Cli {

enum class SpectralKind { envelope, aperiodicity };
enum class RowFormat { npy, csv };

struct SpectralSettings {
  SpectralKind kind = SpectralKind::envelope;
  double q1 = -0.15;            // CheapTrick's recovery lifter, its own default
  double threshold = 0.85;      // D4C's voicing threshold, its own default
  std::optional<int> fft_size;  // none: CheapTrick's size for the rate and a 71 Hz floor
};

// Throw UsageError listing the accepted names; validate settings (fft size a power of two).
RowFormat ParseRowFormat(std::string_view name);
void Validate(const SpectralSettings& settings);
// ".envelope.npy", ".aperiodicity.csv", ...: named apart from each other and from contours.
std::string RowExtension(SpectralKind kind, RowFormat format);

// One row per frame of fft_size / 2 + 1 values (bin k at k * fs / fft_size Hz), row after row.
struct SpectralRows {
  int sample_rate = 0;
  int fft_size = 0;
  std::size_t bins = 0;
  std::vector<double> times;  // s
  std::vector<double> values;

  std::size_t frames() const { return times.size(); }
};

// Runs the estimator on the signal (16-bit samples scaled by 2^-15) at the given frames.
// Throws FileError with the estimator's reason for a contour or rate it cannot take.
SpectralRows EstimateRows(const AudioSignal& signal, const std::vector<double>& times, const std::vector<double>& f0,
                          const SpectralSettings& settings);

// numpy's .npy format (version 1.0): a little-endian float64 array of frames x bins, C order.
std::string NpyBytes(const SpectralRows& rows);
// A header "time,0,15.625,..." (bin frequencies in Hz) and one line per frame; `options`, when
// given, is recorded first as "# options,...". `frame_period` (ms) prints the times on their grid.
std::string CsvRows(const SpectralRows& rows, std::optional<double> frame_period, const std::string& options);

// A contour as `korvel f0` writes it (tsv, csv or json, by extension; F0 in Hz).
struct ContourFile {
  std::filesystem::path path;
  std::vector<double> times;
  std::vector<double> f0;
  std::optional<double> duration;  // s, of the recording it was made from, where the file records it
  bool excerpt = false;            // made of a section of a recording (--start or --end)
};
// Throws FileError naming the contour file and what is wrong with it.
ContourFile ReadContourFile(const std::filesystem::path& path);
// Throws FileError naming both durations unless the contour was made from a recording of this
// length (`duration` s at `sample_rate` Hz): the duration it records, or else frames that reach the
// end of the recording (the last within one frame period of it) and none past it.
void RequireContourFits(const ContourFile& contour, double duration, int sample_rate);
// Where `korvel f0 -o DIR` put the contour of an input whose output name is `relative` with the
// extension replaced: the first of .tsv, .csv and .json that exists; none if none does.
std::optional<std::filesystem::path> FindContourFile(const std::filesystem::path& directory,
                                                     const std::filesystem::path& output_relative);

}  // namespace Korvel::Cli

#endif
