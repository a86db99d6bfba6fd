// The telephone-band check on small synthetic signals: band-limited harmonics and noise at every
// common rate are a telephone band; full-band voices, high ones included, tones and noise are not.
#include <gtest/gtest.h>
#include <korvel/band_check.h>
#include <korvel/f0_stream.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fft.h"

namespace Korvel {
namespace {

constexpr double kPi = std::numbers::pi;

struct Band {
  double low = 0.0, high = 1e9;  // Hz: the band passed, with a raised-cosine slope 50 Hz wide outside each edge
};

// The gain of the band at f.
double Gain(Band band, double f) {
  constexpr double slope = 50.0;
  const auto edge = [](double d) { return d >= slope ? 0.0 : 0.5 + 0.5 * std::cos(kPi * std::max(d, 0.0) / slope); };
  return edge(band.low - f) * edge(f - band.high);
}

// One second of a voice gliding from f0 to 1.15 f0 (amplitude 1/h) through the band; silent for the
// first 0.2 s, as a pause.
std::vector<double> Harmonics(int fs, double f0, Band band) {
  std::vector<double> x(static_cast<std::size_t>(fs), 0.0);
  double phase = 0.0;
  const std::size_t onset = static_cast<std::size_t>(fs / 5);
  for (std::size_t i = onset; i < x.size(); ++i) {
    const double f = f0 * (1.0 + 0.15 * static_cast<double>(i) / fs);
    const double ramp = std::min(1.0, static_cast<double>(i - onset) / (0.02 * fs));
    for (int h = 1; h * f < 0.95 * fs / 2.0; ++h) x[i] += ramp * 0.2 / h * Gain(band, h * f) * std::sin(h * phase);
    phase += 2.0 * kPi * f / fs;
  }
  return x;
}

// A second of white noise through the band: random phases on the bins of one inverse transform.
std::vector<double> Noise(int fs, Band band) {
  int n = 2;
  while (n < fs) n *= 2;
  InverseRealFFTOwner inverse(n);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uniform(0.0, 2.0 * kPi);
  for (int k = 0; k <= n / 2; ++k) {
    const double gain = k == 0 || k == n / 2 ? 0.0 : Gain(band, static_cast<double>(k) * fs / n) * 0.002;
    const double p = uniform(rng);
    inverse->spectrum[k][0] = gain * std::cos(p);
    inverse->spectrum[k][1] = gain * std::sin(p);
  }
  ExecuteInRecordDestroyingInput(inverse.get());
  return std::vector<double>(inverse->waveform, inverse->waveform + fs);
}

std::vector<double> Tone(int fs, double f) {
  std::vector<double> x(static_cast<std::size_t>(fs));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5 * std::sin(2.0 * kPi * f * static_cast<double>(i) / fs);
  return x;
}

constexpr Band kPhone{300.0, 3400.0};

// x with white noise 25 dB below its mean power over the voiced part (after its 0.2 s pause).
std::vector<double> WithHiss(std::vector<double> x, int fs) {
  const std::vector<double> noise = Noise(fs, {});
  double signal_power = 0.0, noise_power = 0.0;
  for (std::size_t i = static_cast<std::size_t>(fs / 5); i < x.size(); ++i) signal_power += x[i] * x[i];
  for (const double v : noise) noise_power += v * v;
  const double gain = std::sqrt(signal_power / noise_power / 316.0 * 1.25);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += gain * noise[i];
  return x;
}

struct Case {
  std::string name;
  std::vector<double> (*make)(int fs);
  bool telephone;
  bool clean = true;  // no noise: the edges are far past the thresholds
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases{
      {"male voice through the band", [](int fs) { return Harmonics(fs, 110.0, kPhone); }, true},
      {"female voice through the band", [](int fs) { return Harmonics(fs, 210.0, kPhone); }, true},
      {"noise through the band", [](int fs) { return Noise(fs, kPhone); }, true},
      // Hiss added after the channel fills both edges; the pause tells its level.
      {"male voice through the band, hiss", [](int fs) { return WithHiss(Harmonics(fs, 110.0, kPhone), fs); }, true,
       false},
      {"male voice, full band", [](int fs) { return Harmonics(fs, 110.0, {}); }, false},
      {"voice at 400 Hz, full band", [](int fs) { return Harmonics(fs, 400.0, {}); }, false},
      {"voice at 300 Hz, full band", [](int fs) { return Harmonics(fs, 300.0, {}); }, false},
      {"male voice, low-passed only",
       [](int fs) {
         return Harmonics(fs, 110.0, {0.0, 3400.0});
       },
       false},
      {"pure tone at 1 kHz", [](int fs) { return Tone(fs, 1000.0); }, false},
      {"pure tone at 440 Hz", [](int fs) { return Tone(fs, 440.0); }, false},
      {"white noise", [](int fs) { return Noise(fs, {}); }, false},
      {"male voice, full band, hiss", [](int fs) { return WithHiss(Harmonics(fs, 110.0, {}), fs); }, false, false},
  };
  return cases;
}

TEST(TelephoneBandCheck, TellsTheChannelAtEveryRate) {
  for (const int fs : {8000, 16000, 22050, 44100}) {
    for (const Case& c : Cases()) {
      const std::vector<double> x = c.make(fs);
      const TelephoneBandCheck check = CheckTelephoneBand(x, fs);
      EXPECT_EQ(check.telephone_band, c.telephone)
          << c.name << " at " << fs << " Hz: low edge " << check.low_edge_db << " dB, high edge " << check.high_edge_db
          << " dB, sides " << check.low_side_db << ", " << check.high_side_db << " dB";
      EXPECT_GT(check.windows, 0) << c.name << " at " << fs;
      if (c.telephone && c.clean) {
        // The band's edges are steep here: far past the thresholds, so the verdict is not marginal.
        EXPECT_LT(check.low_edge_db, -30.0) << c.name << " at " << fs;
        EXPECT_LT(check.high_edge_db, -30.0) << c.name << " at " << fs;
      }
    }
  }
}

TEST(TelephoneBandCheck, SampleTypesAgree) {
  const std::vector<double> x = Harmonics(16000, 110.0, kPhone);
  std::vector<float> f(x.begin(), x.end());
  std::vector<std::int16_t> s(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) s[i] = static_cast<std::int16_t>(std::lround(x[i] * 32767.0));
  const TelephoneBandCheck d = CheckTelephoneBand(x, 16000);
  const TelephoneBandCheck fl = CheckTelephoneBand(f, 16000);
  const TelephoneBandCheck sh = CheckTelephoneBand(s, 16000);
  EXPECT_TRUE(d.telephone_band && fl.telephone_band && sh.telephone_band);
  EXPECT_EQ(d.windows, sh.windows);
  EXPECT_NEAR(d.low_edge_db, fl.low_edge_db, 0.5);
  EXPECT_NEAR(d.high_edge_db, fl.high_edge_db, 0.5);
  EXPECT_NEAR(d.low_side_db, sh.low_side_db, 0.1);  // scale does not matter; rounding barely does
}

// A signal read in pieces (the tool's files) gets the verdict and levels of the same samples in memory,
// 16-bit samples on the analysis' scale included: a power-of-two scale leaves every ratio as it is.
TEST(TelephoneBandCheck, ASourceReadInPiecesGivesTheSameBits) {
  const std::vector<double> x = Harmonics(16000, 110.0, kPhone);
  std::vector<std::int16_t> s(x.size());
  std::vector<double> scaled(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    s[i] = static_cast<std::int16_t>(std::lround(x[i] * 32767.0));
    scaled[i] = s[i] * 3.0517578125e-05;
  }
  const auto same = [](const TelephoneBandCheck& a, const TelephoneBandCheck& b) {
    EXPECT_EQ(a.telephone_band, b.telephone_band);
    EXPECT_EQ(a.windows, b.windows);
    EXPECT_EQ(a.low_edge_db, b.low_edge_db);
    EXPECT_EQ(a.high_edge_db, b.high_edge_db);
    EXPECT_EQ(a.low_side_db, b.low_side_db);
    EXPECT_EQ(a.high_side_db, b.high_side_db);
  };
  Korvel::SpanSource doubles(x);
  same(CheckTelephoneBand(doubles, 16000), CheckTelephoneBand(x, 16000));
  Korvel::SpanSource shorts(scaled);
  same(CheckTelephoneBand(shorts, 16000), CheckTelephoneBand(s, 16000));
}

TEST(TelephoneBandCheck, NothingToMeasureIsNoVerdict) {
  const auto none = [](const TelephoneBandCheck& c) {
    return !c.telephone_band && std::isnan(c.low_edge_db) && std::isnan(c.high_edge_db);
  };
  EXPECT_TRUE(none(CheckTelephoneBand(std::vector<double>(300, 0.1), 8000)));     // shorter than a window
  EXPECT_TRUE(none(CheckTelephoneBand(std::vector<double>(16000, 0.0), 16000)));  // digital silence
  EXPECT_TRUE(none(CheckTelephoneBand(Harmonics(6000, 110.0, kPhone), 6000)));    // Nyquist below the band's top
  EXPECT_EQ(CheckTelephoneBand(std::vector<double>(16000, 0.0), 16000).windows, 0);
  EXPECT_THROW(CheckTelephoneBand(std::vector<double>(100, 0.0), 0), std::invalid_argument);
  // A NaN makes its windows unmeasurable, not a telephone band.
  std::vector<double> x = Harmonics(16000, 110.0, kPhone);
  x[9000] = NAN;
  EXPECT_NO_THROW(CheckTelephoneBand(x, 16000));
}

}  // namespace
}  // namespace Korvel
