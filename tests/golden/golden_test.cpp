// Golden contours: the F0 of deterministic speech-like signals, recorded once from the whole-signal
// implementation. Every frame must keep its voicing and its value to 1e-9 relative.
// Set KORVEL_GOLDEN_RECORD=1 to write the files anew (only ever from a trusted version), or
// KORVEL_GOLDEN_OUTPUT=DIR to also write this build's contours into DIR, where two builds' files can
// be compared byte for byte (scripts/check does, for the build with KORVEL_SIMD=off).
#include <gtest/gtest.h>
#include <korvel/analysis.h>
#include <korvel/f0_contour.h>
#include <korvel/f0_stream.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace Korvel {
namespace {

// xorshift32: the signal must not depend on the standard library's distributions.
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : state_(seed ? seed : 1u) {}
  double Uniform() {  // [0, 1)
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ / 4294967296.0;
  }

 private:
  std::uint32_t state_;
};

// Voiced syllables (wandering, falling F0 with vibrato and a tilted harmonic spectrum), noise bursts
// and pauses, over a noise floor about 60 dB down, so that no stretch is digital silence.
std::vector<float> SpeechLike(int fs, double seconds, std::uint32_t seed) {
  constexpr double kPi = 3.141592653589793;
  Noise noise(seed);
  const auto length = static_cast<std::size_t>(seconds * fs);
  std::vector<double> x(length, 0.0);
  std::size_t n = 0;
  double phase = 0.0;
  while (n < length) {
    const auto voiced = static_cast<std::size_t>((0.15 + 0.25 * noise.Uniform()) * fs);
    const double start_f0 = 90.0 + 180.0 * noise.Uniform();
    const double fall = 0.25 * noise.Uniform();
    for (std::size_t i = 0; i < voiced && n < length; ++i, ++n) {
      const double u = static_cast<double>(i) / static_cast<double>(voiced);
      const double f0 = start_f0 * (1.0 - fall * u) * (1.0 + 0.03 * std::sin(2.0 * kPi * 5.5 * n / fs));
      double v = 0.0;
      for (int h = 1; h * f0 < 0.45 * fs && h <= 40; ++h) v += std::sin(h * phase) / (h * std::sqrt(h));
      x[n] = 0.3 * std::sin(kPi * u) * v;
      phase += 2.0 * kPi * f0 / fs;
    }
    const auto burst = static_cast<std::size_t>((0.03 + 0.08 * noise.Uniform()) * fs);
    for (std::size_t i = 0; i < burst && n < length; ++i, ++n) x[n] = 0.08 * (noise.Uniform() - 0.5);
    n += static_cast<std::size_t>(0.08 * noise.Uniform() * fs);
  }
  std::vector<float> samples(length);
  for (std::size_t i = 0; i < length; ++i) samples[i] = static_cast<float>(x[i] + 0.002 * (noise.Uniform() - 0.5));
  return samples;
}

struct GoldenCase {
  const char* name;
  int fs;
  double seconds;
  bool refine;  // Analysis::F0 (refined) or the raw Dio contour of F0Contour with the options below
  double frame_period = 5.0;
  double f0_floor = 71.0;
  double f0_ceil = 800.0;
  double channels_in_octave = 2.0;
  int speed = 1;
};

const GoldenCase kCases[] = {
    {"f0_16k_1s", 16000, 1.0, true},
    {"f0_16k_10s", 16000, 10.0, true},
    {"f0_16k_60s", 16000, 60.0, true},
    {"f0_8k_10s", 8000, 10.0, true},
    {"f0_22k_10s", 22050, 10.0, true},
    {"f0_44k_5s", 44100, 5.0, true},
    {"f0_48k_1s", 48000, 1.0, true},
    {"f0_48k_10s", 48000, 10.0, true},
    {"dio_16k_10s", 16000, 10.0, false},
    {"dio_48k_10s", 48000, 10.0, false},
    {"dio_16k_speed2", 16000, 10.0, false, 5.0, 71.0, 800.0, 2.0, 2},
    {"dio_48k_speed4", 48000, 10.0, false, 5.0, 71.0, 800.0, 2.0, 4},
    {"dio_16k_options", 16000, 10.0, false, 1.0, 50.0, 500.0, 3.0, 1},
    {"dio_44k_speed11", 44100, 10.0, false, 10.0, 80.0, 600.0, 2.0, 11},
};

// The gtest names of the cases: their own names, not a dump of the record's bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> Contour(const GoldenCase& c) {
  const std::vector<float> samples = SpeechLike(c.fs, c.seconds, static_cast<std::uint32_t>(c.fs + c.seconds * 7));
  if (c.refine) return Analysis(samples, c.fs).F0();
  F0Settings settings;
  settings.dio.frame_period = c.frame_period;
  settings.dio.f0_floor = c.f0_floor;
  settings.dio.f0_ceil = c.f0_ceil;
  settings.dio.channels_in_octave = c.channels_in_octave;
  settings.dio.speed = c.speed;
  settings.refine = false;
  return F0Contour(SignalFromSamples(samples), c.fs, settings).f0;
}

std::string GoldenPath(const GoldenCase& c) { return std::string(KORVEL_GOLDEN_DIR) + "/" + c.name + ".f64"; }

void WriteContour(const std::string& path, const std::vector<double>& contour) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(contour.data()), static_cast<std::streamsize>(contour.size() * 8));
  ASSERT_TRUE(out) << "cannot write " << path;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, EveryFrameKeepsItsVoicingAndValue) {
  const GoldenCase& c = GetParam();
  const std::vector<double> contour = Contour(c);
  if (const char* dir = std::getenv("KORVEL_GOLDEN_OUTPUT"))
    WriteContour(std::string(dir) + "/" + c.name + ".f64", contour);
  if (std::getenv("KORVEL_GOLDEN_RECORD") != nullptr) {
    WriteContour(GoldenPath(c), contour);
    GTEST_SKIP() << "recorded " << GoldenPath(c);
  }
  std::ifstream in(GoldenPath(c), std::ios::binary);
  ASSERT_TRUE(in) << "missing " << GoldenPath(c);
  std::vector<double> golden(contour.size() + 1);
  in.read(reinterpret_cast<char*>(golden.data()), static_cast<std::streamsize>(golden.size() * 8));
  ASSERT_EQ(static_cast<std::size_t>(in.gcount()), contour.size() * 8) << "frame count changed";
  golden.pop_back();

  int voiced = 0, differing = 0;
  for (std::size_t i = 0; i < contour.size(); ++i) {
    voiced += golden[i] > 0.0;
    if ((golden[i] > 0.0) != (contour[i] > 0.0) || std::fabs(contour[i] - golden[i]) > 1e-9 * std::fabs(golden[i])) {
      if (++differing <= 10) ADD_FAILURE() << c.name << " frame " << i << ": " << contour[i] << " vs " << golden[i];
    }
  }
  EXPECT_EQ(differing, 0) << c.name;
  EXPECT_GT(voiced, static_cast<int>(contour.size()) / 5) << c.name << ": the signal should be largely voiced";
}

// The stream over the same samples, read in pieces and handed out in chunks of frames, gives the
// bits of the whole-signal contour.
TEST_P(Golden, TheStreamGivesTheSameBits) {
  const GoldenCase& c = GetParam();
  const std::vector<double> contour = Contour(c);
  const std::vector<double> x =
      SignalFromSamples(SpeechLike(c.fs, c.seconds, static_cast<std::uint32_t>(c.fs + c.seconds * 7)));
  F0Settings settings;
  settings.dio.frame_period = c.frame_period;
  settings.dio.f0_floor = c.f0_floor;
  settings.dio.f0_ceil = c.f0_ceil;
  settings.dio.channels_in_octave = c.channels_in_octave;
  settings.dio.speed = c.speed;
  settings.refine = c.refine;
  SpanSource source(x);
  F0Stream stream(source, c.fs, settings);
  std::vector<double> streamed, t(333), f(333);
  while (const std::size_t n = stream.Read(t, f)) streamed.insert(streamed.end(), f.begin(), f.begin() + n);
  ASSERT_EQ(streamed.size(), contour.size());
  for (std::size_t i = 0; i < contour.size(); ++i) ASSERT_EQ(streamed[i], contour[i]) << c.name << " frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Signals, Golden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Korvel
