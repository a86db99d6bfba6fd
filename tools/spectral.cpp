/*
 * Turns a signal and a contour into rows of spectral values and writes them as .npy or CSV. A
 * contour file is parsed by its extension into a ContourFile, checked frame by frame, and can then
 * be compared with the recording's length. RowStream wraps one of two library estimators behind a
 * single Read. EstimateRows collects the rows in memory for NpyBytes and CsvRows, while WriteRows
 * pulls them in chunks; both routes share the same header and row formatters, which keeps their
 * output alike.
 */
#include "spectral.h"

#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "errors.h"
#include "formats.h"

namespace Korvel::Cli {
namespace {

std::vector<double> AsDouble(const AudioSignal& signal) {
  return std::visit(
      [](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        std::vector<double> x(v.size());
        if constexpr (std::is_same_v<T, std::int16_t>) {
          std::transform(v.begin(), v.end(), x.begin(), [](T s) { return s / 32768.0; });
        } else {
          std::copy(v.begin(), v.end(), x.begin());
        }
        return x;
      },
      signal.samples);
}

// Lets the library choose the size for this rate. RowStream uses it for both kinds of rows, so
// envelope and aperiodicity get the same number of bins by default.
int DefaultFFTSize(int fs) {
  CheapTrickOption option{};
  InitializeCheapTrickOption(fs, &option);
  return option.fft_size;
}

[[noreturn]] void BadContour(const std::filesystem::path& path, const std::string& why) {
  throw FileError("contour " + path.string() + ": " + why);
}

// Accepts a field only if the number fills it entirely: "120.5" parses, while "120.5 Hz", " 120.5"
// and an empty field give nullopt. from_chars ignores the locale but does accept "inf" and "nan",
// which CheckContour refuses later.
std::optional<double> ParseDouble(std::string_view text) {
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) BadContour(path, std::string("cannot open: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the two-column form. Blank lines and # lines are skipped anywhere but still counted, so
// the number in an error matches the line in the file. The first line left after skipping must be
// the header.
ContourFile DelimitedContourFile(const std::filesystem::path& path, const std::string& text, char sep) {
  ContourFile contour;
  std::istringstream lines(text);
  bool header = false;
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // getline leaves the carriage return of a CRLF ending, which would otherwise make the F0 field
    // unparsable.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.starts_with('#')) continue;
    const auto cut = line.find(sep);
    const std::string_view first = std::string_view(line).substr(0, cut);
    // Everything after the first separator is the second field, so a row such as "0.005,120,1"
    // yields "120,1" and is refused as a number. A line with no separator gets an empty second
    // field and fails as well.
    const std::string_view second = cut == std::string::npos ? "" : std::string_view(line).substr(cut + 1);
    if (!header) {
      if (first != "time" || second != "f0") {
        BadContour(path, "its header is \"" + line + "\", not time" + std::string(1, sep) +
                             "f0 (a contour in Hz of one file, as korvel f0 writes it)");
      }
      header = true;
      continue;
    }
    const auto t = ParseDouble(first);
    const auto f = ParseDouble(second);
    if (!t || !f) BadContour(path, "line " + std::to_string(number) + " is not a time and an F0: " + line);
    contour.times.push_back(*t);
    contour.f0.push_back(*f);
  }
  if (!header) BadContour(path, "has no header line time" + std::string(1, sep) + "f0");
  return contour;
}

ContourFile JsonContourFile(const std::filesystem::path& path, const std::string& text) {
  // With exceptions switched off, malformed text gives a discarded value, which is not an object
  // and so gets the same message as JSON of the wrong shape. The contains tests also matter for
  // the lookups below: operator[] on a const object requires the key to exist.
  const auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object() || !object.contains("times") || !object.contains("f0")) {
    BadContour(path, "is not a contour object with times and f0, as korvel f0 --format json writes it");
  }
  // A file without units is taken to be in Hz.
  if (object.contains("units") && object["units"] != "hz") BadContour(path, "gives F0 in other units than Hz");
  ContourFile contour;
  if (object.contains("duration") && object["duration"].is_number())
    contour.duration = object["duration"].get<double>();
  // The presence of either key is enough, whatever its value.
  contour.excerpt = object.contains("start") || object.contains("end");
  for (const auto& [key, out] : {std::pair{"times", &contour.times}, std::pair{"f0", &contour.f0}}) {
    for (const auto& v : object[key]) {
      if (!v.is_number()) BadContour(path, std::string("has a ") + key + " entry that is not a number");
      out->push_back(v.get<double>());
    }
  }
  return contour;
}

// Establishes what later code relies on: equal lengths, at least one frame (RequireContourFits
// calls times.back()), and finite, non-negative values. An F0 of 0 passes, as it marks an unvoiced
// frame.
void CheckContour(const std::filesystem::path& path, const ContourFile& contour) {
  if (contour.times.size() != contour.f0.size()) BadContour(path, "has not as many times as F0 values");
  if (contour.times.empty()) BadContour(path, "has no frames");
  for (std::size_t i = 0; i < contour.f0.size(); ++i) {
    if (!std::isfinite(contour.times[i]) || contour.times[i] < 0.0) {
      BadContour(path, "frame " + std::to_string(i) + " has a time that is not a number of seconds");
    }
    if (!std::isfinite(contour.f0[i]) || contour.f0[i] < 0.0) {
      BadContour(path, "frame " + std::to_string(i) + " has an F0 that is not a frequency (0 or more Hz)");
    }
  }
}

}  // namespace

RowFormat ParseRowFormat(std::string_view name) {
  if (name == "npy") return RowFormat::npy;
  if (name == "csv") return RowFormat::csv;
  throw UsageError("--format " + std::string(name) + ": must be one of npy, csv");
}

void Validate(const SpectralSettings& settings) {
  // The range is tested before the cast, so a negative size is refused without reaching the
  // power-of-two test as a large unsigned number.
  if (settings.fft_size && (*settings.fft_size < 16 || *settings.fft_size > (1 << 20) ||
                            !std::has_single_bit(static_cast<unsigned>(*settings.fft_size)))) {
    throw UsageError("--fft-size " + std::to_string(*settings.fft_size) +
                     " is out of range: it must be a power of two from 16 to 1048576");
  }
  if (!std::isfinite(settings.q1)) throw UsageError("--q1 must be a finite number");
  // Unlike q1, the threshold may be infinite; NaN alone is refused.
  if (std::isnan(settings.threshold)) throw UsageError("--threshold must be a number");
}

std::string RowExtension(SpectralKind kind, RowFormat format) {
  return std::string(kind == SpectralKind::envelope ? ".envelope" : ".aperiodicity") +
         (format == RowFormat::npy ? ".npy" : ".csv");
}

// Creates exactly one of the two estimators, and Read picks by which pointer is set. The source,
// times and f0 are borrowed and must outlive the stream. The library's invalid_argument is turned
// into a FileError carrying its reason; other exceptions pass through unchanged.
RowStream::RowStream(SampleSource& source, int sample_rate, std::span<const double> times, std::span<const double> f0,
                     const SpectralSettings& settings)
    : sample_rate_(sample_rate), fft_size_(0), frames_(times.size()) {
  if (source.size() == 0) throw FileError("cannot analyse: the file holds no samples");
  try {
    fft_size_ = settings.fft_size.value_or(DefaultFFTSize(sample_rate));
    if (settings.kind == SpectralKind::envelope) {
      CheapTrickOption option{};
      InitializeCheapTrickOption(sample_rate, &option);
      option.q1 = settings.q1;
      option.fft_size = fft_size_;
      envelope_ = std::make_unique<EnvelopeStream>(source, sample_rate, times, f0, option);
    } else {
      D4COption option{};
      InitializeD4COption(&option);
      option.threshold = settings.threshold;
      aperiodicity_ = std::make_unique<AperiodicityStream>(source, sample_rate, times, f0, fft_size_, option);
    }
  } catch (const std::invalid_argument& e) {
    throw FileError(std::string("cannot analyse: ") + e.what());
  }
}

RowStream::~RowStream() = default;
// The moved-from stream holds neither estimator, so Read must not be called on it.
RowStream::RowStream(RowStream&&) noexcept = default;

std::size_t RowStream::Read(std::span<double> rows) {
  return envelope_ ? envelope_->Read(rows) : aperiodicity_->Read(rows);
}

SpectralRows EstimateRows(const AudioSignal& signal, const std::vector<double>& times, const std::vector<double>& f0,
                          const SpectralSettings& settings) {
  // x and source are declared before stream because each borrows from the one before it;
  // destruction then runs in the reverse order.
  const std::vector<double> x = AsDouble(signal);
  SpanSource source(x);
  RowStream stream(source, signal.sample_rate, times, f0, settings);
  SpectralRows rows;
  rows.sample_rate = signal.sample_rate;
  rows.fft_size = stream.fft_size();
  rows.bins = stream.bins();
  rows.times = times;
  // Room for all frames, so that one Read call can deliver every row.
  rows.values.assign(times.size() * rows.bins, 0.0);
  stream.Read(rows.values);
  return rows;
}

namespace {

// For 100 frames of 513 bins the dictionary text takes 63 bytes. With the 10 bytes in front and
// the newline that makes 74, so 54 spaces bring the whole to 128 and the stored length is 118.
std::string NpyHeader(std::size_t frames, std::size_t bins) {
  std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(frames) + ", " +
                       std::to_string(bins) + "), }";
  // Magic (6), version (2) and length (2) come first; the whole header ends in a newline on a
  // multiple of 64 bytes.
  const std::size_t unpadded = 10 + header.size() + 1;
  // The outer remainder keeps a header that already ends on a multiple of 64 from gaining 64
  // needless spaces.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  // The length is given explicitly because the version ends in a zero byte, at which a plain C
  // string would stop.
  std::string out("\x93NUMPY\x01\x00", 8);
  // The length is stored low byte first and counts the text, the padding and the newline, but not
  // the ten bytes before them.
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  out += header;
  return out;
}

// Appends after whatever out already holds. A little-endian host can copy the memory as it is;
// elsewhere each value is taken apart from its lowest byte up, so the file is the same on both.
void AppendNpyValues(std::string& out, std::span<const double> values) {
  const std::size_t start = out.size();
  out.resize(start + values.size() * sizeof(double));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + start, values.data(), values.size() * sizeof(double));
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto bits = std::bit_cast<std::uint64_t>(values[i]);
      for (std::size_t b = 0; b < 8; ++b) out[start + i * 8 + b] = static_cast<char>(bits >> (8 * b) & 0xff);
    }
  }
}

std::string CsvHeader(int sample_rate, int fft_size, std::size_t bins, const std::string& options) {
  std::string out;
  if (!options.empty()) out += "# options," + CsvField(options) + '\n';
  out += "time";
  // k becomes a double before the multiplication, which avoids integer division: at 16000 Hz and
  // size 1024, bin 1 is 15.625.
  for (std::size_t k = 0; k < bins; ++k) out += ',' + FormatNumber(static_cast<double>(k) * sample_rate / fft_size);
  out += '\n';
  return out;
}

// The lines of frames first, first + 1, ... (`values`: their rows of `bins` values, one after another).
void AppendCsvRows(std::string& out, std::span<const double> times, std::size_t first, std::span<const double> values,
                   std::size_t bins, const std::optional<FrameTimes>& grid) {
  for (std::size_t r = 0; r * bins < values.size(); ++r) {
    // r counts within this chunk, while times covers the whole stream, hence the offset.
    const double time = times[first + r];
    // With a grid, the time is mapped to its frame index and printed from that; without one, the
    // stored value is printed directly.
    out += grid ? grid->Format(grid->IndexOf(time)) : FormatNumber(time);
    for (std::size_t k = 0; k < bins; ++k) out += ',' + FormatNumber(values[r * bins + k]);
    out += '\n';
  }
}

std::optional<FrameTimes> GridOf(std::optional<double> frame_period) {
  return frame_period ? std::optional<FrameTimes>(*frame_period) : std::nullopt;
}

// Rows are estimated and formatted a megabyte of values at a time.
constexpr std::size_t kValuesPerChunk = std::size_t{1} << 17;

}  // namespace

std::string NpyBytes(const SpectralRows& rows) {
  std::string out = NpyHeader(rows.frames(), rows.bins);
  AppendNpyValues(out, rows.values);
  return out;
}

std::string CsvRows(const SpectralRows& rows, std::optional<double> frame_period, const std::string& options) {
  std::string out = CsvHeader(rows.sample_rate, rows.fft_size, rows.bins, options);
  AppendCsvRows(out, rows.times, 0, rows.values, rows.bins, GridOf(frame_period));
  return out;
}

void WriteRows(RowStream& stream, RowFormat format, std::span<const double> times, std::optional<double> frame_period,
               const std::string& options, const std::function<void(std::string_view)>& append) {
  const std::size_t bins = stream.bins();
  const std::optional<FrameTimes> grid = GridOf(frame_period);
  // Written before any row is read, so a stream without frames still produces a header.
  append(format == RowFormat::npy ? NpyHeader(stream.frames(), bins)
                                  : CsvHeader(stream.sample_rate(), stream.fft_size(), bins, options));
  // Whole rows only: with 513 bins a chunk holds 255 rows, or 130815 values. At the largest
  // accepted FFT size a row has 524289 values, more than a chunk, and the lower bound of 1 still
  // gives it room.
  std::vector<double> values(std::max<std::size_t>(1, kValuesPerChunk / bins) * bins);
  std::string text;
  for (std::size_t done = 0; done < stream.frames();) {
    const std::size_t rows = stream.Read(values);
    // Ends the loop if the stream runs dry early, since done would otherwise stop advancing.
    if (rows == 0) break;
    const std::span<const double> chunk(values.data(), rows * bins);
    text.clear();
    if (format == RowFormat::npy) {
      AppendNpyValues(text, chunk);
    } else {
      AppendCsvRows(text, times, done, chunk, bins, grid);
    }
    append(text);
    // Also the index of the next chunk's first frame, which AppendCsvRows needs to find its times.
    done += rows;
  }
}

// The extension alone selects the parser, and the comparison is case-sensitive, so ".CSV" is
// refused. Whichever parser ran, the result goes through CheckContour before it is returned.
ContourFile ReadContourFile(const std::filesystem::path& path) {
  const std::string text = ReadText(path);
  const std::string extension = path.extension().string();
  ContourFile contour;
  if (extension == ".json") {
    contour = JsonContourFile(path, text);
  } else if (extension == ".tsv" || extension == ".csv") {
    contour = DelimitedContourFile(path, text, extension == ".csv" ? ',' : '\t');
    const auto record = RecordedOptions(text);
    // The spaces on both sides keep a longer option name that merely begins the same way from
    // matching.
    contour.excerpt =
        record && (record->find(" --start ") != std::string::npos || record->find(" --end ") != std::string::npos);
  } else {
    BadContour(path, "is not a .tsv, .csv or .json contour file");
  }
  CheckContour(path, contour);
  // Set last because the parsers return a fresh ContourFile with an empty path; RequireContourFits
  // names it in its errors.
  contour.path = path;
  return contour;
}

void RequireContourFits(const ContourFile& contour, double duration, int sample_rate) {
  const double slack = 0.5 / sample_rate + 1e-9;  // half a sample, and the rounding of printed times
  const auto refuse = [&](const std::string& what) {
    throw FileError("is " + FormatNumber(duration) + " s long, but its contour " + contour.path.string() + " " + what +
                    "; make the contour from this file (korvel f0)");
  };
  // A recorded duration must agree in both directions, and it replaces the end-of-file test below.
  if (contour.duration && std::abs(*contour.duration - duration) > slack) {
    refuse("was made from a recording of " + FormatNumber(*contour.duration) + " s");
  }
  const double last = contour.times.back();
  if (last > duration + slack) refuse("runs to " + FormatNumber(last) + " s");
  // The spacing is taken from the first two frames. A single frame gives 0, which turns the last
  // test off.
  const double period = contour.times.size() > 1 ? contour.times[1] - contour.times[0] : 0.0;
  // For 2 s at 16000 Hz with 5 ms frames, a last frame at 1.995 s leaves a gap of 0.005 and
  // passes, while 1.990 s leaves 0.010, above 0.00503, and is refused. Excerpts may end early, so
  // they are exempt.
  if (!contour.excerpt && !contour.duration && period > 0.0 && duration - last >= period + slack) {
    refuse("ends at " + FormatNumber(last) + " s");
  }
}

std::optional<std::filesystem::path> FindContourFile(const std::filesystem::path& directory,
                                                     const std::filesystem::path& output_relative) {
  for (const char* extension : {".tsv", ".csv", ".json"}) {
    // Rebuilt for each extension from the untouched name; "a/b.wav" is tried as "a/b.tsv" first.
    std::filesystem::path candidate = directory / output_relative;
    candidate.replace_extension(extension);
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined counts as absent
    // and the search goes on.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace Korvel::Cli
