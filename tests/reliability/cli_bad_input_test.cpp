// Bad input to the korvel tool that tests/tools leaves out: every case ends in its documented exit
// status with one message line (or, for input that is merely odd, in a normal result), never in a
// crash. The cases of a 0-byte file and of empty standard input were found by fuzzing. Running out of
// memory fails the file at hand only.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tools/tool_test_support.h"

namespace Korvel::ToolTest {
namespace {

const std::string kKorvel = KORVEL_TOOL_PATH;

TEST(ReliabilityCliBadInput, EveryCaseEndsInItsStatusWithOneLine) {
  ScratchDir dir;
  const auto path = [&](const std::string& name) { return (dir / name).string(); };
  const std::vector<double> voice = Voice(8000, 0.3, 150.0, 160.0);
  WriteAudio(dir / "voice.wav", ToInt16(voice), 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  WriteBytes(dir / "zero.wav", "");
  WriteBytes(dir / "promises_more.wav", WavHeader(8000, 1000000) + std::string(2000, '\x10'));
  std::vector<std::int16_t> three(300 * 3, 100);
  WriteAudio(dir / "three.wav", three, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3);
  std::vector<double> with_nan = voice;
  with_nan[100] = std::numeric_limits<double>::quiet_NaN();
  {
    std::vector<float> f(with_nan.begin(), with_nan.end());
    WriteAudio(dir / "nan.wav", f, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  }

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // standard input
    int status;
    std::string message;  // expected in the single line of standard error; empty: no message
  } cases[] = {
      {"0-byte file", {"f0", path("zero.wav")}, "", 1, "not a readable audio file"},
      {"empty standard input", {"f0", "-"}, "", 1, "(standard input): not a readable audio file"},
      {"garbage on standard input", {"stats", "-"}, std::string(5000, '\xff'), 1, "not a readable audio file"},
      {"header promises more data than there is",
       {"f0", path("promises_more.wav")},
       "",
       1,
       "truncated: its header gives 1000000 bytes of audio data, but the file holds 2000"},
      {"the same, read as far as it goes",
       {"f0", "--allow-truncated", "-q", path("promises_more.wav")},
       "",
       0,
       "warning: truncated"},
      {"channel that does not exist", {"f0", "--channel", "4", path("three.wav")}, "", 1, "--channel 4 does not exist"},
      {"three channels, no choice", {"f0", path("three.wav")}, "", 1, "has 3 channels"},
      {"NaN sample", {"stats", path("nan.wav")}, "", 1, "sample 100 (at 0.0125 s) is not a finite number"},
      {"frame period far too long", {"f0", "--frame-period", "1e9", path("voice.wav")}, "", 2, "--frame-period"},
      {"frame period NaN", {"f0", "--frame-period", "nan", path("voice.wav")}, "", 2, "--frame-period"},
      {"ceiling below floor", {"f0", "--f0-floor", "300", "--f0-ceil", "200", path("voice.wav")}, "", 2, "--f0-"},
      {"speed 0", {"f0", "--speed", "0", path("voice.wav")}, "", 2, "--speed"},
      {"allowed range 0", {"f0", "--allowed-range", "0", path("voice.wav")}, "", 2, "--allowed-range"},
      {"channel 0", {"f0", "--channel", "0", path("voice.wav")}, "", 2, "--channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = ToolTest::Run(kKorvel, c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The summary line that ends a run that got to its files.
    auto lines = Lines(r.err);
    if (!lines.empty() && lines.back().find(" analysed, ") != std::string::npos) lines.pop_back();
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty()) << r.err;
      EXPECT_TRUE(r.out.starts_with("time\tf0\n0\t0\n")) << r.out.substr(0, 40);
    } else {
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_TRUE(lines[0].starts_with("korvel: ")) << lines[0];
      EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
      if (c.status != 0) {
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

// Memory running out in one file fails that file with "out of memory" and the run goes on. The tool
// runs under an address-space limit that the frames of a 20-minute signal at 0.2 ms exceed (the
// signal itself is read in pieces) and those of a 6-second one do not.
// Sanitizers reserve far more address space than any such limit, so their builds skip this.
TEST(ReliabilityCliBadInput, OutOfMemoryFailsOneFileAndTheOthersGoOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit does not work under a sanitizer";
#else
  ScratchDir dir;
  std::vector<std::int16_t> big(16000 * 1200);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.07 * i));
  WriteAudio(dir / "big.wav", big, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  WriteAudio(dir / "small.wav", ToInt16(Voice(16000, 6.0, 120.0, 140.0)), 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const Result r = ToolTest::Run(
      "/bin/sh", {"-c", "ulimit -v 200000 && exec \"$0\" stats -j 1 --frame-period 0.2 --format tsv \"$1\" \"$2\"",
                  kKorvel, (dir / "big.wav").string(), (dir / "small.wav").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("korvel: " + (dir / "big.wav").string() +
                                ": out of memory\nkorvel: 1 analysed, 1 failed, 0 skipped, "))
      << r.err;
  EXPECT_NE(r.out.find("small.wav\t6\t30001\t"), std::string::npos) << r.out;
#endif
}

// A FLAC header claiming 2^31 - 2 samples in a file of one second: the reader reserves what the
// file can hold, so that under a memory limit the file is refused as truncated, not out of memory.
TEST(ReliabilityCliBadInput, AHugeClaimedLengthCostsNoMemoryBeforeTheRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit does not work under a sanitizer";
#else
  ScratchDir dir;
  WriteAudio(dir / "whole.flac", ToInt16(Voice(16000, 1.0, 120.0, 140.0)), 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  std::string flac = ReadBytes(dir / "whole.flac");
  // STREAMINFO's 36-bit total sample count takes the low 4 bits of byte 21 and bytes 22 to 25.
  constexpr std::uint64_t kClaimed = (std::uint64_t{1} << 31) - 2;
  flac[21] = static_cast<char>((static_cast<unsigned char>(flac[21]) & 0xf0) | (kClaimed >> 32));
  for (int i = 0; i < 4; ++i) flac[22 + i] = static_cast<char>(kClaimed >> (8 * (3 - i)) & 0xff);
  WriteBytes(dir / "claims.flac", flac);
  const Result r = ToolTest::Run(
      "/bin/sh", {"-c", "ulimit -v 1000000 && exec \"$0\" stats \"$1\"", kKorvel, (dir / "claims.flac").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": truncated: its header gives 2147483646 samples"), std::string::npos) << r.err;
#endif
}

}  // namespace
}  // namespace Korvel::ToolTest
