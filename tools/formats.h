// Text forms of contours and of per-file summaries.
//
// Every number except in the human-readable stats table is printed in the shortest form that
// reads back to the same double.
#ifndef KORVEL_TOOLS_FORMATS_H
#define KORVEL_TOOLS_FORMATS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contour.h"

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

// How one file's contour is laid out.
struct ContourLayout {
  bool stats = false;        // add mean and skewness (comment lines in tsv/csv; always in json)
  bool file_column = false;  // tsv/csv of several files: a leading file column, header printed once
};

// The header line a multi-file tsv/csv table starts with; empty for other formats.
std::string ContourTableHeader(ContourFormat format);

// The text for one file; `file` is the name shown in json and in the file column.
std::string FormatContour(ContourFormat format, const Contour& contour, std::string_view file,
                          const ContourLayout& layout);

struct StatsRow {
  std::string file;
  double duration = 0.0;  // s
  std::size_t frames = 0;
  std::size_t voiced = 0;
  double mean = 0.0;  // Hz
  double skewness = 0.0;
};
StatsRow MakeStatsRow(const Contour& contour, std::string file);

// Header line of a tsv/csv stats table; empty for json and for the table (which FormatStatsTable
// lays out whole).
std::string StatsHeader(StatsFormat format);
// One row of tsv/csv/json stats output.
std::string FormatStatsRow(StatsFormat format, const StatsRow& row);
// The aligned human-readable table of all rows, with rounded numbers.
std::string FormatStatsTable(const std::vector<StatsRow>& rows);

// Field quoting of the text formats, exposed for the tests.
std::string TsvField(std::string_view text);
std::string CsvField(std::string_view text);
std::string JsonString(std::string_view text);

}  // namespace Korvel::Cli

#endif
