// Long inputs: analyses SECONDS of a voice-like signal at RATE Hz and reports time and peak memory.
//   reliability_long_input SECONDS [RATE] [--digital-silence] [--spectral] [--limit-mib N]
// The unvoiced fifth of each 5 s is a 1-LSB dither, or exact zeros with --digital-silence (which must
// cost what the dithered signal costs). --spectral
// also runs the envelope and aperiodicity operations. --limit-mib caps the address space
// (RLIMIT_AS) so that running out of memory can be watched: the run must end in std::bad_alloc (exit
// status 3), not in a crash. A signal beyond the supported length ends in std::length_error (status 4).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/analysis_internal.h"

namespace {

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// 16-bit samples of a glide between 90 and 250 Hz with a 3 s period, voiced four seconds in five.
std::vector<std::int16_t> Voice(int fs, double seconds, bool digital_silence) {
  std::uint32_t dither = 1;
  const auto n = static_cast<std::size_t>(seconds * fs);
  std::vector<std::int16_t> x(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    const double f0 = 170.0 + 80.0 * std::sin(2.0 * 3.141592653589793 * t / 3.0);
    const bool voiced = std::fmod(t, 5.0) < 4.0;
    const double v = voiced ? 0.4 * std::sin(phase) + 0.2 * std::sin(2.0 * phase) + 0.1 * std::sin(3.0 * phase) : 0.0;
    x[i] = static_cast<std::int16_t>(std::lround(v * 32767.0));
    if (!voiced && !digital_silence) {
      dither = dither * 1664525u + 1013904223u;
      x[i] = static_cast<std::int16_t>(static_cast<int>(dither >> 30) - 1);  // -1, 0, 1 or 2
    }
    phase = std::fmod(phase + 2.0 * 3.141592653589793 * f0 / fs, 2.0 * 3.141592653589793);
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SECONDS [RATE] [--digital-silence] [--spectral] [--limit-mib N]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  int fs = 16000;
  bool spectral = false;
  bool digital_silence = false;
  long limit_mib = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--digital-silence") == 0) {
      digital_silence = true;
    } else if (std::strcmp(argv[i], "--spectral") == 0) {
      spectral = true;
    } else if (std::strcmp(argv[i], "--limit-mib") == 0 && i + 1 < argc) {
      limit_mib = std::atol(argv[++i]);
    } else {
      fs = std::atoi(argv[i]);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::int16_t> samples = Voice(fs, seconds, digital_silence);
  std::printf("signal: %.0f s at %d Hz, %zu samples, made in %.1f s, peak %.0f MiB\n", seconds, fs, samples.size(),
              Seconds(start), PeakMiB());
  if (limit_mib > 0) {
    const rlimit limit{static_cast<rlim_t>(limit_mib) << 20, static_cast<rlim_t>(limit_mib) << 20};
    setrlimit(RLIMIT_AS, &limit);
    std::printf("address space limited to %ld MiB\n", limit_mib);
  }
  try {
    auto phase = std::chrono::steady_clock::now();
    Korvel::Analysis analysis(std::span<const std::int16_t>(samples), fs);
    const std::vector<double> f0 = analysis.F0();
    std::size_t voiced = 0;
    for (const double v : f0) voiced += v != 0.0;
    std::printf("F0: %zu frames, %zu voiced, mean %.2f Hz, %.1f s, peak %.0f MiB\n", f0.size(), voiced,
                Korvel::Analysis::Mean(f0), Seconds(phase), PeakMiB());
    std::fflush(stdout);
    if (spectral) {
      phase = std::chrono::steady_clock::now();
      int fft_size = 0;
      Korvel::AnalysisAccess::SpectralEnvelopeEstimation(analysis, &fft_size);
      std::printf("envelope: %d-point rows, %.1f s, peak %.0f MiB\n", fft_size, Seconds(phase), PeakMiB());
      std::fflush(stdout);
      phase = std::chrono::steady_clock::now();
      Korvel::AnalysisAccess::AperiodicityEstimation(analysis, fft_size);
      std::printf("aperiodicity: %.1f s, peak %.0f MiB\n", Seconds(phase), PeakMiB());
    }
  } catch (const std::bad_alloc&) {
    std::printf("std::bad_alloc after %.1f s, peak %.0f MiB\n", Seconds(start), PeakMiB());
    return 3;
  } catch (const std::length_error& e) {
    std::printf("std::length_error: %s\n", e.what());
    return 4;
  }
  std::printf("total %.1f s, peak %.0f MiB\n", Seconds(start), PeakMiB());
  return 0;
}
