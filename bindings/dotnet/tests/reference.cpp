// Writes signals and the C++ API's F0 contour of each, for the .NET tests to compare their own with.
// File layout (little-endian): int32 rate, int32 n, n samples (int16 or float), int32 frames, frames doubles.
#include <korvel/analysis.h>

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

  const bool ok = WriteCase(dir + "/int16.bin", 16000, shorts) && WriteCase(dir + "/float.bin", 22050, floats);
  if (!ok) std::fprintf(stderr, "cannot write the reference files into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
