// Writes signals and the C++ API's F0 contour of each, for the .NET tests to compare their own with.
// File layout (little-endian): int32 rate, int32 n, n samples (int16 or float), int32 frames, frames doubles.
// estimators.bin, over the int16 signal: the contour with chosen settings (int32 frames, frames doubles),
// then over the default contour the envelope and the aperiodicity with 1024 points (int32 frames, int32
// bins, frames * bins doubles each).
// band.bin: a voice at 110 Hz through a telephone band at 8 kHz (int32 rate, int32 n, n doubles), the
// telephone-band check of it (int32 verdict, int32 windows, 4 doubles: low edge, high edge, low side,
// high side), and its robust contour (int32 frames, frames doubles).
#include <korvel/analysis.h>
#include <korvel/band_check.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/f0_contour.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "support/synthetic_signals.h"

namespace {

template <typename T>
void Put(std::ofstream& out, const T* values, std::size_t count) {
  out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * sizeof(T)));
}

template <typename Sample>
bool WriteCase(const std::string& path, int rate, const std::vector<Sample>& samples) {
  Korvel::Analysis analysis(std::span<const Sample>(samples), rate);
  const std::vector<double> f0 = analysis.F0();
  const auto n = static_cast<std::int32_t>(samples.size());
  const auto frames = static_cast<std::int32_t>(f0.size());
  std::ofstream out(path, std::ios::binary);
  Put(out, &rate, 1);
  Put(out, &n, 1);
  Put(out, samples.data(), samples.size());
  Put(out, &frames, 1);
  Put(out, f0.data(), f0.size());
  return static_cast<bool>(out);
}

// The estimators the .NET tests call with settings: F0Settings{2.5, 90, 500, speed 2}, CheapTrick with
// q1 = -0.3 and D4C with threshold 0.5, both at 1024 points.
bool WriteEstimators(const std::string& path, const std::vector<std::int16_t>& shorts) {
  const std::vector<double> x = Korvel::SignalFromSamples(std::span<const std::int16_t>(shorts));
  Korvel::F0Settings settings;
  settings.dio.frame_period = 2.5;
  settings.dio.f0_floor = 90.0;
  settings.dio.f0_ceil = 500.0;
  settings.dio.speed = 2;
  const Korvel::F0Track chosen = Korvel::F0Contour(x, 16000, settings);
  const Korvel::F0Track track = Korvel::F0Contour(x, 16000);
  const auto frames = static_cast<std::int32_t>(track.f0.size());
  const std::int32_t fft_size = 1024;
  const std::int32_t bins = fft_size / 2 + 1;
  std::vector<double> envelope(static_cast<std::size_t>(frames * bins));
  std::vector<double> aperiodicity(envelope.size());
  std::vector<double*> envelope_rows;
  std::vector<double*> aperiodicity_rows;
  for (std::int32_t i = 0; i < frames; ++i) {
    envelope_rows.push_back(envelope.data() + i * bins);
    aperiodicity_rows.push_back(aperiodicity.data() + i * bins);
  }
  const Korvel::CheapTrickOption cheaptrick{-0.3, 71.0, fft_size};
  Korvel::CheapTrick(x.data(), static_cast<int>(x.size()), 16000, track.temporal_positions.data(), track.f0.data(),
                     frames, &cheaptrick, envelope_rows.data());
  const Korvel::D4COption d4c{0.5};
  Korvel::D4C(x.data(), static_cast<int>(x.size()), 16000, track.temporal_positions.data(), track.f0.data(), frames,
              fft_size, &d4c, aperiodicity_rows.data());
  std::ofstream out(path, std::ios::binary);
  const auto chosen_frames = static_cast<std::int32_t>(chosen.f0.size());
  Put(out, &chosen_frames, 1);
  Put(out, chosen.f0.data(), chosen.f0.size());
  for (const std::vector<double>* rows : {&envelope, &aperiodicity}) {
    Put(out, &frames, 1);
    Put(out, &bins, 1);
    Put(out, rows->data(), rows->size());
  }
  return static_cast<bool>(out);
}

// One second of a voice at 110 Hz rising 15 %, harmonics of amplitude 1/h, only those in 300-3400 Hz.
std::vector<double> TelephoneVoice(int rate) {
  std::vector<double> x(static_cast<std::size_t>(rate));
  double phase = 0.0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double f = 110.0 * (1.0 + 0.15 * static_cast<double>(n) / rate);
    for (int h = 1; h * f < 0.95 * rate / 2; ++h) {
      if (h * f >= 300.0 && h * f <= 3400.0) x[n] += 0.2 / h * std::sin(h * phase);
    }
    phase += 2.0 * Korvel::testing::kPi * f / rate;
  }
  return x;
}

bool WriteBand(const std::string& path) {
  const std::int32_t rate = 8000;
  const std::vector<double> x = TelephoneVoice(rate);
  const Korvel::TelephoneBandCheck check = Korvel::CheckTelephoneBand(std::span<const double>(x), rate);
  Korvel::F0Settings settings;
  settings.robust = true;
  const Korvel::F0Track robust = Korvel::F0Contour(x, rate, settings);
  const auto n = static_cast<std::int32_t>(x.size());
  const std::int32_t verdict = check.telephone_band ? 1 : 0;
  const std::int32_t windows = check.windows;
  const double levels[] = {check.low_edge_db, check.high_edge_db, check.low_side_db, check.high_side_db};
  const auto frames = static_cast<std::int32_t>(robust.f0.size());
  std::ofstream out(path, std::ios::binary);
  Put(out, &rate, 1);
  Put(out, &n, 1);
  Put(out, x.data(), x.size());
  Put(out, &verdict, 1);
  Put(out, &windows, 1);
  Put(out, levels, 4);
  Put(out, &frames, 1);
  Put(out, robust.f0.data(), robust.f0.size());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  using Korvel::testing::HarmonicSignal;

  // A glide with a silent gap, as 16-bit samples.
  const std::vector<double> glide =
      HarmonicSignal(16000, 1.0, [](double t) { return t > 0.4 && t < 0.55 ? 0.0 : 120.0 + 120.0 * t; });
  std::vector<std::int16_t> shorts;
  for (const double v : glide) shorts.push_back(static_cast<std::int16_t>(std::lrint(v * 32767.0)));

  // Vibrato at another rate, as floats.
  const std::vector<double> vibrato = HarmonicSignal(
      22050, 0.8, [](double t) { return 200.0 + 20.0 * std::sin(2.0 * Korvel::testing::kPi * 5.0 * t); });
  const std::vector<float> floats = Korvel::testing::ToFloat(vibrato);

  const bool ok = WriteCase(dir + "/int16.bin", 16000, shorts) && WriteCase(dir + "/float.bin", 22050, floats) &&
                  WriteEstimators(dir + "/estimators.bin", shorts) && WriteBand(dir + "/band.bin");
  if (!ok) std::fprintf(stderr, "cannot write the reference files into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
