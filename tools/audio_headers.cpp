/*
 * Works out sampling rates, channel counts and lengths from the first bytes of an audio file or
 * from libsndfile's header log. The work is split by source: some entry points decode binary
 * header fields, some pick labelled numbers out of the log, and one walks Ogg pages through a
 * caller's read callback. The byte readers check no bounds, so each caller tests the size before
 * it reads. Nothing is kept between calls, and an empty result means that no usable field or
 * shortfall was found.
 */
#include "audio_headers.h"

#include <charconv>
#include <cmath>
#include <string>

namespace Korvel::Cli {
namespace {

// Goes from the last byte down, so the byte at `at` ends up lowest: 44 AC gives 0xAC44 = 44100.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the bits
// already gathered.
std::uint64_t Little(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint64_t Big(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The chunks after a 12-byte RIFF or FORM preamble, until `id` is found; its body's offset.
std::optional<std::size_t> FindChunk(std::string_view head, std::string_view id, bool big_endian) {
  std::size_t at = 12;
  while (at + 8 <= head.size()) {
    const std::uint64_t size = big_endian ? Big(head, at + 4, 4) : Little(head, at + 4, 4);
    // Only the chunk's 8-byte preamble is known to be inside `head` here; callers must check that
    // the body fields they read are there too.
    if (head.substr(at, 4) == id) return at + 8;
    // Chunk bodies are padded to an even length that the size field leaves out: a size of 5 moves
    // on by 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

std::optional<HeaderFields> Wav(std::string_view head) {
  const bool big = head.starts_with("RIFX");
  const auto fmt = FindChunk(head, "fmt ", big);
  // The channel count at +2 and the rate at +4 end 8 bytes into the body, so a chunk cut after
  // them still serves.
  if (!fmt || *fmt + 8 > head.size()) return std::nullopt;
  const auto read = [&](std::size_t at, int n) { return big ? Big(head, at, n) : Little(head, at, n); };
  return HeaderFields{read(*fmt + 4, 4), read(*fmt + 2, 2)};
}

std::optional<HeaderFields> Au(std::string_view head) {
  if (head.size() < 24) return std::nullopt;
  const bool big = head.starts_with(".snd");
  const auto read = [&](std::size_t at) { return big ? Big(head, at, 4) : Little(head, at, 4); };
  return HeaderFields{read(16), read(20)};
}

// AIFF keeps its rate as an 80-bit extended float: sign and 15-bit exponent, 64-bit mantissa.
std::optional<HeaderFields> Aiff(std::string_view head) {
  const auto comm = FindChunk(head, "COMM", true);
  if (!comm || *comm + 18 > head.size()) return std::nullopt;
  const std::uint64_t exponent = Big(head, *comm + 8, 2);
  const std::uint64_t mantissa = Big(head, *comm + 10, 8);
  const bool negative = (exponent & 0x8000) != 0;
  // The exponent is biased by 16383 and the mantissa has 63 fraction bits. For 44100 Hz the
  // exponent is 0x400E (16398) and the mantissa 0xAC44 << 48, so the scale is 16398 - 16383 - 63 =
  // -48, which gives 44100 back.
  const double rate = std::ldexp(static_cast<double>(mantissa), static_cast<int>(exponent & 0x7fff) - 16383 - 63);
  // Converting a double that does not fit 64 bits is undefined, so negative, huge and infinite
  // rates become 0. The negated comparison would catch a NaN as well.
  const double kept = negative || !(rate < 1e19) ? 0.0 : std::floor(rate);
  return HeaderFields{static_cast<std::uint64_t>(kept), Big(head, *comm, 2)};
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Takes the digits after any leading spaces and ignores what follows them, so " 32000 (should be
// 19956)" gives 32000. A minus sign, a missing number or one past 64 bits gives none.
std::optional<std::uint64_t> Number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// "label : value" lines of the log, with the rest of the line after the value.
struct LogLine {
  std::string_view label;
  std::string_view value;
};

template <class Visit>
void ForEachLine(std::string_view log, Visit visit) {
  while (!log.empty()) {
    const auto end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    // A last line without a newline empties the view, which ends the loop.
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view label = line.substr(0, colon);
    while (!label.empty() && label.front() == ' ') label.remove_prefix(1);
    while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
    visit(LogLine{label, line.substr(colon + 1)});
  }
}

// The magic numbers of IRCAM headers (of the VAX, Sun, MIPS and NeXT variants), in either byte order.
bool IsIrcam(std::string_view head) {
  if (head.size() < 4) return false;
  const std::uint64_t magic = Big(head, 0, 4);
  const std::uint64_t swapped = Little(head, 0, 4);
  // The low byte must be zero: 0x64a30200 passes, 0x64a30201 does not.
  return (magic >= 0x64a30100 && magic <= 0x64a30400 && (magic & 0xff) == 0) ||
         (swapped >= 0x64a30100 && swapped <= 0x64a30400 && (swapped & 0xff) == 0);
}

}  // namespace

std::optional<HeaderFields> ReadHeaderFields(std::string_view head) {
  // substr(8, 4) throws when fewer than 8 bytes are there, and the form type needs all 12.
  if (head.size() < 12) return std::nullopt;
  if ((head.starts_with("RIFF") || head.starts_with("RIFX") || head.starts_with("RF64")) &&
      head.substr(8, 4) == "WAVE") {
    return Wav(head);
  }
  if (head.starts_with(".snd") || head.starts_with("dns.")) return Au(head);
  if (head.starts_with("FORM") && (head.substr(8, 4) == "AIFF" || head.substr(8, 4) == "AIFC")) return Aiff(head);
  return std::nullopt;
}

std::optional<LengthClaim> TruncationInLog(std::string_view log) {
  // libsndfile logs "data : 32000 (should be 19956)" where a length exceeds the file.
  std::optional<LengthClaim> data;
  std::optional<LengthClaim> container;
  // The first shortfall of each sort is kept. The data chunk's is preferred at the end, whichever
  // the log gives first, because it counts audio bytes alone.
  ForEachLine(log, [&](const LogLine& line) {
    const auto should = line.value.find("(should be ");
    if (should == std::string_view::npos) return;
    const auto claimed = Number(line.value.substr(0, should));
    // A negative length (AU: "should be -14") is a file that ends inside its header: no data.
    const std::string_view rest = line.value.substr(should + 11);
    const auto present = rest.starts_with('-') ? std::optional<std::uint64_t>(0) : Number(rest);
    // A claim no larger than what is present is no shortfall, and one from the marker up stands
    // for an unknown length.
    if (!claimed || !present || *claimed <= *present || *claimed >= kUnknownLengthMarker) return;
    const bool is_data = line.label == "data" || line.label == "Data Size" || line.label == "SSND";
    if (is_data && !data) data = LengthClaim{LengthClaim::Kind::data_bytes, *claimed, *present};
    if (!is_data && !container) container = LengthClaim{LengthClaim::Kind::file_bytes, *claimed, *present};
  });
  return data ? data : container;
}

std::optional<LengthClaim> UnusableDataLength(std::string_view log) {
  if (!Contains(log, "\n.snd") && !Contains(log, "\ndns.")) return std::nullopt;
  std::optional<std::uint64_t> length, offset;
  std::optional<std::int64_t> size;
  ForEachLine(log, [&](const LogLine& line) {
    if (line.label == "Length") length = Number(line.value);
    if (line.label == "Data Offset") offset = Number(line.value);
    if (line.label == "Data Size") {
      std::string_view v = line.value;
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      // Parsed as signed, since Number refuses the minus sign that this check depends on.
      std::int64_t parsed = 0;
      if (std::from_chars(v.data(), v.data() + v.size(), parsed).ec == std::errc{}) size = parsed;
    }
  });
  // libsndfile logs the 32-bit size as a signed number: -1 is the "unknown" marker it handles.
  if (!length || !offset || !size || *size >= -1 || *length <= *offset) return std::nullopt;
  // The cast undoes the signed logging: -294967296 becomes 4000000000. The test above keeps the
  // subtraction from wrapping below zero.
  return LengthClaim{LengthClaim::Kind::data_bytes, static_cast<std::uint32_t>(*size), *length - *offset};
}

std::optional<LengthClaim> HeaderCut(std::string_view head, std::uint64_t file_bytes) {
  std::optional<std::uint64_t> header;
  if (head.size() >= 8 && (head.starts_with(".snd") || head.starts_with("dns."))) {
    header = head.starts_with(".snd") ? Big(head, 4, 4) : Little(head, 4, 4);
  } else if (IsIrcam(head)) {
    header = 1024;
  } else if (head.starts_with("NIST_1A\n") && head.size() > 8) {
    // The length is the line after the magic: "NIST_1A\n   1024\n" gives 1024. Without a second
    // newline the rest of `head` is parsed.
    header = Number(head.substr(8, head.find('\n', 8) - 8));
  }
  // A header exactly as long as the file is complete, merely without audio after it.
  if (!header || *header <= file_bytes) return std::nullopt;
  return LengthClaim{LengthClaim::Kind::header_bytes, *header, file_bytes};
}

std::optional<std::uint64_t> NistSampleCount(std::string_view head) {
  if (!head.starts_with("NIST_1A\n")) return std::nullopt;
  const auto end = head.find("end_head");
  // Stops at the end marker so that audio bytes after it are not searched for fields; without a
  // marker all of `head` is.
  std::string_view fields = head.substr(0, end);
  std::optional<std::uint64_t> count;
  while (!fields.empty()) {
    const auto eol = fields.find('\n');
    const std::string_view line = fields.substr(0, eol);
    fields.remove_prefix(eol == std::string_view::npos ? fields.size() : eol + 1);
    if (line.starts_with("sample_count -i ")) count = Number(line.substr(16));
  }
  return count;
}

// Hops from page to page using only headers and segment tables, never reading the audio. A page at
// 4000 with segments of 255 and 100 bytes ends at 4000 + 27 + 2 + 355 = 4384; in a file of 4200
// bytes that is the claim returned.
std::optional<LengthClaim> OggPageCut(ReadAt read, const void* source, std::uint64_t file_bytes) {
  constexpr std::size_t kPageHeader = 27;  // "OggS" to the segment count
  std::uint64_t at = 0;
  if (read(source, 0, 4) != "OggS") return std::nullopt;
  while (at < file_bytes) {
    const std::string header = read(source, at, kPageHeader);
    // With fewer than 4 bytes left the signature cannot be judged, so the remnant counts as a page
    // that was cut.
    if (header.size() >= 4 && !header.starts_with("OggS")) return std::nullopt;
    std::uint64_t end = at + kPageHeader;
    bool whole_header = header.size() == kPageHeader;
    if (whole_header) {
      const auto segments = static_cast<unsigned char>(header[26]);
      const std::string table = read(source, at + kPageHeader, segments);
      // With a cut table, `end` adds up only the segment sizes that were read, so it is a lower
      // bound and the claim is marked `at_least`.
      whole_header = table.size() == segments;
      end += segments;
      for (const char lacing : table) end += static_cast<unsigned char>(lacing);
    }
    if (end > file_bytes) return LengthClaim{LengthClaim::Kind::ogg_page, end, file_bytes, !whole_header};
    // Each page moves on by at least 27 bytes, so the walk ends even when pages are empty.
    at = end;
  }
  return std::nullopt;
}

}  // namespace Korvel::Cli
