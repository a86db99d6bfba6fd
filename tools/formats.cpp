#include "formats.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "errors.h"

namespace Korvel::Cli {
namespace {

char Separator(ContourFormat format) { return format == ContourFormat::csv ? ',' : '\t'; }

std::string Field(ContourFormat format, std::string_view text) {
  return format == ContourFormat::csv ? CsvField(text) : TsvField(text);
}

std::string JsonNumber(double value) { return std::isfinite(value) ? FormatNumber(value) : "null"; }

void AppendJsonArray(std::string& out, const std::vector<double>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonNumber(values[i]);
  }
  out += ']';
}

std::string DelimitedContour(ContourFormat format, const Contour& contour, std::string_view file,
                             const ContourLayout& layout) {
  const char sep = Separator(format);
  std::string out;
  if (layout.stats) {
    const ContourStats stats = Summarise(contour);
    if (layout.file_column) out += "# file" + std::string(1, sep) + Field(format, file) + '\n';
    out += "# mean" + std::string(1, sep) + FormatNumber(stats.mean) + '\n';
    out += "# skewness" + std::string(1, sep) + FormatNumber(stats.skewness) + '\n';
  }
  const std::string prefix = layout.file_column ? Field(format, file) + sep : std::string();
  if (!layout.file_column) out += std::string("time") + sep + "f0\n";
  for (std::size_t i = 0; i < contour.f0.size(); ++i) {
    out += prefix;
    out += FormatNumber(contour.times[i]);
    out += sep;
    out += FormatNumber(contour.f0[i]);
    out += '\n';
  }
  return out;
}

std::string JsonContour(const Contour& contour, std::string_view file) {
  const ContourStats stats = Summarise(contour);
  std::string out = "{\"file\":" + JsonString(file);
  out += ",\"sampling_rate\":" + std::to_string(contour.sample_rate);
  out += ",\"frame_period\":" + JsonNumber(contour.frame_period);
  out += ",\"duration\":" + JsonNumber(contour.duration());
  out += ",\"times\":";
  AppendJsonArray(out, contour.times);
  out += ",\"f0\":";
  AppendJsonArray(out, contour.f0);
  out += ",\"mean\":" + JsonNumber(stats.mean);
  out += ",\"skewness\":" + JsonNumber(stats.skewness);
  out += "}\n";
  return out;
}

// Praat's text serialisation of a PitchTier, as Praat itself writes it; voiced frames only.
std::string PitchTierContour(const Contour& contour) {
  std::size_t voiced = 0;
  for (const double f : contour.f0) voiced += f != 0.0 ? 1 : 0;
  std::string out = "File type = \"ooTextFile\"\nObject class = \"PitchTier\"\n\n";
  out += "xmin = 0 \n";
  out += "xmax = " + FormatNumber(contour.duration()) + " \n";
  out += "points: size = " + std::to_string(voiced) + " \n";
  std::size_t point = 0;
  for (std::size_t i = 0; i < contour.f0.size(); ++i) {
    if (contour.f0[i] == 0.0) continue;
    out += "points [" + std::to_string(++point) + "]:\n";
    out += "    number = " + FormatNumber(contour.times[i]) + " \n";
    out += "    value = " + FormatNumber(contour.f0[i]) + " \n";
  }
  return out;
}

std::string Fixed(double value, int decimals) {
  // A value that rounds to zero prints as 0, not -0.
  if (std::abs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

ContourFormat ParseContourFormat(std::string_view name) {
  if (name == "tsv") return ContourFormat::tsv;
  if (name == "csv") return ContourFormat::csv;
  if (name == "json") return ContourFormat::json;
  if (name == "pitchtier") return ContourFormat::pitchtier;
  throw UsageError("--format " + std::string(name) + ": must be one of tsv, csv, json, pitchtier");
}

StatsFormat ParseStatsFormat(std::string_view name) {
  if (name == "table") return StatsFormat::table;
  if (name == "tsv") return StatsFormat::tsv;
  if (name == "csv") return StatsFormat::csv;
  if (name == "json") return StatsFormat::json;
  throw UsageError("--format " + std::string(name) + ": must be one of table, tsv, csv, json");
}

std::string_view Extension(ContourFormat format) {
  switch (format) {
    case ContourFormat::tsv:
      return ".tsv";
    case ContourFormat::csv:
      return ".csv";
    case ContourFormat::json:
      return ".json";
    case ContourFormat::pitchtier:
      return ".PitchTier";
  }
  return "";
}

std::string FormatNumber(double value) {
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), result.ptr);
}

std::string ContourTableHeader(ContourFormat format) {
  if (format == ContourFormat::json || format == ContourFormat::pitchtier) return "";
  const char sep = Separator(format);
  return std::string("file") + sep + "time" + sep + "f0\n";
}

std::string FormatContour(ContourFormat format, const Contour& contour, std::string_view file,
                          const ContourLayout& layout) {
  switch (format) {
    case ContourFormat::tsv:
    case ContourFormat::csv:
      return DelimitedContour(format, contour, file, layout);
    case ContourFormat::json:
      return JsonContour(contour, file);
    case ContourFormat::pitchtier:
      return PitchTierContour(contour);
  }
  return "";
}

StatsRow MakeStatsRow(const Contour& contour, std::string file) {
  const ContourStats stats = Summarise(contour);
  return {std::move(file), contour.duration(), contour.f0.size(), stats.voiced, stats.mean, stats.skewness};
}

std::string StatsHeader(StatsFormat format) {
  constexpr std::array<std::string_view, 6> kColumns{"file",          "duration", "frames",
                                                     "voiced_frames", "mean_f0",  "skewness"};
  if (format != StatsFormat::tsv && format != StatsFormat::csv) return "";
  std::string out;
  for (const auto column : kColumns) {
    if (!out.empty()) out += format == StatsFormat::csv ? ',' : '\t';
    out += column;
  }
  return out + '\n';
}

std::string FormatStatsRow(StatsFormat format, const StatsRow& row) {
  if (format == StatsFormat::json) {
    return "{\"file\":" + JsonString(row.file) + ",\"duration\":" + JsonNumber(row.duration) +
           ",\"frames\":" + std::to_string(row.frames) + ",\"voiced_frames\":" + std::to_string(row.voiced) +
           ",\"mean_f0\":" + JsonNumber(row.mean) + ",\"skewness\":" + JsonNumber(row.skewness) + "}\n";
  }
  const char sep = format == StatsFormat::csv ? ',' : '\t';
  const std::string file = format == StatsFormat::csv ? CsvField(row.file) : TsvField(row.file);
  return file + sep + FormatNumber(row.duration) + sep + std::to_string(row.frames) + sep + std::to_string(row.voiced) +
         sep + FormatNumber(row.mean) + sep + FormatNumber(row.skewness) + '\n';
}

std::string FormatStatsTable(const std::vector<StatsRow>& rows) {
  using Line = std::array<std::string, 6>;
  std::vector<Line> lines{{"file", "duration (s)", "frames", "voiced", "mean F0 (Hz)", "skewness"}};
  for (const auto& row : rows) {
    lines.push_back({TsvField(row.file), Fixed(row.duration, 3), std::to_string(row.frames), std::to_string(row.voiced),
                     Fixed(row.mean, 2), Fixed(row.skewness, 3)});
  }
  std::array<std::size_t, 6> width{};
  for (const auto& line : lines) {
    for (std::size_t c = 0; c < width.size(); ++c) width[c] = std::max(width[c], line[c].size());
  }
  std::string out;
  for (const auto& line : lines) {
    std::string text = line[0] + std::string(width[0] - line[0].size(), ' ');
    for (std::size_t c = 1; c < width.size(); ++c) {
      text += "  " + std::string(width[c] - line[c].size(), ' ') + line[c];
    }
    out += text + '\n';
  }
  return out;
}

std::string TsvField(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string JsonString(std::string_view text) {
  // File names need not be UTF-8; invalid bytes become U+FFFD rather than invalid JSON.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Korvel::Cli
