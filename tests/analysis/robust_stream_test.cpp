// The robust mode without the whole signal in memory: the conditioned signals served piece by piece
// from saved states are the bits of one pass over the whole signal, whatever the order and size of
// the pieces, and a robust F0Stream gives F0Contour's contour while reading its source in pieces.
#include <gtest/gtest.h>
#include <korvel/f0_contour.h>
#include <korvel/f0_stream.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "robust/conditioning.h"
#include "robust/robust_f0.h"
#include "support/recording_source.h"
#include "support/synthetic_signals.h"

namespace Korvel {
namespace {

using robust_internal::Band;
using robust_internal::ConditionedPiece;
using robust_internal::ConditionedReader;

// A voice, exact silence, a constant and a little noise: 3 s at fs.
std::vector<double> Fixture(int fs) {
  std::vector<double> x = testing::HarmonicSignal(fs, 3.0, [](double t) { return t < 1.2 ? 110.0 + 40.0 * t : 0.0; });
  std::uint32_t state = 777u;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double t = static_cast<double>(n) / fs;
    state = state * 1664525u + 1013904223u;
    const double noise = 1e-3 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5);
    if (t >= 1.4 && t < 1.9) x[n] = 0.0;          // digital silence
    else if (t >= 1.9 && t < 2.3) x[n] = 0.25;    // DC
    else x[n] += noise;
  }
  return x;
}

bool SameBits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

void ExpectPieceOfWhole(const robust_internal::ConditionedSignal& whole, const ConditionedPiece& piece,
                        std::int64_t first, std::int64_t count, const std::string& what) {
  const auto f = static_cast<std::size_t>(first), n = static_cast<std::size_t>(count);
  ASSERT_EQ(piece.first, first) << what;
  EXPECT_TRUE(SameBits(piece.band.data(), whole.band.data() + f, n)) << what;
  EXPECT_TRUE(SameBits(piece.restored.data(), whole.restored.data() + f, n)) << what;
  EXPECT_TRUE(SameBits(piece.band_energy.data(), whole.band_energy.data() + f, n + 1)) << what;
  EXPECT_TRUE(SameBits(piece.restored_energy.data(), whole.restored_energy.data() + f, n + 1)) << what;
}

TEST(RobustStream, ConditionedPiecesAreTheBitsOfOnePassOverTheWholeSignal) {
  for (const int fs : {8000, 16000, 44100, 48000}) {
    const std::vector<double> x = Fixture(fs);
    const double scale = robust_internal::ScaleToUnitPeak(x);
    const robust_internal::ConditionedSignal whole = robust_internal::Condition(x, fs, scale);
    SpanSource source(x);
    const std::int64_t size = static_cast<std::int64_t>(whole.band.size());
    const std::int64_t k = ConditionedReader::kCheckpoint;
    // The first read lies far from the start (the states before it are made on the way), then
    // pieces forward, backward, long ones that run several stretches side by side, short and odd
    // ones, and the edges.
    const std::vector<std::pair<std::int64_t, std::int64_t>> reads = {
        {size - 700, 700}, {0, 1},           {1, 4 * k},       {7, 9 * k + 13},  {5 * k, 8 * k},
        {size - 1, 1},     {3 * k - 1, 2},   {k + 17, 0},      {0, size},        {size / 2, size - size / 2},
        {2 * k, 333},      {2 * k + 333, 5 * k}, {size - 9 * k, 9 * k}, {size, 0}};
    // Pieces run from saved states (held_whole 0), and a signal conditioned whole at once.
    for (const std::int64_t held_whole : {std::int64_t{0}, ConditionedReader::kHeldWhole}) {
      ConditionedReader reader(source, fs, scale, {}, held_whole);
      ASSERT_EQ(reader.size(), size);
      ConditionedPiece piece;
      for (const auto& [first, count] : reads) {
        const std::string what = std::to_string(fs) + " Hz, " + std::to_string(first) + " +" +
                                 std::to_string(count) + ", held whole up to " + std::to_string(held_whole);
        // A band-only read first (it leaves the restored sections behind), then the whole piece.
        reader.Read(first, count, piece, true);
        ASSERT_EQ(piece.first, first) << what;
        EXPECT_TRUE(SameBits(piece.band.data(), whole.band.data() + first, static_cast<std::size_t>(count))) << what;
        EXPECT_TRUE(SameBits(piece.band_energy.data(), whole.band_energy.data() + first,
                             static_cast<std::size_t>(count) + 1))
            << what;
        reader.Read(first, count, piece);
        ExpectPieceOfWhole(whole, piece, first, count, what);
      }
    }
  }
}

// Every fourth restored sample as DIO reads it (a pass in pieces, then overlapping blocks, then a
// read anywhere), streamed from the reader or held whole from the first read: the whole signal's.
TEST(RobustStream, RestoredSourceServesTheRestoredSamplesHeldOrStreamed) {
  const int fs = 16000;
  const std::vector<double> x = Fixture(fs);
  const double scale = robust_internal::ScaleToUnitPeak(x);
  const robust_internal::ConditionedSignal whole = robust_internal::Condition(x, fs, scale);
  SpanSource source(x);
  constexpr std::int64_t kStep = 4;
  for (const std::int64_t held_most : {std::int64_t{0}, robust_internal::RestoredSource::kHeldMost}) {
    ConditionedReader reader(source, fs, scale, {}, 0);
    robust_internal::RestoredSource restored(reader, kStep, held_most);
    const std::int64_t size = restored.size();
    ASSERT_EQ(size, (static_cast<std::int64_t>(whole.restored.size()) + kStep - 1) / kStep);
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;
    for (std::int64_t first = 0; first < size; first += 1000)
      reads.emplace_back(first, std::min<std::int64_t>(1000, size - first));
    for (std::int64_t first = 0; first + 1500 <= size; first += 1200) reads.emplace_back(first, 1500);
    reads.emplace_back(size / 3, 77);
    std::vector<double> out;
    for (const auto& [first, count] : reads) {
      out.resize(static_cast<std::size_t>(count));
      restored.Read(first, out);
      for (std::int64_t k = 0; k < count; ++k) {
        ASSERT_EQ(std::memcmp(&out[static_cast<std::size_t>(k)],
                              &whole.restored[static_cast<std::size_t>((first + k) * kStep)], sizeof(double)),
                  0)
            << "held up to " << held_most << ", sample " << first + k;
      }
    }
  }
}

// Measures on bands served by a reader, taken in a scattered order (each moves the piece held), are
// those on the whole conditioned signal.
TEST(RobustStream, BandsOfAReaderMeasureAsTheWholeSignal) {
  const int fs = 16000;
  const std::vector<double> x = Fixture(fs);
  const double scale = robust_internal::ScaleToUnitPeak(x);
  robust_internal::ConditionedSignal c = robust_internal::Condition(x, fs, scale);
  const Band whole_band(std::move(c.band), std::move(c.band_energy), c.rate);
  const Band whole_restored(std::move(c.restored), std::move(c.restored_energy), c.rate);
  SpanSource source(x);
  // Pieces from saved states, and the signal held whole by the reader.
  for (const std::int64_t held_whole : {std::int64_t{0}, ConditionedReader::kHeldWhole}) {
    ConditionedReader reader(source, fs, scale, {}, held_whole);
    const Band band(reader, false), restored(reader, true);
    for (int i = 0; i < 400; ++i) {
      const double t = std::fmod(i * 0.7919, 3.0);  // scattered over the signal, to its edges
      for (const double f0 : {0.0, 72.0, 118.5, 240.0, 499.0}) {
        EXPECT_EQ(robust_internal::Periodicity(band, t, f0), robust_internal::Periodicity(whole_band, t, f0)) << t;
        EXPECT_EQ(robust_internal::Periodicity(restored, t, f0), robust_internal::Periodicity(whole_restored, t, f0))
            << t;
      }
    }
  }
}

TEST(RobustStream, StreamGivesTheContourOfTheWholeSignalFromPieces) {
  F0Settings settings;
  settings.robust = true;
  for (const int fs : {8000, 16000, 44100, 48000}) {
    std::vector<double> x = Fixture(fs);
    // Long enough (12 s) that no piece the stream reads holds half of the signal.
    const std::vector<double> head = x;
    for (int k = 0; k < 3; ++k) x.insert(x.end(), head.begin(), head.end());
    const F0Track whole = F0Contour(x, fs, settings);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{37}, std::size_t{100000}}) {
      testing::RecordingSource source(x);
      F0Stream stream(source, fs, settings);
      const F0Track track = testing::ReadFrames(stream, chunk);
      ASSERT_EQ(track.f0.size(), whole.f0.size()) << fs;
      EXPECT_TRUE(SameBits(track.f0.data(), whole.f0.data(), whole.f0.size())) << fs << " Hz, chunk " << chunk;
      EXPECT_EQ(track.temporal_positions, whole.temporal_positions) << fs;
      EXPECT_LT(source.longest_read, static_cast<std::int64_t>(x.size()) / 2) << fs;
    }
  }
}

}  // namespace
}  // namespace Korvel
