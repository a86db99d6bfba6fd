/*
 * Writes contours as tsv, csv, JSON or PitchTier text, and voiced statistics as a table, tsv, csv
 * or JSON. Delimited contours are built in pieces handed to a callback, and the form that returns
 * a string just collects those pieces. Printed frame times come from a whole frame index and the
 * decimal digits of the period, so rounding errors in the stored times do not reach the output.
 * RecordedOptions reads back the options record that the delimited and JSON writers put first, so
 * its keys must match theirs. Table columns are aligned by display width, for which the UTF-8
 * helpers decode the text.
 */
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

// Holds the product of two 64-bit numbers without overflow; __extension__ keeps pedantic builds
// from warning about the non-standard type.
__extension__ using Wide = unsigned __int128;

// Everything but csv gets a tab, so callers sort out JSON and PitchTier before coming here.
char Separator(ContourFormat format) { return format == ContourFormat::csv ? ',' : '\t'; }

std::string Field(ContourFormat format, std::string_view text) {
  return format == ContourFormat::csv ? CsvField(text) : TsvField(text);
}

// JSON has no spelling for NaN or infinity, hence null.
std::string JsonNumber(double value) { return std::isfinite(value) ? FormatNumber(value) : "null"; }

std::string Optional(const std::optional<double>& value, std::string_view missing) {
  return value ? FormatNumber(*value) : std::string(missing);
}

// F0 of one frame in the layout's units: unvoiced frames are 0 in Hz, and `missing` otherwise,
// since 0 is an ordinary value in the relative units.
std::string F0Text(double hz, const ContourLayout& layout, std::string_view missing) {
  if (layout.units == Units::hz) return FormatNumber(hz);
  // Exactly 0 marks an unvoiced frame, so it must be caught before the conversion to a relative
  // unit.
  if (hz == 0.0) return std::string(missing);
  return FormatNumber(Convert(hz, layout.units, layout.reference));
}

// The options record, the first line of a tsv or csv file written with -o.
std::string OptionsComment(ContourFormat format, const ContourLayout& layout) {
  if (layout.options.empty()) return "";
  return "# options" + std::string(1, Separator(format)) + Field(format, layout.options) + '\n';
}

// The tsv/csv text of a contour, handed to `write` in pieces of about kPiece bytes.
void DelimitedContourPieces(ContourFormat format, const Contour& contour, std::string_view file,
                            const ContourLayout& layout, const std::function<void(std::string_view)>& write) {
  // Pieces that stay in cache: the text is built in room taken once (a piece and its last row), so
  // no piece grows by copying and the same few pages take every piece.
  constexpr std::size_t kPiece = 1 << 16;
  const char sep = Separator(format);
  const FrameTimes times(contour.frame_period);
  std::string out = OptionsComment(format, layout);
  out.reserve(std::max(out.size(), kPiece) + 4096);
  if (layout.stats) {
    const VoicedStatistics stats = Describe(contour.f0, layout.reference);
    // With a file column several files may follow each other in one output, so the statistics
    // lines are preceded by the name they belong to.
    if (layout.file_column) out += "# file" + std::string(1, sep) + Field(format, file) + '\n';
    out += "# mean" + std::string(1, sep) + (stats.hz ? FormatNumber(stats.hz->mean) : "") + '\n';
    out += "# skewness" + std::string(1, sep) + Optional(stats.skewness, "") + '\n';
  }
  // The name is escaped once here and reused for each row.
  const std::string prefix = layout.file_column ? Field(format, file) + sep : std::string();
  // With a file column the column header is left to ContourTableHeader, so one header can stand
  // above the rows of several files.
  if (!layout.file_column) out += std::string("time") + sep + F0Column(layout.units) + '\n';
  for (std::size_t i = 0; i < contour.f0.size(); ++i) {
    out += prefix;
    // The stored time is turned back into its frame number and printed from that, which gives
    // 0.015 rather than a neighbouring double's long decimal.
    out += times.Format(times.IndexOf(contour.times[i]));
    out += sep;
    out += F0Text(contour.f0[i], layout, "");
    out += '\n';
    // Tested after a whole row, so a piece ends at a row's end and may exceed kPiece by part of
    // that row.
    if (out.size() >= kPiece) {
      write(out);
      // Clearing keeps the reserved room for the next piece.
      out.clear();
    }
  }
  // Hands over the remainder, which is empty when the last row just filled a piece or there was
  // nothing to write; `write` has to accept that.
  write(out);
}

std::string DelimitedContour(ContourFormat format, const Contour& contour, std::string_view file,
                             const ContourLayout& layout) {
  std::string out;
  // Room for the longest rows at once: growing a long file's text step by step would copy it, and
  // the room it does not fill is never touched.
  constexpr std::size_t kLongestRow = 64;  // a time of up to 24 characters, a value of up to 24 and the separators
  // For example, 1000 frames of a file with a 5-byte name reserve 1000 * (5 + 64) = 69000 bytes.
  out.reserve(contour.f0.size() * (file.size() + kLongestRow));
  DelimitedContourPieces(format, contour, file, layout, [&out](std::string_view piece) { out += piece; });
  return out;
}

// The end of the section an output covers: that of the range, within the file.
double RangeEnd(const TimeRange& range, const Contour& contour) {
  return std::min(range.end.value_or(contour.duration()), contour.duration());
}

std::string JsonContour(const Contour& contour, std::string_view file, const ContourLayout& layout) {
  const VoicedStatistics stats = Describe(contour.f0, layout.reference);
  const FrameTimes times(contour.frame_period);
  std::string out = "{";
  // The options must be the first member, since RecordedOptions looks for them right after the
  // opening brace.
  if (!layout.options.empty()) out += "\"options\":" + JsonString(layout.options) + ",";
  out += "\"file\":" + JsonString(file);
  out += ",\"sampling_rate\":" + std::to_string(contour.sample_rate);
  out += ",\"frame_period\":" + JsonNumber(contour.frame_period);
  out += ",\"duration\":" + JsonNumber(contour.duration());
  // The range's bounds are given only for a partial range; the duration above stays that of the
  // contour.
  if (!layout.range.whole()) {
    out += ",\"start\":" + JsonNumber(layout.range.start);
    out += ",\"end\":" + JsonNumber(RangeEnd(layout.range, contour));
  }
  if (layout.units != Units::hz) {
    out += ",\"units\":\"" + std::string(UnitsName(layout.units)) + "\"";
    // MIDI numbers are absolute, so no reference is needed to read them.
    if (layout.units != Units::midi) out += ",\"reference\":" + JsonNumber(layout.reference);
  }
  out += ",\"times\":[";
  for (std::size_t i = 0; i < contour.times.size(); ++i) {
    if (i > 0) out += ',';
    out += times.Format(times.IndexOf(contour.times[i]));
  }
  out += "],\"f0\":[";
  for (std::size_t i = 0; i < contour.f0.size(); ++i) {
    if (i > 0) out += ',';
    // A non-finite value is caught before F0Text, which would print it as text that is not valid
    // JSON. The entry stays as null so that times and f0 keep matching by index.
    out += std::isfinite(contour.f0[i]) ? F0Text(contour.f0[i], layout, "null") : "null";
  }
  // The mean is in Hz even when the f0 array is in other units.
  out += "],\"mean\":" + (stats.hz ? JsonNumber(stats.hz->mean) : "null");
  out += ",\"skewness\":" + (stats.skewness ? JsonNumber(*stats.skewness) : "null");
  out += "}\n";
  return out;
}

// Praat's text serialisation of a PitchTier, as Praat itself writes it; voiced frames only.
std::string PitchTierContour(const Contour& contour, const ContourLayout& layout) {
  const FrameTimes times(contour.frame_period);
  std::size_t voiced = 0;
  // Counted in a pass of its own because the size line comes before the points.
  for (const double f : contour.f0) voiced += f != 0.0 ? 1 : 0;
  std::string out = "File type = \"ooTextFile\"\nObject class = \"PitchTier\"\n\n";
  out += "xmin = " + FormatNumber(layout.range.start) + " \n";
  out += "xmax = " + FormatNumber(RangeEnd(layout.range, contour)) + " \n";
  out += "points: size = " + std::to_string(voiced) + " \n";
  std::size_t point = 0;
  for (std::size_t i = 0; i < contour.f0.size(); ++i) {
    if (contour.f0[i] == 0.0) continue;
    // Points are numbered from 1 over the voiced frames alone: F0 values 0, 120, 0, 130 give
    // points 1 and 2, each with its own frame's time.
    out += "points [" + std::to_string(++point) + "]:\n";
    out += "    number = " + times.Format(times.IndexOf(contour.times[i])) + " \n";
    // Written in Hz; the layout's units are not consulted here.
    out += "    value = " + FormatNumber(contour.f0[i]) + " \n";
  }
  return out;
}

// With 2 decimals the threshold is 0.005, so -0.004 prints as 0.00.
std::string Fixed(double value, int decimals) {
  // A value that rounds to zero prints as 0, not -0.
  if (std::abs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Digits come out lowest first and are reversed at the end. The do loop runs at least once, so 0
// gives "0" rather than an empty string.
std::string WideToString(Wide value) {
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Stats columns: the first six as they have always been, then the rest.
constexpr std::array<std::string_view, 21> kStatsColumns{
    "file",      "duration", "frames", "voiced_frames", "mean_f0", "skewness", "voiced_share",
    "median_f0", "sd_f0",    "min_f0", "max_f0",        "p5_f0",   "p95_f0",   "mean_st",
    "median_st", "sd_st",    "min_st", "max_st",        "p5_st",   "p95_st",   "st_reference"};

// Returns the 20 columns after the file name, in the order of kStatsColumns. FormatStatsRow pairs
// them by position, so a column added or moved in one place must change in the other too.
std::vector<std::string> StatsFields(const StatsRow& row, std::string_view missing) {
  const VoicedStatistics& s = row.stats;
  const auto spread = [&](const std::optional<Spread>& v, double Spread::*field) {
    return v ? FormatNumber((*v).*field) : std::string(missing);
  };
  return {FormatNumber(row.duration),         std::to_string(s.frames),
          std::to_string(s.voiced),           spread(s.hz, &Spread::mean),
          Optional(s.skewness, missing),      FormatNumber(s.share),
          spread(s.hz, &Spread::median),      spread(s.hz, &Spread::sd),
          spread(s.hz, &Spread::min),         spread(s.hz, &Spread::max),
          spread(s.hz, &Spread::p5),          spread(s.hz, &Spread::p95),
          spread(s.semitones, &Spread::mean), spread(s.semitones, &Spread::median),
          spread(s.semitones, &Spread::sd),   spread(s.semitones, &Spread::min),
          spread(s.semitones, &Spread::max),  spread(s.semitones, &Spread::p5),
          spread(s.semitones, &Spread::p95),  FormatNumber(s.reference)};
}

// A distribution in other units, from the Hz one: the extremes and ranks map one to one, and the
// mean and sd of the relative units are those of the semitone values, scaled.
std::optional<Spread> SpreadIn(const VoicedStatistics& s, Units units) {
  if (units == Units::hz || !s.semitones) return s.hz;
  Spread out = *s.semitones;
  const double scale = units == Units::cents ? 100.0 : 1.0;
  // Semitone values are relative to the reference, so MIDI numbers are those values plus the
  // reference's own number: with 440 Hz, which is MIDI 69, a mean of 5 becomes 74.
  const double shift = units == Units::midi ? Convert(s.reference, Units::midi, 0.0) : 0.0;
  for (double* v : {&out.mean, &out.median, &out.min, &out.max, &out.p5, &out.p95}) *v = *v * scale + shift;
  // The sd takes the scale but not the shift, since adding a constant does not change a spread: 2
  // semitones are 200 cents, and still 2 in MIDI.
  out.sd *= scale;
  return out;
}

// The code point at the start of `text` and its length in bytes; an invalid byte is itself.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view text) {
  // The lead byte is read at once, so `text` must not be empty. Callers loop while text remains.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  // The top bits of the lead byte give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4.
  // A stray continuation byte matches none and gets 0.
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  // A bad lead or a sequence cut short gives U+FFFD and uses up one byte, so the caller's loop
  // moves on and tries again at the next byte.
  if (length == 0 || length > text.size()) return {0xfffd, 1};
  // The mask drops the length bits: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4. The bytes C3 A9 give
  // 3, then 3 << 6 | 0x29 = U+00E9.
  char32_t c = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xc0) != 0x80) return {0xfffd, 1};
    c = c << 6 | (b(i) & 0x3f);
  }
  return {c, length};
}

// Both ends of a range are included.
bool InRanges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return c >= r.first && c <= r.second; });
}

int CodePointWidth(char32_t c) {
  // Combining marks and zero-width characters take no column of their own.
  if (InRanges(c, {{0x0300, 0x036f},
                   {0x0483, 0x0489},
                   {0x0591, 0x05bd},
                   {0x0610, 0x061a},
                   {0x064b, 0x065f},
                   {0x0e31, 0x0e31},
                   {0x0e34, 0x0e3a},
                   {0x1ab0, 0x1aff},
                   {0x1dc0, 0x1dff},
                   {0x200b, 0x200f},
                   {0x20d0, 0x20ff},
                   {0xfe00, 0xfe0f},
                   {0xfe20, 0xfe2f}})) {
    return 0;
  }
  // East Asian wide and full-width blocks, and the emoji planes.
  if (InRanges(c, {{0x1100, 0x115f},
                   {0x2e80, 0x303e},
                   {0x3041, 0x33ff},
                   {0x3400, 0x4dbf},
                   {0x4e00, 0x9fff},
                   {0xa000, 0xa4cf},
                   {0xa960, 0xa97f},
                   {0xac00, 0xd7a3},
                   {0xf900, 0xfaff},
                   {0xfe30, 0xfe4f},
                   {0xff00, 0xff60},
                   {0xffe0, 0xffe6},
                   {0x1f300, 0x1f64f},
                   {0x1f900, 0x1f9ff},
                   {0x20000, 0x2fffd},
                   {0x30000, 0x3fffd}})) {
    return 2;
  }
  // This covers U+FFFD as well, so an undecodable byte counts as one column.
  return 1;
}

// Pads by display columns, not bytes: two CJK ideographs take 6 bytes but 4 columns, so a width of
// 6 adds two spaces. The min keeps the unsigned subtraction from wrapping when the text is wider
// than the column.
std::string PadRight(const std::string& text, std::size_t width) {
  return text + std::string(width - std::min(width, DisplayWidth(text)), ' ');
}

std::string PadLeft(const std::string& text, std::size_t width) {
  return std::string(width - std::min(width, DisplayWidth(text)), ' ') + text;
}

}  // namespace

FrameTimes::FrameTimes(double frame_period) : frame_period_(frame_period) {
  // The period as the user wrote it (its shortest round-trip decimal), as digits and a scale.
  std::array<char, 64> text{};
  // Fixed notation rules out an exponent, so for a positive finite period the loop below meets
  // nothing but digits and a point.
  const auto end = std::to_chars(text.data(), text.data() + text.size(), frame_period, std::chars_format::fixed).ptr;
  // -1 means no point has been seen; after it, this counts the digits of the fraction.
  int fraction = -1;
  for (const char* p = text.data(); p != end; ++p) {
    if (*p == '.') {
      fraction = 0;
      continue;
    }
    digits_ = digits_ * 10 + static_cast<std::uint64_t>(*p - '0');
    if (fraction >= 0) ++fraction;
  }
  // A period of 5 ms gives digits 5 and 3 decimals; 2.5 ms gives digits 25 and 4 decimals. Frame i
  // is then at digits_ * i, with the point that many places from the right.
  decimals_ = std::max(fraction, 0) + 3;  // ms to s
}

std::string FrameTimes::Format(std::uint64_t index) const {
  // The digits of digits_ * index, in 64 bits where the product fits (every row of a file: the
  // 128-bit division is the slow part of a row).
  std::string digits;
  std::uint64_t product = 0;
  // The builtin returns true on overflow; the product is then worked out again in 128 bits.
  if (!__builtin_mul_overflow(digits_, index, &product)) {
    std::array<char, 24> text{};
    digits.assign(text.data(), std::to_chars(text.data(), text.data() + text.size(), product).ptr);
  } else {
    digits = WideToString(static_cast<Wide>(digits_) * index);
  }
  const auto decimals = static_cast<std::size_t>(decimals_);
  // Pads so that at least one digit stands before the point. At 5 ms, frame 3 gives "15", padded
  // to "0015" and printed as 0.015.
  if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  // The whole seconds, then the fraction without its trailing zeros.
  std::size_t end = digits.size();
  while (end > digits.size() - decimals && digits[end - 1] == '0') --end;
  // If a digit of the fraction is left, the point goes in and the end moves by one. Otherwise
  // whole seconds remain: frame 200 at 5 ms gives "1000", printed as 1.
  if (end > digits.size() - decimals) {
    digits.insert(digits.size() - decimals, 1, '.');
    ++end;
  }
  digits.resize(end);
  return digits;
}

// Rounds to the nearest frame, which absorbs the error of a time stored as a double: 0.015 s at 5
// ms gives 3 even if the quotient falls just short. A time between frames would be moved to the
// nearer one.
std::uint64_t FrameTimes::IndexOf(double seconds) const {
  return static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds) * 1000.0 / frame_period_));
}

// Names must match exactly, case included; anything else is a usage error that lists the choices.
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

// Without a precision, to_chars writes the shortest decimal that reads back as the same double, so
// 5.0 prints as 5. It ignores the locale, so a decimal comma cannot turn up in a csv row.
std::string FormatNumber(double value) {
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), result.ptr);
}

std::string F0Column(Units units) { return units == Units::hz ? "f0" : "f0_" + std::string(UnitsName(units)); }

// Column order here must follow the rows of DelimitedContourPieces: prefix, time, F0. JSON and
// PitchTier have no table to head.
std::string ContourTableHeader(ContourFormat format, Units units) {
  if (format == ContourFormat::json || format == ContourFormat::pitchtier) return "";
  const char sep = Separator(format);
  return std::string("file") + sep + "time" + sep + F0Column(units) + "\n";
}

std::string FormatContour(ContourFormat format, const Contour& contour, std::string_view file,
                          const ContourLayout& layout) {
  switch (format) {
    case ContourFormat::tsv:
    case ContourFormat::csv:
      return DelimitedContour(format, contour, file, layout);
    case ContourFormat::json:
      return JsonContour(contour, file, layout);
    case ContourFormat::pitchtier:
      return PitchTierContour(contour, layout);
  }
  return "";
}

void FormatContour(ContourFormat format, const Contour& contour, std::string_view file, const ContourLayout& layout,
                   const std::function<void(std::string_view)>& write) {
  if (format == ContourFormat::tsv || format == ContourFormat::csv) {
    DelimitedContourPieces(format, contour, file, layout, write);
  } else {
    // JSON and PitchTier text is built whole and passed on in a single call.
    write(FormatContour(format, contour, file, layout));
  }
}

// Takes the beginning of an output file and needs no more than its first line; without a newline,
// all of `start` is that line. Returns nothing when the line holds no record.
std::optional<std::string> RecordedOptions(std::string_view start) {
  const std::string_view line = start.substr(0, start.find('\n'));
  for (const char sep : {'\t', ','}) {
    const std::string key = std::string("# options") + sep;
    if (!line.starts_with(key)) continue;
    std::string_view value = line.substr(key.size());
    // csv quotes a value with a comma or quote in it; tsv escapes tabs and backslashes.
    if (sep == ',' && value.starts_with('"') && value.ends_with('"') && value.size() >= 2) {
      std::string out;
      // Undoes CsvField between the outer quotes: after a quote is copied, its double is skipped,
      // so a""b becomes a"b.
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        out += value[i];
        if (value[i] == '"') ++i;
      }
      return out;
    }
    // A tsv value, or a csv one without quotes, comes back as it stands in the line, escapes
    // included.
    return std::string(value);
  }
  constexpr std::string_view kJson = "{\"options\":";
  // Must equal the opening JsonContour writes, character for character.
  if (!line.starts_with(kJson)) return std::nullopt;
  // The record is a JSON string: find its closing quote, past escaped ones.
  std::size_t end = kJson.size() + 1;
  while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
  // No closing quote means the text was cut off inside the record.
  if (end >= line.size()) return std::nullopt;
  // The slice includes both quotes, so it parses as a JSON string of its own. With exceptions
  // turned off, bad text gives a discarded value, which the next test rejects.
  const auto parsed = nlohmann::json::parse(line.substr(kJson.size(), end + 1 - kJson.size()), nullptr, false);
  if (!parsed.is_string()) return std::nullopt;
  return parsed.get<std::string>();
}

// A duration passed in takes precedence over the contour's own, so a row can state the length of a
// section.
StatsRow MakeStatsRow(const Contour& contour, std::string file, std::optional<double> duration, double reference) {
  return {std::move(file), duration.value_or(contour.duration()), Describe(contour.f0, reference)};
}

// JSON rows carry their own keys and the table builds its heading itself, so neither gets a header
// here.
std::string StatsHeader(StatsFormat format) {
  if (format != StatsFormat::tsv && format != StatsFormat::csv) return "";
  std::string out;
  for (const auto column : kStatsColumns) {
    if (!out.empty()) out += format == StatsFormat::csv ? ',' : '\t';
    out += column;
  }
  return out + '\n';
}

std::string FormatStatsRow(StatsFormat format, const StatsRow& row) {
  if (format == StatsFormat::json) {
    const std::vector<std::string> fields = StatsFields(row, "null");
    std::string out = "{\"file\":" + JsonString(row.file);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The file name is column 0 and is not among the fields, hence the offset of one. The fields
      // are already JSON numbers or null and go in unquoted.
      out += ",\"" + std::string(kStatsColumns[i + 1]) + "\":" + fields[i];
    }
    return out + "}\n";
  }
  const char sep = format == StatsFormat::csv ? ',' : '\t';
  std::string out = format == StatsFormat::csv ? CsvField(row.file) : TsvField(row.file);
  for (const auto& field : StatsFields(row, "")) out += sep + field;
  return out + '\n';
}

// The heading names one reference, taken from the first row, so the rows should share it. With no
// rows the default stands in and the heading is still printed.
std::string FormatStatsTable(const std::vector<StatsRow>& rows, Units units) {
  const std::string unit =
      units == Units::hz ? "Hz"
      : units == Units::semitones
          ? "st re " + FormatNumber(rows.empty() ? kDefaultReference : rows[0].stats.reference) + " Hz"
      : units == Units::cents
          ? "cents re " + FormatNumber(rows.empty() ? kDefaultReference : rows[0].stats.reference) + " Hz"
          : "MIDI";
  using Line = std::vector<std::string>;
  std::vector<Line> lines{{"file", "duration (s)", "frames", "voiced", "mean F0 (" + unit + ")", "median", "sd", "min",
                           "max", "p5", "p95", "skewness"}};
  // A cent is a hundredth of a semitone, so whole cents show the same precision as two decimals of
  // the other units.
  const int decimals = units == Units::cents ? 0 : 2;
  for (const auto& row : rows) {
    const auto spread = SpreadIn(row.stats, units);
    const auto figure = [&](double Spread::*field) { return spread ? Fixed((*spread).*field, decimals) : "--"; };
    // The name is escaped so that a tab or newline in it cannot break the table's layout.
    lines.push_back({TsvField(row.file), Fixed(row.duration, 3), std::to_string(row.stats.frames),
                     std::to_string(row.stats.voiced), figure(&Spread::mean), figure(&Spread::median),
                     figure(&Spread::sd), figure(&Spread::min), figure(&Spread::max), figure(&Spread::p5),
                     figure(&Spread::p95), row.stats.skewness ? Fixed(*row.stats.skewness, 3) : "--"});
  }
  // The heading is one of the lines measured, so a column is at least as wide as its title.
  std::vector<std::size_t> width(lines[0].size(), 0);
  for (const auto& line : lines) {
    for (std::size_t c = 0; c < width.size(); ++c) width[c] = std::max(width[c], DisplayWidth(line[c]));
  }
  std::string out;
  for (const auto& line : lines) {
    // Names are aligned left and figures right, with two spaces between columns.
    std::string text = PadRight(line[0], width[0]);
    for (std::size_t c = 1; c < width.size(); ++c) text += "  " + PadLeft(line[c], width[c]);
    out += text + '\n';
  }
  return out;
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    const auto [c, length] = DecodeUtf8(text);
    width += static_cast<std::size_t>(CodePointWidth(c));
    text.remove_prefix(length);
  }
  return width;
}

// Invalid bytes become U+FFFD, so passing the result to Utf8 restores valid text but not a broken
// name.
std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const auto [c, length] = DecodeUtf8(text);
    out += c;
    text.remove_prefix(length);
  }
  return out;
}

// Each branch writes a lead byte holding the length and the top bits, then 6 bits per following
// byte: U+20AC becomes E2 82 AC.
std::string Utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t c : text) {
    const auto byte = [&](char32_t v) { out += static_cast<char>(v); };
    if (c < 0x80) {
      byte(c);
    } else if (c < 0x800) {
      byte(0xc0 | c >> 6);
      byte(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      byte(0xe0 | c >> 12);
      byte(0x80 | (c >> 6 & 0x3f));
      byte(0x80 | (c & 0x3f));
    } else {
      byte(0xf0 | c >> 18);
      byte(0x80 | (c >> 12 & 0x3f));
      byte(0x80 | (c >> 6 & 0x3f));
      byte(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// The backslash is escaped too, so a real tab (\t) stays distinct from a backslash followed by t
// (\\t). No raw tab or line break is left, so a field cannot split its row.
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

// Quotes are added only when a comma, quote or line break calls for them, and inner quotes are
// doubled: a"b becomes "a""b". Line breaks stay as they are inside the quotes.
std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// The result includes its surrounding quotes. Non-ASCII text is left unescaped, and the replace
// handler keeps dump from throwing on bad bytes.
std::string JsonString(std::string_view text) {
  // File names need not be UTF-8; invalid bytes become U+FFFD rather than invalid JSON.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Korvel::Cli
