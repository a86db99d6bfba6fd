// Signals and full analyses shared by the reliability tests.
#ifndef KORVEL_TESTS_RELIABILITY_RELIABILITY_SIGNALS_H
#define KORVEL_TESTS_RELIABILITY_RELIABILITY_SIGNALS_H

#include <korvel/analysis.h>
#include <korvel/korvel.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "analysis/analysis_internal.h"

namespace Korvel::Reliability {

// One input of the analysis object: 16-bit or float samples at a rate.
struct TestSignal {
  std::string name;
  int fs = 16000;
  bool as_float = false;
  std::vector<std::int16_t> shorts;
  std::vector<float> floats;
};

// Harmonics 1..6 of an F0 gliding from f0_start to f0_end, with a little deterministic noise so that
// the aperiodicity has something to measure; 30 ms of silence at both ends.
inline TestSignal MakeSignal(std::string name, int fs, double seconds, double f0_start, double f0_end, bool as_float) {
  TestSignal s{std::move(name), fs, as_float, {}, {}};
  const auto n = static_cast<std::size_t>(seconds * fs);
  std::uint32_t noise = 12345u + static_cast<std::uint32_t>(fs);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    const double f0 = f0_start + (f0_end - f0_start) * t / seconds;
    double v = 0.0;
    if (t >= 0.03 && t < seconds - 0.03) {
      for (int h = 1; h <= 6 && h * f0 < 0.45 * fs; ++h) v += 0.4 / h * std::sin(h * phase);
    }
    noise = noise * 1664525u + 1013904223u;
    v += 0.002 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    phase += 2.0 * 3.141592653589793 * f0 / fs;
    if (as_float) {
      s.floats.push_back(static_cast<float>(v));
    } else {
      s.shorts.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0)));
    }
  }
  return s;
}

// Distinct signals: several rates, both sample types, voiced, unvoiced and very short ones.
inline std::vector<TestSignal> StressSignals() {
  return {
      MakeSignal("16k-int16-glide", 16000, 0.30, 110.0, 180.0, false),
      MakeSignal("16k-float-steady", 16000, 0.25, 220.0, 220.0, true),
      MakeSignal("8k-int16-high", 8000, 0.30, 300.0, 260.0, false),
      MakeSignal("22k-float-low", 22050, 0.20, 90.0, 100.0, true),
      MakeSignal("44k-int16", 44100, 0.12, 150.0, 170.0, false),
      MakeSignal("48k-float", 48000, 0.10, 200.0, 240.0, true),
      MakeSignal("16k-short-20ms", 16000, 0.02, 150.0, 150.0, false),
      MakeSignal("11k-float-vibrato", 11025, 0.30, 180.0, 140.0, true),
  };
}

inline Analysis Construct(const TestSignal& s) {
  if (s.as_float) return Analysis(std::span<const float>(s.floats), s.fs);
  return Analysis(std::span<const std::int16_t>(s.shorts), s.fs);
}

// Everything the object computes for a signal: contour, envelope and aperiodicity rows.
struct FullResult {
  std::vector<double> f0;
  int fft_size = 0;
  std::vector<std::vector<double>> spectrogram;
  std::vector<std::vector<double>> aperiodicity;
};

inline FullResult AnalyseFully(const TestSignal& s) {
  Analysis a = Construct(s);
  FullResult r;
  r.f0 = a.F0();
  AnalysisAccess::SpectralEnvelopeEstimation(a, &r.fft_size);
  AnalysisAccess::AperiodicityEstimation(a, r.fft_size);
  const Params* p = AnalysisAccess::params(a);
  const auto columns = static_cast<std::size_t>(r.fft_size / 2 + 1);
  for (int i = 0; i < p->f0_length; ++i) {
    r.spectrogram.emplace_back(p->spectrogram[i], p->spectrogram[i] + columns);
    r.aperiodicity.emplace_back(p->aperiodicity[i], p->aperiodicity[i] + columns);
  }
  a.Dispose();
  return r;
}

inline bool BitIdentical(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline bool BitIdentical(const FullResult& a, const FullResult& b) {
  if (!BitIdentical(a.f0, b.f0) || a.fft_size != b.fft_size || a.spectrogram.size() != b.spectrogram.size() ||
      a.aperiodicity.size() != b.aperiodicity.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.spectrogram.size(); ++i) {
    if (!BitIdentical(a.spectrogram[i], b.spectrogram[i]) || !BitIdentical(a.aperiodicity[i], b.aperiodicity[i])) {
      return false;
    }
  }
  return true;
}

// The contour through the C interface; with dispose_first, the object is also disposed twice and
// must then refuse F0 (an empty result otherwise, and on any failure).
inline std::vector<double> CInterfaceF0(const TestSignal& s, bool dispose_first = false) {
  int status = -1;
  korvel_analysis* a =
      s.as_float
          ? korvel_analysis_new_float(s.floats.data(), static_cast<std::int64_t>(s.floats.size()), s.fs, &status)
          : korvel_analysis_new_int16(s.shorts.data(), static_cast<std::int64_t>(s.shorts.size()), s.fs, &status);
  if (a == nullptr) return {};
  std::int32_t frames = 0;
  korvel_analysis_frame_count(a, &frames);
  std::vector<double> f0(static_cast<std::size_t>(frames));
  if (korvel_analysis_f0(a, f0.data(), frames) != KORVEL_OK) f0.clear();
  if (dispose_first) {
    korvel_analysis_dispose(a);
    korvel_analysis_dispose(a);
    if (korvel_analysis_f0(a, f0.data(), frames) != KORVEL_ERROR_DISPOSED) f0.clear();
  }
  korvel_analysis_delete(a);
  return f0;
}

}  // namespace Korvel::Reliability

#endif
