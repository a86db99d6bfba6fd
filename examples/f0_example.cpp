// Prints the F0 contour of a 16-bit mono PCM WAV file as "time<TAB>f0" lines (seconds, Hz; 0 means
// unvoiced), one per 5 ms frame.
//
//   korvel_f0_example speech.wav
#include <korvel/analysis.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ReadWave hands this out only after both a fmt and a data chunk were found, so a returned
// sample_rate lies in 1 to 1000000; samples may still be empty.
struct Wave {
  int sample_rate = 0;
  std::vector<std::int16_t> samples;
};

// Little-endian: bytes 44 AC 00 00 (hex) give 44100. Each byte is widened to unsigned before its
// shift, so a top byte of 0x80 or more does not land in the sign bit of an int. The caller must
// ensure that at + 3 is inside the file.
std::uint32_t ReadU32(const std::vector<unsigned char>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t ReadU16(const std::vector<unsigned char>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Compares exactly four bytes, so a tag must have four characters, including the trailing space in
// "fmt ".
bool HasTag(const std::vector<unsigned char>& bytes, std::size_t at, const char* tag) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 4)) == tag;
}

// A RIFF/WAVE reader for 16-bit mono PCM only. Every read is checked against the file size; a data
// chunk that claims more bytes than the file holds (as streamed writers leave it) is cut to what is
// there.
Wave ReadWave(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  // The extra parentheses around the first iterator stop this from being parsed as a function
  // declaration.
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || !HasTag(bytes, 0, "RIFF") || !HasTag(bytes, 8, "WAVE")) {
    throw std::runtime_error(path + " is not a RIFF/WAVE file");
  }
  Wave wave;
  bool have_format = false;
  std::size_t at = 12;
  // A full 8-byte chunk header must remain; this also keeps the subtraction for available from
  // wrapping below zero.
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = ReadU32(bytes, at + 4);
    const std::size_t body = at + 8;
    const std::size_t available = bytes.size() - body;
    if (HasTag(bytes, at, "fmt ")) {
      // The last field read, bits, ends at body + 16, hence the minimum size.
      if (size < 16 || size > available) throw std::runtime_error(path + ": malformed fmt chunk");
      const std::uint16_t format = ReadU16(bytes, body);
      const std::uint16_t channels = ReadU16(bytes, body + 2);
      const std::uint32_t rate = ReadU32(bytes, body + 4);
      const std::uint16_t bits = ReadU16(bytes, body + 14);
      if (format != 1 || channels != 1 || bits != 16) {
        throw std::runtime_error(path + ": only 16-bit mono PCM is supported (format " + std::to_string(format) + ", " +
                                 std::to_string(channels) + " channels, " + std::to_string(bits) + " bits)");
      }
      if (rate == 0 || rate > 1000000) throw std::runtime_error(path + ": implausible sample rate");
      wave.sample_rate = static_cast<int>(rate);
      have_format = true;
    } else if (HasTag(bytes, at, "data")) {
      if (!have_format) throw std::runtime_error(path + ": data chunk before fmt chunk");
      const std::size_t length = size < available ? size : available;
      // An odd trailing byte is dropped: a length of 5 gives 2 samples.
      wave.samples.resize(length / 2);
      for (std::size_t i = 0; i < wave.samples.size(); ++i) {
        wave.samples[i] = static_cast<std::int16_t>(ReadU16(bytes, body + 2 * i));
      }
      return wave;
    }
    // Stepping over a chunk that overruns the file would leave nothing to read, so the search ends
    // in the "no data chunk" error.
    if (size > available) break;
    // A 5-byte chunk at 12 has its body at 20, and the next header is at 26.
    at = body + size + (size & 1u);  // chunks are padded to an even size
  }
  throw std::runtime_error(path + ": no data chunk");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.wav\n", argv[0]);
    return 2;
  }
  try {
    const Wave wave = ReadWave(argv[1]);
    Korvel::Analysis analysis(std::span<const std::int16_t>(wave.samples), wave.sample_rate);
    const std::vector<double> f0 = analysis.F0();
    // Frame 200 prints as 1.000 seconds.
    for (std::size_t i = 0; i < f0.size(); ++i) std::printf("%.3f\t%.4f\n", static_cast<double>(i) * 0.005, f0[i]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
