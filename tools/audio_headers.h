// What audio file headers say about themselves, where libsndfile does not tell: the sampling rate
// and channel count of a header it refuses, and the data length a header gives against what the
// file holds (from libsndfile's log of the header it read).
#ifndef KORVEL_TOOLS_AUDIO_HEADERS_H
#define KORVEL_TOOLS_AUDIO_HEADERS_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace Korvel::Cli {

struct HeaderFields {
  std::uint64_t rate = 0;  // Hz, as the header gives it (not clamped to any type's range)
  std::uint64_t channels = 0;
};

// The rate and channel count of a WAV (RIFF, RIFX, RF64), AU or AIFF/AIFC header starting at
// `head`; none for other formats or a header cut before its format chunk.
std::optional<HeaderFields> ReadHeaderFields(std::string_view head);

// A length the header gives and what the file holds, in the header's own unit.
struct LengthClaim {
  enum class Kind {
    data_bytes,
    file_bytes,
    samples,
    header_bytes,  // the header's own length: the file ends inside it
    ogg_page,      // where the last Ogg page ends: the file ends inside it
  };
  Kind kind = Kind::data_bytes;
  std::uint64_t claimed = 0;
  std::uint64_t present = 0;
  bool at_least = false;  // the header is cut before it gives all of the length: `claimed` or more
};

// Lengths from 2^31 - 4096 up are what streaming writers put in a header whose length they cannot
// know (sox and espeak-ng write 2^31 - 4096, others 2^32 - 1): they mean "to the end of the file".
inline constexpr std::uint64_t kUnknownLengthMarker = 0x7ffff000;

// From libsndfile's header log: the data chunk (or, where the format logs none, the container)
// whose header length exceeds what the file holds, leaving out the unknown-length markers.
std::optional<LengthClaim> TruncationInLog(std::string_view log);

// From libsndfile's header log of an AU file: a data size libsndfile cannot use (one past the
// 2^31 range, other than the all-ones "unknown" marker), with which it reads no samples although
// the file holds `present` bytes after its header.
std::optional<LengthClaim> UnusableDataLength(std::string_view log);

// A header the file ends inside: an AU header shorter than its data offset, an IRCAM header
// (1024 bytes) or a NIST SPHERE header shorter than the length its first lines give. `head` holds
// the first bytes of a file of `file_bytes`.
std::optional<LengthClaim> HeaderCut(std::string_view head, std::uint64_t file_bytes);

// The `sample_count` (per channel) of a NIST SPHERE header; none for other files or a header without it.
std::optional<std::uint64_t> NistSampleCount(std::string_view head);

// Reads up to `count` bytes at `offset` (fewer at the end of the file).
using ReadAt = std::string (*)(const void* source, std::uint64_t offset, std::size_t count);

// Walks the pages of an Ogg file of `file_bytes`: the last page when the file ends inside it. An
// Ogg stream's length is the position its last page gives, so a file cut inside that page has no
// length libsndfile can find. None for other files and for pages that do not parse.
std::optional<LengthClaim> OggPageCut(ReadAt read, const void* source, std::uint64_t file_bytes);

}  // namespace Korvel::Cli

#endif
