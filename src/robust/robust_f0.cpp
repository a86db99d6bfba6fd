#include "robust/robust_f0.h"

#include <korvel/dio.h>
#include <korvel/stonemask.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace Korvel::robust_internal {
namespace {

constexpr double kBandLow = 60.0;         // Hz: below any F0 searched, above hum and breath
constexpr double kBandCeiling = 2000.0;   // Hz: the harmonics that carry the F0 in noise and on the phone
constexpr double kRestoredHigh = 1000.0;  // Hz: keeps the difference tones, drops the sum tones
constexpr double kPeriodicityRate = 5000.0;  // Hz: lowest rate the periodicity is measured at
constexpr double kLagTolerance = 0.03;       // relative search around a candidate's period
constexpr double kPreferDefault = 0.05;      // periodicity margin the restored candidate must win by

// A second-order section (transposed direct form II), coefficients as in the usual bilinear designs.
struct Biquad {
  double b0, b1, b2, a1, a2;

  void Apply(std::vector<double>& x) const {
    double s1 = 0.0, s2 = 0.0;
    for (double& v : x) {
      const double in = v;
      const double out = b0 * in + s1;
      s1 = b1 * in - a1 * out + s2;
      s2 = b2 * in - a2 * out;
      v = out;
    }
  }
};

Biquad Section(double fc, int fs, double q, bool low_pass) {
  const double w = 2.0 * std::numbers::pi * fc / fs;
  const double alpha = std::sin(w) / (2.0 * q);
  const double c = std::cos(w);
  const double a0 = 1.0 + alpha;
  const double b1 = low_pass ? 1.0 - c : -(1.0 + c);
  const double b0 = low_pass ? b1 / 2.0 : -b1 / 2.0;
  return {b0 / a0, b1 / a0, b0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
}

// Fourth-order Butterworth low-pass (two sections) and second-order high-pass.
void LowPass(std::vector<double>& x, double fc, int fs) {
  Section(fc, fs, 0.5411961001461969, true).Apply(x);
  Section(fc, fs, 1.3065629648763766, true).Apply(x);
}

void HighPass(std::vector<double>& x, double fc, int fs) { Section(fc, fs, std::numbers::sqrt2 / 2.0, false).Apply(x); }

int PeriodicityStep(int fs) { return std::max(1, static_cast<int>(fs / kPeriodicityRate)); }

double LagCorrelation(std::span<const double> a, std::ptrdiff_t centre, std::ptrdiff_t lag, std::ptrdiff_t width) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(a.size());
  const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, centre - width / 2 - lag / 2);
  const std::ptrdiff_t last = std::min(n - lag, centre - width / 2 - lag / 2 + width);
  double xy = 0.0, xx = 0.0, yy = 0.0;
  for (std::ptrdiff_t i = first; i < last; ++i) {
    xy += a[i] * a[i + lag];
    xx += a[i] * a[i];
    yy += a[i + lag] * a[i + lag];
  }
  const double energy = std::sqrt(xx * yy);
  return energy > 0.0 ? xy / energy : 0.0;
}

std::vector<double> Decimated(std::span<const double> band, int step) {
  std::vector<double> out((band.size() + static_cast<std::size_t>(step) - 1) / static_cast<std::size_t>(step));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = band[i * static_cast<std::size_t>(step)];
  return out;
}

double PeriodicityAtRate(std::span<const double> a, double rate, double time, double f0) {
  if (!(f0 > 0.0)) return 0.0;
  const double period = rate / f0;
  const auto low = static_cast<std::ptrdiff_t>(std::floor(period * (1.0 - kLagTolerance)));
  const auto high = static_cast<std::ptrdiff_t>(std::ceil(period * (1.0 + kLagTolerance)));
  // Two and a half periods, at least 20 ms: enough cycles to tell a voice from noise.
  const auto width = static_cast<std::ptrdiff_t>(std::max(2.5 * period, 0.02 * rate));
  const auto centre = static_cast<std::ptrdiff_t>(std::llround(time * rate));
  double best = 0.0;
  for (std::ptrdiff_t lag = std::max<std::ptrdiff_t>(1, low); lag <= high; ++lag) {
    best = std::max(best, LagCorrelation(a, centre, lag, width));
  }
  return best;
}

// Runs of equal flags shorter than `frames` turned to `to` where `allowed`.
void MergeShortRuns(std::vector<bool>& flags, bool from, std::size_t frames, const std::vector<bool>& allowed,
                    bool interior_only) {
  const std::size_t n = flags.size();
  std::size_t i = 0;
  while (i < n) {
    if (flags[i] != from) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && flags[j] == from) ++j;
    const bool interior = i > 0 && j < n;
    if (j - i < frames && (interior || !interior_only)) {
      bool ok = true;
      for (std::size_t k = i; k < j; ++k) ok = ok && allowed[k];
      if (ok) {
        for (std::size_t k = i; k < j; ++k) flags[k] = !from;
      }
    }
    i = j;
  }
}

}  // namespace

double ScaleToUnitPeak(std::span<const double> x) {
  double peak = 0.0;
  for (double v : x) {
    if (std::isfinite(v)) peak = std::max(peak, std::abs(v));
  }
  if (!(peak > 0.0)) return 1.0;
  return std::ldexp(1.0, -std::ilogb(peak) - 1);
}

double BandHigh(int fs) { return std::min(kBandCeiling, 0.225 * fs); }

ConditionedSignal Condition(std::span<const double> x, int fs, double scale) {
  ConditionedSignal c;
  c.band.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) c.band[i] = x[i] * scale;
  HighPass(c.band, kBandLow, fs);
  LowPass(c.band, BandHigh(fs), fs);
  c.restored.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) c.restored[i] = c.band[i] * c.band[i];
  LowPass(c.restored, std::min(kRestoredHigh, 0.2 * fs), fs);
  HighPass(c.restored, kBandLow, fs);
  HighPass(c.restored, kBandLow, fs);
  return c;
}

double Periodicity(std::span<const double> band, int fs, double time, double f0) {
  return PeriodicityAtRate(band, fs, time, f0);
}

VoicingParameters DefaultVoicing() { return {0.55, 0.4, 30.0, 15.0}; }

std::vector<bool> DecideVoicing(std::span<const double> periodicity, std::span<const double> f0,
                                double frame_period, const VoicingParameters& parameters) {
  const std::size_t n = periodicity.size();
  std::vector<bool> voiced(n, false), has_f0(n, false), everywhere(n, true);
  bool on = false;
  for (std::size_t i = 0; i < n; ++i) {
    has_f0[i] = f0[i] > 0.0;
    on = has_f0[i] && periodicity[i] >= (on ? parameters.off : parameters.on);
    voiced[i] = on;
  }
  const auto frames = [&](double ms) { return static_cast<std::size_t>(std::max(1.0, std::round(ms / frame_period))); };
  MergeShortRuns(voiced, false, frames(parameters.min_gap_ms), has_f0, true);
  MergeShortRuns(voiced, true, frames(parameters.min_voiced_ms), everywhere, false);
  return voiced;
}

F0Track RobustF0(std::span<const double> x, int fs, const F0Settings& settings,
                 const InterruptionCheck& interruption) {
  const int length = static_cast<int>(x.size());
  const int frames = GetSamplesForDIO(fs, length, settings.frame_period);
  F0Track track{std::vector<double>(static_cast<std::size_t>(frames)), std::vector<double>(static_cast<std::size_t>(frames))};
  for (int i = 0; i < frames; ++i) track.temporal_positions[static_cast<std::size_t>(i)] = i * settings.frame_period / 1000.0;
  // A signal with non-finite samples has no usable band: every frame is unvoiced, as with the default.
  if (!std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); })) return track;

  const double scale = ScaleToUnitPeak(x);
  const ConditionedSignal c = Condition(x, fs, scale);
  std::vector<double> scaled(x.begin(), x.end());
  for (double& v : scaled) v *= scale;

  const auto contour = [&](const std::vector<double>& signal, int speed) {
    const DioOption option{settings.f0_floor,     settings.f0_ceil, settings.channels_in_octave,
                           settings.frame_period, speed,            settings.allowed_range};
    std::vector<double> times(static_cast<std::size_t>(frames)), f0(static_cast<std::size_t>(frames));
    Dio(signal.data(), length, fs, &option, times.data(), f0.data(), interruption);
    track.temporal_positions = times;
    if (!settings.refine) return f0;
    std::vector<double> refined(f0.size());
    StoneMask(signal.data(), length, fs, times.data(), f0.data(), frames, refined.data(), interruption);
    return refined;
  };
  const std::vector<double> plain = contour(scaled, settings.speed);
  // The restored signal holds nothing above 1 kHz, so Dio may decimate it further.
  const int restored_speed = std::clamp(std::max(settings.speed, fs / 4000), 1, 12);
  const std::vector<double> restored = contour(c.restored, restored_speed);

  const int step = PeriodicityStep(fs);
  const std::vector<double> coarse = Decimated(c.band, step);
  const double rate = static_cast<double>(fs) / step;
  std::vector<double> chosen(static_cast<std::size_t>(frames)), periodicity(static_cast<std::size_t>(frames));
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const double t = track.temporal_positions[i];
    const double p_plain = PeriodicityAtRate(coarse, rate, t, plain[i]);
    const bool same = plain[i] > 0.0 && std::abs(restored[i] - plain[i]) <= 0.05 * plain[i];
    const double p_restored = same ? p_plain : PeriodicityAtRate(coarse, rate, t, restored[i]);
    const bool take_restored = plain[i] <= 0.0 ? restored[i] > 0.0 : p_restored > p_plain + kPreferDefault;
    chosen[i] = take_restored ? restored[i] : plain[i];
    periodicity[i] = take_restored ? p_restored : p_plain;
  }
  const std::vector<bool> voiced = DecideVoicing(periodicity, chosen, settings.frame_period, DefaultVoicing());
  for (std::size_t i = 0; i < chosen.size(); ++i) track.f0[i] = voiced[i] ? chosen[i] : 0.0;
  return track;
}

}  // namespace Korvel::robust_internal
