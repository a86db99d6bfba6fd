// Text forms of contours and of per-file summaries.
//
// Every number except the frame times and the human-readable stats table is printed in the
// shortest form that reads back to the same double. Frame times are printed as the exact decimal
// of their place on the frame grid (frame i at i times the frame period as given), so that
// 3 x 3.3 ms reads 0.0099, not the nearest double's 0.009899999999999999.
#ifndef KORVEL_TOOLS_FORMATS_H
#define KORVEL_TOOLS_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contour.h"
#include "statistics.h"

namespace Korvel::Cli {

enum class ContourFormat { tsv, csv, json, pitchtier };
enum class StatsFormat { table, tsv, csv, json };

// Throw UsageError listing the accepted names.
ContourFormat ParseContourFormat(std::string_view name);
StatsFormat ParseStatsFormat(std::string_view name);

// File extension of an output file, with the dot (Praat's own ".PitchTier" for pitchtier).
std::string_view Extension(ContourFormat format);

// Shortest round-trip form ("0.005", "123.456789", "1e-300"); "nan"/"inf" for non-finite values.
std::string FormatNumber(double value);

// The times of the frames of one frame period (ms, 0.1 to 1000), as exact decimals of seconds.
class FrameTimes {
 public:
  explicit FrameTimes(double frame_period);
  // Frame `index` ("0", "0.005", "0.0099"), in fixed notation without trailing zeros.
  std::string Format(std::uint64_t index) const;
  // The frame whose grid time is nearest `seconds`.
  std::uint64_t IndexOf(double seconds) const;

 private:
  double frame_period_;
  std::uint64_t digits_ = 0;  // the frame period is digits_ * 10^-(decimals_ - 3) ms
  int decimals_ = 0;          // of a time in seconds
};

// The section of a recording an output covers, in seconds; `end` none for the end of the file.
struct TimeRange {
  double start = 0.0;
  std::optional<double> end;

  bool whole() const { return start == 0.0 && !end; }
  bool operator==(const TimeRange&) const = default;
};

// How one file's contour is laid out.
struct ContourLayout {
  bool stats = false;                    // add mean and skewness (comment lines in tsv/csv; always in json)
  bool file_column = false;              // tsv/csv of several files: a leading file column, header printed once
  Units units = Units::hz;               // of the F0 values; unvoiced frames are 0 in Hz, empty (null) otherwise
  double reference = kDefaultReference;  // Hz, for semitones and cents
  TimeRange range{};                     // the frames given cover this (pitchtier xmin/xmax, json start/end)
  std::string options{};                 // non-empty: recorded first ("# options" line, "options" field)
};

// The header line a multi-file tsv/csv table starts with; empty for other formats.
std::string ContourTableHeader(ContourFormat format, Units units = Units::hz);

// The text for one file; `file` is the name shown in json and in the file column.
std::string FormatContour(ContourFormat format, const Contour& contour, std::string_view file,
                          const ContourLayout& layout);
// The same text handed to `write` in pieces (of about a megabyte for tsv and csv, whole otherwise).
void FormatContour(ContourFormat format, const Contour& contour, std::string_view file, const ContourLayout& layout,
                   const std::function<void(std::string_view)>& write);

// The name of the F0 column in tsv/csv ("f0", "f0_semitones", ...).
std::string F0Column(Units units);

// The text a tsv, csv or json output records its options under, read back from the start of such
// a file; none when it records none.
std::optional<std::string> RecordedOptions(std::string_view start_of_file);

struct StatsRow {
  std::string file;
  double duration = 0.0;  // s, of the section analysed
  VoicedStatistics stats;
};
// `duration`: of the section the contour covers, by default the whole file.
StatsRow MakeStatsRow(const Contour& contour, std::string file, std::optional<double> duration = std::nullopt,
                      double reference = kDefaultReference);

// Header line of a tsv/csv stats table; empty for json and for the table (which FormatStatsTable
// lays out whole).
std::string StatsHeader(StatsFormat format);
// One row of tsv/csv/json stats output: every figure in Hz and in semitones.
std::string FormatStatsRow(StatsFormat format, const StatsRow& row);
// The aligned human-readable table of all rows, with rounded numbers, F0 figures in `units`; "--"
// where a file has no voiced frame.
std::string FormatStatsTable(const std::vector<StatsRow>& rows, Units units = Units::hz);

// Columns a terminal gives to a UTF-8 text: two for East Asian wide and full-width characters,
// none for combining marks, one for anything else (an invalid byte counts one).
std::size_t DisplayWidth(std::string_view text);

// The code points of a UTF-8 text, an invalid byte becoming U+FFFD; and back to UTF-8.
std::u32string CodePoints(std::string_view text);
std::string Utf8(std::u32string_view text);

// Field quoting of the text formats, exposed for the tests.
std::string TsvField(std::string_view text);
std::string CsvField(std::string_view text);
std::string JsonString(std::string_view text);

}  // namespace Korvel::Cli

#endif
