// The envelope (CheapTrick) and aperiodicity (D4C) rows of a signal at the frames of a contour, the
// contour files they can start from, and the files they are written to.
#ifndef KORVEL_TOOLS_SPECTRAL_H
#define KORVEL_TOOLS_SPECTRAL_H

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvel/spectral_stream.h>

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

// The estimator's rows of a signal read in pieces at the given frames (times in s, F0 in Hz; both
// borrowed, as is the source), handed out chunk by chunk: the rows of the whole-signal call.
class RowStream {
 public:
  // Throws FileError with the estimator's reason for a signal, contour or rate it cannot take.
  RowStream(SampleSource& source, int sample_rate, std::span<const double> times, std::span<const double> f0,
            const SpectralSettings& settings);
  ~RowStream();
  RowStream(RowStream&&) noexcept;

  int sample_rate() const { return sample_rate_; }
  int fft_size() const { return fft_size_; }
  std::size_t bins() const { return static_cast<std::size_t>(fft_size_ / 2 + 1); }
  std::size_t frames() const { return frames_; }
  // Writes the next rows, at most rows.size() / bins(), and returns how many; 0 at the end.
  std::size_t Read(std::span<double> rows);

 private:
  int sample_rate_;
  int fft_size_;
  std::size_t frames_;
  std::unique_ptr<EnvelopeStream> envelope_;
  std::unique_ptr<AperiodicityStream> aperiodicity_;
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

// The same bytes as NpyBytes or CsvRows of all the stream's rows, handed to `append` piece by piece
// as the stream gives the rows (`times` the stream's frame times): one chunk of rows in memory.
void WriteRows(RowStream& stream, RowFormat format, std::span<const double> times, std::optional<double> frame_period,
               const std::string& options, const std::function<void(std::string_view)>& append);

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
