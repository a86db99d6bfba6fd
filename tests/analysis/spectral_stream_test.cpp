// EnvelopeStream and AperiodicityStream: rows handed out in chunks from a source read in pieces,
// bit for bit those of CheapTrick and D4C on the whole signal.
#include <gtest/gtest.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/spectral_stream.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/smoothing.h"
#include "support/recording_source.h"
#include "support/spectral_signals.h"

namespace Korvel {
namespace {

using spectral_testing::HarmonicTone;
using spectral_testing::WhiteNoise;

using testing::RecordingSource;

struct Fixture {
  int fs;
  std::vector<double> x;
  std::vector<double> times;
  std::vector<double> f0;
};

// A voiced tone with noise in its second half, and a contour that visits what decides a frame's
// window: unvoiced frames, F0 just above CheapTrick's effective floor (its longest window), F0
// below D4C's floors, high F0, frames at 0 s, before the start, past the end and out of order.
Fixture ShortFixture(int fs) {
  Fixture f{fs, HarmonicTone(fs, 0.4, 118.0, fs / 2.0 - 200.0, [](int h, double) { return 0.3 / h; }), {}, {}};
  const std::vector<double> noise = WhiteNoise(f.x.size(), 0.05, 7);
  for (std::size_t n = f.x.size() / 2; n < f.x.size(); ++n) f.x[n] += noise[n];
  const double low = 3.0 * fs / (GetFFTSizeForCheapTrick(fs, &kDefaultCheapTrickOption) - 3.0) + 0.01;
  const double f0_cycle[] = {0.0, 118.0, low, 30.0, 45.0, 400.0, 121.5, 0.0, 118.0};
  for (int i = 0; i < 81; ++i) {
    f.times.push_back(i * 0.005);
    f.f0.push_back(f0_cycle[i % 9]);
  }
  for (const double t : {0.41, 0.0, -0.004, 0.2, 0.45}) {
    f.times.push_back(t);
    f.f0.push_back(118.0);
  }
  return f;
}

CheapTrickOption EnvelopeOption(int fs) {
  CheapTrickOption option{};
  InitializeCheapTrickOption(fs, &option);
  option.q1 = -0.09;
  return option;
}

std::vector<double> WholeEnvelope(const Fixture& f, const CheapTrickOption& option) {
  const auto bins = static_cast<std::size_t>(option.fft_size / 2 + 1);
  std::vector<double> rows(f.times.size() * bins);
  std::vector<double*> pointers;
  for (std::size_t i = 0; i < f.times.size(); ++i) pointers.push_back(rows.data() + i * bins);
  CheapTrick(f.x.data(), static_cast<int>(f.x.size()), f.fs, f.times.data(), f.f0.data(),
             static_cast<int>(f.times.size()), &option, pointers.data());
  return rows;
}

std::vector<double> WholeAperiodicity(const Fixture& f, int fft_size, const D4COption& option) {
  const auto bins = static_cast<std::size_t>(fft_size / 2 + 1);
  std::vector<double> rows(f.times.size() * bins);
  std::vector<double*> pointers;
  for (std::size_t i = 0; i < f.times.size(); ++i) pointers.push_back(rows.data() + i * bins);
  D4C(f.x.data(), static_cast<int>(f.x.size()), f.fs, f.times.data(), f.f0.data(), static_cast<int>(f.times.size()),
      fft_size, &option, pointers.data());
  return rows;
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(SpectralStream, RowsAreThoseOfTheWholeSignalForEveryChunkSize) {
  for (const int fs : {16000, 44100}) {
    const Fixture f = ShortFixture(fs);
    const CheapTrickOption envelope_option = EnvelopeOption(fs);
    const D4COption aperiodicity_option{0.85};
    const int fft_size = envelope_option.fft_size;
    const std::vector<double> envelope = WholeEnvelope(f, envelope_option);
    const std::vector<double> aperiodicity = WholeAperiodicity(f, fft_size, aperiodicity_option);
    // The fixture must reach both of D4C's branches, or the comparison proves little.
    const auto bins = static_cast<std::size_t>(fft_size / 2 + 1);
    int analysed = 0;
    for (std::size_t i = 0; i < f.times.size(); ++i) analysed += aperiodicity[i * bins] != 0.999999999999 ? 1 : 0;
    ASSERT_GT(analysed, 10) << fs;
    ASSERT_LT(analysed, static_cast<int>(f.times.size()) - 10) << fs;

    // 1 frame, chunk boundaries within a window's reach of the signal's start and end, and one
    // chunk for everything.
    for (const std::size_t chunk : {1u, 3u, 7u, 64u, 1000u}) {
      RecordingSource source(f.x);
      EnvelopeStream envelopes(source, fs, f.times, f.f0, envelope_option);
      AperiodicityStream aperiodicities(source, fs, f.times, f.f0, fft_size, aperiodicity_option);
      ASSERT_EQ(envelopes.frame_count(), static_cast<int>(f.times.size()));
      ASSERT_EQ(envelopes.bins(), bins);
      std::vector<double> envelope_rows;
      std::vector<double> aperiodicity_rows;
      // The two streams in turn, with the thread's generator reseeded (as a whole-signal call
      // does) and drawn from in between: each stream's noise is its own.
      for (bool more = true; more;) {
        std::vector<double> e(chunk * bins);
        std::vector<double> a(chunk * bins);
        const std::size_t from_envelopes = envelopes.Read(e);
        randn_reseed();
        const std::size_t from_aperiodicities = aperiodicities.Read(a);
        randn();
        envelope_rows.insert(envelope_rows.end(), e.begin(), e.begin() + static_cast<std::ptrdiff_t>(from_envelopes * bins));
        aperiodicity_rows.insert(aperiodicity_rows.end(), a.begin(),
                                 a.begin() + static_cast<std::ptrdiff_t>(from_aperiodicities * bins));
        more = from_envelopes > 0 || from_aperiodicities > 0;
      }
      EXPECT_TRUE(SameBits(envelope_rows, envelope)) << fs << " Hz, chunks of " << chunk;
      EXPECT_TRUE(SameBits(aperiodicity_rows, aperiodicity)) << fs << " Hz, chunks of " << chunk;
      EXPECT_EQ(aperiodicities.frames_read(), static_cast<int>(f.times.size()));
    }
  }
}

// Frames far apart in time, out of order: each chunk holds frames whose windows lie close together,
// so no piece grows with the distance between them; the rows are still the whole signal's.
TEST(SpectralStream, PiecesStayShortWhateverOrderTheFramesComeIn) {
  const int fs = 16000;
  Fixture f{fs, WhiteNoise(static_cast<std::size_t>(12 * fs), 0.1, 3), {0.0, 11.9, 6.0, 0.01, 12.5, 3.0, 3.001},
            std::vector<double>(7, 150.0)};
  const CheapTrickOption option = EnvelopeOption(fs);
  RecordingSource source(f.x);
  EnvelopeStream stream(source, fs, f.times, f.f0, option);
  std::vector<double> rows(f.times.size() * stream.bins());
  EXPECT_EQ(stream.Read(rows), f.times.size());
  EXPECT_EQ(stream.Read(rows), 0u);
  EXPECT_TRUE(SameBits(rows, WholeEnvelope(f, option)));
  EXPECT_LE(source.longest_read, 2 * fs);
}

TEST(SpectralStream, RefusesWhatTheWholeSignalCallRefusesBeforeReading) {
  const std::vector<double> x(1000, 0.0);
  const std::vector<double> times{0.0, 0.005};
  RecordingSource source(x);
  const CheapTrickOption option = EnvelopeOption(16000);
  const std::vector<double> bad_f0{100.0, std::nan("")};
  EXPECT_THROW(EnvelopeStream(source, 16000, times, bad_f0, option), std::invalid_argument);
  EXPECT_THROW(AperiodicityStream(source, 16000, times, bad_f0, 1024, D4COption{0.85}), std::invalid_argument);
  const std::vector<double> one_f0{100.0};
  EXPECT_THROW(EnvelopeStream(source, 16000, times, one_f0, option), std::invalid_argument);
  const std::vector<double> none;
  RecordingSource empty(none);
  const std::vector<double> f0{100.0, 100.0};
  EXPECT_THROW(EnvelopeStream(empty, 16000, times, f0, option), std::invalid_argument);
  EXPECT_THROW(AperiodicityStream(source, 16000, times, f0, 0, D4COption{0.85}), std::invalid_argument);
  EXPECT_EQ(source.longest_read, 0);
}

}  // namespace
}  // namespace Korvel
