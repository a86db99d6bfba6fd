// The repair run on settled frames as they come (the stream's), against FixF0Contour over whole
// tables, with the candidates kept in memory and in a temporary file.
#include "dio/dio_streamed_repair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dio/dio_internal.h"
#include "support/bits.h"

namespace Korvel::dio_internal {
namespace {

using testing::Bits;

struct Tables {
  std::vector<std::vector<double>> candidates;  // per band
  std::vector<double> best;
};

// A glide that one band follows through every gap, so that the extensions of the repair run far
// forward and back (across whole sections and through the temporary file's pieces), with voiced
// sections of varying length, stray frames and candidates of the other bands off the glide.
Tables Glide(int bands, int frames, std::uint32_t seed) {
  Tables t{std::vector<std::vector<double>>(static_cast<std::size_t>(bands), std::vector<double>(frames)),
           std::vector<double>(static_cast<std::size_t>(frames))};
  std::uint32_t state = seed;
  const auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    return state / 4294967296.0;
  };
  for (int i = 0; i < frames; ++i) {
    const double glide = 150.0 + 60.0 * std::sin(i * 0.0021) + 0.01 * i / frames;
    for (int b = 0; b < bands; ++b) {
      const double u = uniform();
      t.candidates[b][i] = b == 0 ? glide * (1.0 + 0.004 * (u - 0.5)) : u < 0.3 ? 0.0 : 80.0 + 600.0 * u;
    }
    const bool voiced = std::fmod(i * 0.004 + 0.5 * std::sin(i * 0.0007), 1.0) < 0.6;
    const double u = uniform();
    t.best[i] = voiced ? (u < 0.01 ? 2.0 * glide : glide) : (u < 0.5 ? 0.0 : t.candidates[1][i]);
  }
  return t;
}

std::vector<double> Whole(const Tables& t, double frame_period, double f0_floor, double allowed_range) {
  std::vector<const double*> rows;
  for (const auto& row : t.candidates) rows.push_back(row.data());
  const int frames = static_cast<int>(t.best.size());
  std::vector<double> out(t.best.size(), -1.0);
  FixF0Contour(frame_period, static_cast<int>(rows.size()), rows.data(), t.best.data(), frames, f0_floor, allowed_range,
               out.data());
  return out;
}

std::vector<double> Streamed(const Tables& t, double frame_period, double f0_floor, double allowed_range,
                             long long values_in_memory, bool* spilled) {
  const int bands = static_cast<int>(t.candidates.size());
  const int frames = static_cast<int>(t.best.size());
  std::vector<double> out(t.best.size(), -1.0);
  StreamedRepair repair(bands, frames, frame_period, f0_floor, allowed_range, out.data(), values_in_memory);
  std::vector<double> frame(static_cast<std::size_t>(bands));
  for (int i = 0; i < frames; ++i) {
    for (int b = 0; b < bands; ++b) frame[b] = t.candidates[b][i];
    repair.Settled(frame.data(), t.best[i]);
  }
  repair.Finish();
  *spilled = repair.spilled();
  return out;
}

void ExpectSameBits(const std::vector<double>& expected, const std::vector<double>& actual, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(Bits(expected[i]), Bits(actual[i]))
        << what << ", frame " << i << ": " << expected[i] << " against " << actual[i];
  }
}

TEST(StreamedRepair, SameBitsAsTheWholeTablesInMemoryAndSpilled) {
  struct Case {
    int bands, frames;
    double frame_period, f0_floor, allowed_range;
  };
  const Case cases[] = {
      {7, 20000, 5.0, 71.0, 0.1},   // the defaults: step 2's window of 7 frames
      {5, 9000, 1.0, 40.0, 0.2},    // a window of 51 frames
      {3, 5000, 10.0, 500.0, 0.1},  // a window of one frame
      {7, 12, 5.0, 71.0, 0.1},      // just long enough to be repaired
  };
  for (const Case& c : cases) {
    const Tables t = Glide(c.bands, c.frames, static_cast<std::uint32_t>(c.frames));
    const std::vector<double> whole = Whole(t, c.frame_period, c.f0_floor, c.allowed_range);
    int voiced = 0;
    for (const double v : whole) voiced += v > 0.0;
    if (c.frames > 1000) {
      EXPECT_GT(voiced, c.frames / 2) << c.frames;
    }
    for (const long long in_memory : {kCandidateValuesInMemory, 0LL, 7LL * 300}) {
      const std::string what = std::to_string(c.frames) + " frames, " + std::to_string(in_memory) + " in memory";
      bool spilled = false;
      ExpectSameBits(whole, Streamed(t, c.frame_period, c.f0_floor, c.allowed_range, in_memory, &spilled), what);
      EXPECT_EQ(spilled, static_cast<long long>(c.bands) * c.frames > in_memory) << what;
    }
  }
}

}  // namespace
}  // namespace Korvel::dio_internal
