// A deterministic speech-like test signal with a known F0 track: voiced syllables with a wandering,
// falling F0 and a tilted harmonic spectrum, separated by noise bursts and short pauses, all over a
// low noise floor.
#ifndef KORVEL_BENCH_SPEECH_LIKE_H
#define KORVEL_BENCH_SPEECH_LIKE_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace Korvel::bench {

struct SpeechLike {
  int fs = 0;
  std::vector<double> samples;
  std::vector<double> f0;  // per sample, Hz; 0 outside the voiced syllables
};

inline SpeechLike MakeSpeechLike(int fs, double seconds, std::uint32_t seed = 1) {
  constexpr double kPi = 3.141592653589793;
  std::mt19937 rng(seed);
  // From the raw engine output only, so the signal does not depend on the library's distributions.
  auto uniform = [&rng] { return static_cast<double>(rng()) / 4294967296.0; };

  SpeechLike s;
  s.fs = fs;
  const auto length = static_cast<std::size_t>(seconds * fs);
  s.samples.assign(length, 0.0);
  s.f0.assign(length, 0.0);
  std::size_t n = 0;
  double phase = 0.0;
  while (n < length) {
    // A voiced syllable of 150 .. 350 ms with F0 falling from 110 .. 200 Hz by up to 20 %.
    const auto voiced = static_cast<std::size_t>((0.15 + 0.2 * uniform()) * fs);
    const double start_f0 = 110.0 + 90.0 * uniform();
    const double fall = 0.2 * uniform();
    for (std::size_t i = 0; i < voiced && n < length; ++i, ++n) {
      const double u = static_cast<double>(i) / static_cast<double>(voiced);
      const double f0 = start_f0 * (1.0 - fall * u) * (1.0 + 0.02 * std::sin(2.0 * kPi * 5.0 * n / fs));
      const double envelope = std::sin(kPi * u);
      double v = 0.0;
      for (int h = 1; h * f0 < 0.45 * fs && h <= 40; ++h) v += std::sin(h * phase) / (h * std::sqrt(h));
      s.samples[n] = 0.25 * envelope * v + 0.002 * (uniform() - 0.5);
      s.f0[n] = f0;
      phase += 2.0 * kPi * f0 / fs;
    }
    // A noise burst of 40 .. 120 ms, then a pause of 0 .. 60 ms.
    const auto burst = static_cast<std::size_t>((0.04 + 0.08 * uniform()) * fs);
    for (std::size_t i = 0; i < burst && n < length; ++i, ++n) s.samples[n] = 0.05 * (uniform() - 0.5);
    // A pause with the noise floor of a recording room.
    const auto pause = static_cast<std::size_t>(0.06 * uniform() * fs);
    for (std::size_t i = 0; i < pause && n < length; ++i, ++n) s.samples[n] = 0.002 * (uniform() - 0.5);
  }
  return s;
}

}  // namespace Korvel::bench

#endif
