// End-to-end F0 estimation on synthetic signals with a known F0 track.
#include <gtest/gtest.h>
#include <korvel/analysis.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/synthetic_signals.h"

namespace Korvel {
namespace {

using testing::F0Curve;
using testing::HarmonicSignal;

// At 22050 and 44100 Hz a 5 ms frame spans 110.25 and 220.5 samples, so many frame times fall
// between samples; at the other three rates the step is a whole number.
constexpr int kRates[] = {8000, 16000, 22050, 44100, 48000};

// Builds a new object per call, so no contour is carried over between estimates. The samples are
// narrowed to float first, as a caller's would be.
std::vector<double> Estimate(const std::vector<double>& x, int fs) {
  Analysis a(testing::ToFloat(x), fs);
  return a.F0();
}

// Assumes the default 5 ms grid: frame 200 is at 1.0 s.
double FrameTime(std::size_t i) { return static_cast<double>(i) * 0.005; }

// Every frame whose time lies in [from, to) must be voiced within `tolerance` of the track.
void ExpectTracked(const std::vector<double>& f0, const F0Curve& track, double from, double to, double tolerance,
                   const std::string& what) {
  for (std::size_t i = 0; i < f0.size(); ++i) {
    const double t = FrameTime(i);
    if (t < from || t >= to) continue;
    const double truth = track(t);
    // The tolerance is relative: 0.01 at 95 Hz allows 0.95 Hz. An unvoiced frame holds 0 and so
    // fails here too. A failed ASSERT leaves this helper, not the calling test, which goes on with
    // its next rate.
    ASSERT_NEAR(f0[i], truth, tolerance * truth) << what << ", frame " << i << " at " << t << " s";
  }
}

void ExpectUnvoiced(const std::vector<double>& f0, double from, double to, const std::string& what) {
  for (std::size_t i = 0; i < f0.size(); ++i) {
    const double t = FrameTime(i);
    if (t >= from && t < to) {
      // Compared exactly, because unvoiced frames are marked by 0.0 itself, not by a small value.
      ASSERT_EQ(f0[i], 0.0) << what << ", frame " << i << " at " << t << " s";
    }
  }
}

TEST(AnalysisF0Test, SteadyTones) {
  for (const int fs : kRates) {
    for (const double true_f0 : {95.0, 180.0, 320.0, 420.0}) {
      const F0Curve track = [=](double) { return true_f0; };
      const std::vector<double> f0 = Estimate(HarmonicSignal(fs, 1.0, track), fs);
      // The first and last 50 ms, about ten frames each, are left out because the analysis there
      // reaches past the signal's ends.
      ExpectTracked(f0, track, 0.05, 0.95, 0.01, std::to_string(fs) + " Hz, F0 " + std::to_string(true_f0));
    }
  }
}

TEST(AnalysisF0Test, DcOffsetDoesNotMatter) {
  for (const int fs : kRates) {
    const F0Curve track = [](double) { return 210.0; };
    std::vector<double> x = HarmonicSignal(fs, 1.0, track);
    // Pushes some samples past 1.0 if the tone is loud enough; float input is neither scaled nor
    // clipped, so the waveform keeps its shape.
    for (double& v : x) v += 0.4;
    ExpectTracked(Estimate(x, fs), track, 0.05, 0.95, 0.01, std::to_string(fs) + " Hz");
  }
}

TEST(AnalysisF0Test, Glide) {
  // One octave up in a second, exponentially.
  const F0Curve track = [](double t) { return 120.0 * std::pow(2.0, t); };
  for (const int fs : kRates) {
    ExpectTracked(Estimate(HarmonicSignal(fs, 1.0, track), fs), track, 0.05, 0.95, 0.02, std::to_string(fs) + " Hz");
  }
}

TEST(AnalysisF0Test, Vibrato) {
  // The pitch swings between 213.4 and 226.6 Hz. That is three times the 1% tolerance, so a
  // contour smoothed flat at 220 Hz would fail.
  const F0Curve track = [](double t) { return 220.0 * (1.0 + 0.03 * std::sin(2.0 * testing::kPi * 5.5 * t)); };
  for (const int fs : kRates) {
    ExpectTracked(Estimate(HarmonicSignal(fs, 1.2, track), fs), track, 0.05, 1.15, 0.01, std::to_string(fs) + " Hz");
  }
}

TEST(AnalysisF0Test, VoicedUnvoicedVoiced) {
  const F0Curve track = [](double t) { return t < 0.4 || t >= 0.7 ? 170.0 : 0.0; };
  for (const int fs : kRates) {
    const std::vector<double> f0 = Estimate(HarmonicSignal(fs, 1.1, track), fs);
    const std::string what = std::to_string(fs) + " Hz";
    ExpectTracked(f0, track, 0.05, 0.38, 0.01, what);
    // The gaps 0.38 to 0.43 s and 0.67 to 0.73 s stay unchecked, since a frame near a voicing
    // change sees both sides of it.
    ExpectUnvoiced(f0, 0.43, 0.67, what);
    ExpectTracked(f0, track, 0.73, 1.05, 0.01, what);
  }
}

TEST(AnalysisF0Test, SilenceIsUnvoiced) {
  for (const int fs : kRates) {
    const std::vector<double> f0 = Estimate(std::vector<double>(static_cast<std::size_t>(fs), 0.0), fs);
    ASSERT_EQ(f0.size(), 201u);
    // The end, 2.0 s, lies beyond the last frame at 1.0 s, so all 201 frames are checked.
    ExpectUnvoiced(f0, 0.0, 2.0, std::to_string(fs) + " Hz");
  }
}

TEST(AnalysisF0Test, ThreadsGiveTheSameContours) {
  const std::vector<double> x1 = HarmonicSignal(16000, 1.0, [](double t) { return 120.0 * std::pow(2.0, t); });
  const std::vector<double> x2 = HarmonicSignal(44100, 1.0, [](double) { return 300.0; });
  const std::vector<double> expected1 = Estimate(x1, 16000);
  const std::vector<double> expected2 = Estimate(x2, 44100);
  std::vector<double> got1, got2;
  // Each thread writes its own vector, and both are joined before the results are read. The serial
  // results come first, and the comparison with them is exact.
  std::thread t1([&] { got1 = Estimate(x1, 16000); });
  std::thread t2([&] { got2 = Estimate(x2, 44100); });
  t1.join();
  t2.join();
  EXPECT_EQ(got1, expected1);
  EXPECT_EQ(got2, expected2);
}

}  // namespace
}  // namespace Korvel
