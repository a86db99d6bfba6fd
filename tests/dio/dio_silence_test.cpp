// Exactly constant stretches of the signal (digital silence, DC): which band samples are quiet, and
// what DIO reports there.
#include "dio/dio_silence.h"

#include <gtest/gtest.h>
#include <korvel/dio.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dio/dio_blocked.h"
#include "dio/dio_internal.h"

namespace Korvel::dio_internal {
namespace {

constexpr double kPi = 3.141592653589793;

// Whether band sample i is quiet, straight from the definition: every sample of its support in
// the periodic prepared signal has the same value.
bool QuietByDefinition(const PeriodicSignal& y, long long i, int before, int after) {
  const auto value = [&y](long long k) {
    k %= y.period;
    if (k < 0) k += y.period;
    if (k < y.source_length) return y.source[k] - y.mean;
    return k < y.y_length ? 0.0 - y.mean : 0.0;
  };
  const double first = value(i - before);
  for (long long k = i - before; k <= i + after; ++k) {
    if (value(k) != first) return false;
  }
  return true;
}

bool InRanges(const std::vector<SampleRange>& ranges, long long i) {
  for (const SampleRange& r : ranges) {
    if (r.first <= i && i <= r.last) return true;
  }
  return false;
}

// Short signals of runs of 0, 1 and 2 with every kind of join: runs at either end, the constant
// tail and padding (which join the signal's last run only when its prepared value is the same),
// and the wrap of the period (which joins the padding to a first run of prepared value 0).
TEST(DioSilence, QuietBandSamplesAreThoseWhoseWholeSupportIsConstant) {
  std::uint32_t state = 12345u;
  const auto next = [&state](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 16) % n;
  };
  int quiet_seen = 0, cases = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<double> source;
    const int runs = 1 + static_cast<int>(next(6));
    for (int r = 0; r < runs; ++r) source.insert(source.end(), 1 + next(14), static_cast<double>(next(3)));
    const int source_length = static_cast<int>(source.size());
    const int y_length = source_length + static_cast<int>(next(3));
    const int period = y_length + static_cast<int>(next(12));
    // The mean as DIO forms it, or 0, for which the padding joins a signal that ends in zeros.
    double mean = 0.0;
    if (next(2) == 0) {
      for (const double v : source) mean += v;
      mean /= y_length;
    }
    const int before = static_cast<int>(next(5)), after = 1 + static_cast<int>(next(5));
    const int shortest = before + after + 1;

    ConstantRunFinder finder(shortest);
    SurveySignal(source.data(), source_length, &finder);
    const PeriodicSignal y{source.data(), source_length, y_length, mean, period};
    const std::vector<SampleRange> quiet =
        QuietBandSamples(ConstantStretches(y, finder, shortest), before, after, y_length);
    for (long long i = 0; i < y_length; ++i) {
      const bool expected = QuietByDefinition(y, i, before, after);
      ASSERT_EQ(InRanges(quiet, i), expected) << "trial " << trial << " sample " << i;
      quiet_seen += expected;
    }
    for (std::size_t k = 1; k < quiet.size(); ++k) ASSERT_GT(quiet[k].first, quiet[k - 1].last) << trial;
    ++cases;
  }
  EXPECT_GT(quiet_seen, cases);
}

TEST(DioSilence, WriterZeroesOnlyQuietSamplesAcrossCalls) {
  const std::vector<SampleRange> quiet = {{3, 5}, {9, 20}, {30, 30}};
  QuietSampleWriter writer(&quiet);
  std::vector<double> band(40, 1.0);
  for (int first = 0; first < 40; first += 7) writer.Apply(first, std::min(7, 40 - first), band.data() + first);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(band[i], InRanges(quiet, i) ? 0.0 : 1.0) << i;
}

// One second of a voice, a pause, a second of voice, a longer pause, half a second of voice. The
// pauses hold `pause_value` exactly (0 for digital silence, else a DC level the voice sits on).
std::vector<double> VoiceWithPauses(int fs, double pause_value) {
  const double parts[] = {1.0, 1.2, 1.0, 2.5, 0.5};
  std::vector<double> x;
  double phase = 0.0;
  std::uint32_t state = 99u;
  for (int p = 0; p < 5; ++p) {
    const int n = static_cast<int>(parts[p] * fs);
    for (int i = 0; i < n; ++i) {
      if (p % 2 == 1) {
        x.push_back(pause_value);
        continue;
      }
      state = state * 1664525u + 1013904223u;
      const double t = static_cast<double>(i) / fs;
      phase += 2.0 * kPi * (120.0 + 30.0 * std::sin(2.0 * kPi * 1.3 * t)) / fs;
      double v = 0.0;
      for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
      const double fade = std::min(1.0, std::min(t, parts[p] - t) / 0.02);
      x.push_back(pause_value + fade * (0.3 * v + 0.001 * (state / 4294967296.0 - 0.5)));
    }
  }
  return x;
}

// Without the quiet samples, the pauses' band signals are either rounding noise or, where a whole
// block is constant, free of events, and the interval series then run across the pause as a
// slowly falling F0: frames deep inside the pauses came out voiced at 100 to 660 Hz.
TEST(DioSilence, DigitalSilenceAndDcStretchesAreUnvoicedInside) {
  struct Case {
    int fs;
    double pause_value;
    int speed;
  };
  const Case cases[] = {{8000, 0.0, 1},  {16000, 0.0, 1}, {16000, 0.02, 1}, {44100, -0.05, 1},
                        {48000, 0.0, 1}, {48000, 0.0, 3}, {16000, 0.0, 2}};
  for (const Case& c : cases) {
    const std::vector<double> x = VoiceWithPauses(c.fs, c.pause_value);
    DioOption option{};
    InitializeDioOption(&option);
    option.speed = c.speed;
    const int frames = GetSamplesForDIO(c.fs, static_cast<int>(x.size()), option.frame_period);
    std::vector<double> times(frames), f0(frames);
    Dio(x.data(), static_cast<int>(x.size()), c.fs, &option, times.data(), f0.data());
    int voiced_in_voice = 0, voice_frames = 0;
    for (int j = 0; j < frames; ++j) {
      const double t = times[j];
      const bool deep_in_pause = (t > 1.1 && t < 2.1) || (t > 3.3 && t < 5.6);
      if (deep_in_pause) {
        EXPECT_EQ(f0[j], 0.0) << c.fs << " Hz, pause " << c.pause_value << ", speed " << c.speed << ", frame at " << t;
      }
      if ((t > 0.2 && t < 0.8) || (t > 2.4 && t < 3.0)) {
        ++voice_frames;
        voiced_in_voice += f0[j] > 0.0;
      }
    }
    EXPECT_GT(voiced_in_voice, 0.9 * voice_frames) << c.fs;
  }
}

}  // namespace
}  // namespace Korvel::dio_internal
