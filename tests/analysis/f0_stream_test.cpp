// F0Stream: frames handed out in chunks from a source read in pieces, bit for bit those of
// F0Contour on the whole signal, for every kind of signal and path the estimation takes.
#include <gtest/gtest.h>
#include <korvel/f0_contour.h>
#include <korvel/f0_stream.h>
#include <korvel/interruption.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/f0_stream_internal.h"
#include "support/bits.h"
#include "support/recording_source.h"
#include "support/synthetic_signals.h"

namespace Korvel {
namespace {

using testing::ReadFrames;
using CountingSource = testing::RecordingSource;

F0Track Streamed(const std::vector<double>& x, int fs, const F0Settings& settings, std::size_t chunk) {
  CountingSource source(x);
  F0Stream stream(source, fs, settings);
  const F0Track track = ReadFrames(stream, chunk);
  EXPECT_EQ(stream.frames_read(), stream.frame_count());
  EXPECT_EQ(static_cast<std::size_t>(stream.frame_count()), track.f0.size());
  return track;
}

using testing::Bits;

// Bit identity, frame by frame (NaN-free: every contour value is finite).
void ExpectSameBits(const std::vector<double>& x, int fs, const F0Settings& settings, const std::string& what,
                    std::vector<std::size_t> chunks = {1, 7, 100000}) {
  const F0Track whole = F0Contour(x, fs, settings);
  for (const std::size_t chunk : chunks) {
    const F0Track streamed = Streamed(x, fs, settings, chunk);
    ASSERT_EQ(streamed.f0.size(), whole.f0.size()) << what;
    int differing = 0;
    for (std::size_t i = 0; i < whole.f0.size(); ++i) {
      if (Bits(streamed.f0[i]) != Bits(whole.f0[i]) && ++differing <= 5) {
        ADD_FAILURE() << what << ", chunk " << chunk << ", frame " << i << ": " << streamed.f0[i] << " vs "
                      << whole.f0[i];
      }
    }
    ASSERT_EQ(differing, 0) << what << ", chunk " << chunk;
    ASSERT_EQ(streamed.temporal_positions, whole.temporal_positions) << what;
  }
}

// A voice with pauses of `pause` exactly, a noise burst and a noise floor elsewhere.
std::vector<double> VoiceWithPauses(int fs, double seconds, double pause, std::uint32_t seed) {
  std::vector<double> x = testing::HarmonicSignal(fs, seconds, [](double t) {
    const double u = std::fmod(t, 1.3);
    return u < 0.8 ? 120.0 + 60.0 * u + 10.0 * std::sin(9.0 * t) : 0.0;
  });
  std::uint32_t state = seed;
  for (std::size_t n = 0; n < x.size(); ++n) {
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(n) / fs;
    const double u = std::fmod(t, 1.3);
    if (u >= 1.0) {
      x[n] = pause;  // an exactly constant stretch of 0.3 s
    } else {
      x[n] += 1e-3 * ((state >> 8) / 16777216.0 - 0.5);
    }
  }
  return x;
}

F0Settings Settings(double frame_period, double f0_floor, double f0_ceil, double channels, int speed, double range,
                    bool refine) {
  F0Settings s;
  s.dio.frame_period = frame_period;
  s.dio.f0_floor = f0_floor;
  s.dio.f0_ceil = f0_ceil;
  s.dio.channels_in_octave = channels;
  s.dio.speed = speed;
  s.dio.allowed_range = range;
  s.refine = refine;
  return s;
}

TEST(F0Stream, SameBitsAsTheWholeSignalAcrossRatesAndSettings) {
  const F0Settings defaults;
  const F0Settings options[] = {
      defaults,
      Settings(5.0, 71.0, 800.0, 2.0, 1, 0.1, false),
      Settings(1.0, 50.0, 500.0, 3.0, 1, 0.1, true),
      Settings(2.5, 60.0, 500.0, 3.0, 2, 0.2, true),
      Settings(10.0, 80.0, 600.0, 2.0, 11, 0.1, true),
      Settings(5.0, 71.0, 800.0, 2.0, 4, 0.1, false),
      Settings(5.0, 40.0, 1100.0, 4.0, 12, 1.0, true),
  };
  for (const int fs : {8000, 16000, 22050, 44100, 48000}) {
    const std::vector<double> x = VoiceWithPauses(fs, 3.1, 0.0, static_cast<std::uint32_t>(fs));
    for (std::size_t k = 0; k < std::size(options); ++k) {
      ExpectSameBits(x, fs, options[k], "fs " + std::to_string(fs) + ", settings " + std::to_string(k), {5, 100000});
    }
  }
}

// With the candidates in a temporary file (a few frames at a time, read back where the repair's
// backward extensions reach them), the frames are the same.
TEST(F0Stream, SameBitsWithTheCandidatesInATemporaryFile) {
  const stream_internal::ScopedCandidateValuesInMemory spill(7 * 40);
  const F0Settings options[] = {F0Settings{}, Settings(1.0, 50.0, 500.0, 3.0, 2, 0.2, true)};
  for (const int fs : {16000, 44100}) {
    const std::vector<double> x = VoiceWithPauses(fs, 3.1, 0.0, static_cast<std::uint32_t>(fs + 1));
    for (std::size_t k = 0; k < std::size(options); ++k) {
      ExpectSameBits(x, fs, options[k], "fs " + std::to_string(fs) + ", settings " + std::to_string(k), {100000});
    }
  }
}

// Digital silence, DC levels, a single value throughout, and stretches at the ends, which join the
// padding of the periodic signal that the first blocks read.
TEST(F0Stream, SameBitsOnExactlyConstantStretches) {
  const int fs = 16000;
  const F0Settings speed3 = Settings(5.0, 71.0, 800.0, 2.0, 3, 0.1, true);
  for (const double pause : {0.0, 0.25, -1.0}) {
    const std::vector<double> x = VoiceWithPauses(fs, 4.0, pause, 7u);
    ExpectSameBits(x, fs, {}, "pauses at " + std::to_string(pause));
    ExpectSameBits(x, fs, speed3, "speed 3, pauses at " + std::to_string(pause));
    std::vector<double> constant(static_cast<std::size_t>(fs) * 3, pause);
    ExpectSameBits(constant, fs, {}, "constant " + std::to_string(pause));
    ExpectSameBits(constant, fs, speed3, "speed 3, constant " + std::to_string(pause));
  }
  std::vector<double> ends = VoiceWithPauses(fs, 3.0, 0.0, 9u);
  std::fill(ends.begin(), ends.begin() + fs / 2, 0.0);
  std::fill(ends.end() - fs / 3, ends.end(), 0.0);
  ExpectSameBits(ends, fs, {}, "silent ends");
  ExpectSameBits(ends, fs, speed3, "speed 3, silent ends");
  // A silence of far more frames than go out at a time, then a voice.
  std::vector<double> late(static_cast<std::size_t>(fs) * 30, 0.0);
  const std::vector<double> voice = VoiceWithPauses(fs, 2.0, 0.0, 13u);
  late.insert(late.end(), voice.begin(), voice.end());
  ExpectSameBits(late, fs, {}, "a long silence, then a voice", {4096});
  ExpectSameBits(late, fs, speed3, "speed 3, a long silence, then a voice", {4096});
}

// Lengths around the powers of two of the whole-signal transform: there the period's padding is
// shortest and the first blocks read the signal's tail, the last ones its start.
TEST(F0Stream, SameBitsWhereThePeriodicSignalWraps) {
  const int fs = 16000;
  const std::vector<double> voice = VoiceWithPauses(fs, 4.5, 0.0, 3u);
  // fft_size = the power of two above length + 1 + 4 * trunc(fs / 100.4 * 0.5 + 1) (= 320 here).
  for (const int length : {65536 - 321 - 1, 65536 - 321, 65536 - 321 + 1, 65536 - 40, 65536 + 3}) {
    const std::vector<double> x(voice.begin(), voice.begin() + length);
    ExpectSameBits(x, fs, {}, "length " + std::to_string(length), {100000});
  }
}

// Signals the whole-signal path takes: short ones, bands without a filter at the rate, non-finite
// samples; and contours too short for the repair.
TEST(F0Stream, SameBitsWhereTheWholeSignalPathIsTaken) {
  const int fs = 16000;
  const std::vector<double> voice = VoiceWithPauses(fs, 3.0, 0.0, 5u);
  for (const int length : {0, 1, 9, 10, 11, 500, 4000, 12000, 20000}) {
    const std::vector<double> x(voice.begin(), voice.begin() + length);
    ExpectSameBits(x, fs, {}, "length " + std::to_string(length));
    ExpectSameBits(x, fs, Settings(5.0, 71.0, 800.0, 2.0, 2, 0.1, true), "speed 2, length " + std::to_string(length));
  }
  ExpectSameBits(std::vector<double>(voice.begin(), voice.begin() + 2000 * 3), 2000,
                 Settings(5.0, 71.0, 2500.0, 2.0, 1, 0.1, true), "bands above the rate");
  F0Settings robust;
  robust.robust = true;
  ExpectSameBits(voice, fs, robust, "robust");
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    for (const std::size_t at : {std::size_t{0}, voice.size() / 2, voice.size() - 1}) {
      std::vector<double> x = voice;
      x[at] = bad;
      ExpectSameBits(x, fs, {}, "non-finite at " + std::to_string(at), {100000});
      ExpectSameBits(x, fs, Settings(5.0, 71.0, 800.0, 2.0, 3, 0.1, true), "speed 3, non-finite", {100000});
    }
  }
}

// The source is read in pieces of bounded size, a few times over, never whole.
TEST(F0Stream, ReadsTheSourceInBoundedPieces) {
  const int fs = 16000;
  const std::vector<double> x = VoiceWithPauses(fs, 20.0, 0.0, 11u);
  for (const int speed : {1, 2}) {
    CountingSource source(x);
    F0Stream stream(source, fs, Settings(5.0, 71.0, 800.0, 2.0, speed, 0.1, true));
    EXPECT_EQ(source.reads, 0) << "the constructor reads nothing";
    std::vector<double> t(300), f(300);
    while (stream.Read(t, f) != 0) {
    }
    EXPECT_GT(source.reads, 100) << speed;
    EXPECT_LT(source.read_samples, 6 * static_cast<std::int64_t>(x.size())) << speed;
  }
}

// The live stream: the same frames however the signal is cut, each out once the signal has passed
// its time by kLatency at most; the whole signal's voicing and F0 nearly everywhere, and exactly
// for a signal shorter than the window's context.
TEST(F0LiveStream, FramesComeOutWithinTheLatencyAndCloseToTheWholeSignal) {
  for (const int fs : {16000, 48000}) {
    const std::vector<double> x = VoiceWithPauses(fs, 6.0, 0.0, 21u);
    const F0Track whole = F0Contour(x, fs);
    std::vector<double> first;
    for (const std::size_t chunk : {1, 333, 4096}) {
      F0LiveStream live(fs);
      F0Track track;
      double latency = 0.0;
      for (std::size_t at = 0; at < x.size(); at += chunk) {
        const std::size_t n = std::min(chunk, x.size() - at);
        const std::size_t before = track.f0.size();
        const std::size_t handed = live.Push(std::span(x).subspan(at, n), track);
        EXPECT_EQ(handed, track.f0.size() - before);
        // The samples before this chunk did not finish these frames: they needed this chunk.
        for (std::size_t i = before; i < track.f0.size(); ++i)
          latency = std::max(latency, static_cast<double>(at) / fs - track.temporal_positions[i]);
      }
      live.Finish(track);
      EXPECT_LT(latency, F0LiveStream::kLatency) << fs << ", chunk " << chunk;
      ASSERT_EQ(track.temporal_positions, whole.temporal_positions) << fs;
      if (first.empty()) first = track.f0;
      EXPECT_EQ(track.f0, first) << fs << ": chunk " << chunk << " changes the contour";
      std::size_t agree = 0;
      for (std::size_t i = 0; i < whole.f0.size(); ++i) {
        agree +=
            (whole.f0[i] > 0.0) == (track.f0[i] > 0.0) && std::fabs(track.f0[i] - whole.f0[i]) <= 0.01 * whole.f0[i];
      }
      // The frames that differ lie where the estimate reaches past the window; which of those agree
      // anyway depends on the transforms' rounding (FFTW's scalar and WebAssembly code move a few:
      // 98.8 % against 99.3 % here at 48 kHz), so the bound leaves room for it. The 99 % figure on
      // recordings is measured by bench/live_stream_accuracy.cpp.
      EXPECT_GE(static_cast<double>(agree), 0.98 * static_cast<double>(whole.f0.size())) << fs;
    }
  }
  const std::vector<double> short_voice = VoiceWithPauses(16000, 0.9, 0.0, 4u);
  F0LiveStream live(16000);
  F0Track track;
  live.Push(short_voice, track);
  live.Finish(track);
  EXPECT_EQ(track.f0, F0Contour(short_voice, 16000).f0);
  EXPECT_THROW(live.Push(short_voice, track), std::logic_error);
  // 0.1 ms at 16001 Hz: a whole number of samples only every 10000 frames.
  EXPECT_THROW(F0LiveStream(16001, Settings(0.1, 71.0, 800.0, 2.0, 1, 0.1, true)), std::invalid_argument);
  EXPECT_THROW(F0LiveStream(0), std::invalid_argument);
}

// A check that asks to stop stops the filtering or the refinement; the stream can be read on
// afterwards with the frames it has not handed out, and they are the whole signal's.
TEST(F0Stream, StopsWhenAskedAndGoesOnAfterwards) {
  const int fs = 16000;
  const std::vector<double> x = VoiceWithPauses(fs, 8.0, 0.0, 17u);
  const F0Track whole = F0Contour(x, fs);
  int polls = 0;
  int stop_at = 3;
  SpanSource source(x);
  F0Stream stream(source, fs, {}, [&] { return ++polls == stop_at; });
  std::vector<double> t(whole.f0.size()), f(whole.f0.size());
  EXPECT_THROW(stream.Read(t, f), InterruptedError);
  EXPECT_EQ(stream.frames_read(), 0);
  std::vector<double> streamed;
  stop_at = polls + 1;  // now in the refinement of the first chunk
  std::vector<double> tc(300), fc(300);
  EXPECT_THROW(stream.Read(tc, fc), InterruptedError);
  while (const std::size_t n = stream.Read(tc, fc)) streamed.insert(streamed.end(), fc.begin(), fc.begin() + n);
  EXPECT_EQ(streamed, whole.f0);
}

TEST(F0Stream, RefusesWhatF0ContourRefuses) {
  const std::vector<double> x(1000, 0.0);
  SpanSource source(x);
  EXPECT_THROW(F0Stream(source, 0), std::invalid_argument);
  EXPECT_THROW(F0Stream(source, 16000, Settings(5.0, 71.0, 800.0, 2.0, 1, 1.5, true)), std::invalid_argument);
  EXPECT_THROW(F0Stream(source, 16000, Settings(-1.0, 71.0, 800.0, 2.0, 1, 0.1, true)), std::invalid_argument);
  std::vector<double> out(4);
  EXPECT_THROW(source.Read(998, out), std::out_of_range);
}

}  // namespace
}  // namespace Korvel
