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
  enum class Kind { data_bytes, file_bytes, samples };
  Kind kind = Kind::data_bytes;
  std::uint64_t claimed = 0;
  std::uint64_t present = 0;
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

}  // namespace Korvel::Cli

#endif
