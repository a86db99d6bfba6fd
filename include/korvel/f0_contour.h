// Korvel::F0Contour: the F0 contour of a signal under chosen settings, Dio refined by StoneMask.
// Analysis::F0 is this call with the default settings; the tool and the bindings use it for every
// other setting.
#ifndef KORVEL_F0_CONTOUR_H
#define KORVEL_F0_CONTOUR_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "korvel/f0_contour.h needs C++20 (std::span): compile with -std=c++20 or later"
#endif

#include <korvel/dio.h>
#include <korvel/export.h>
#include <korvel/interruption.h>

#include <cstdint>
#include <span>
#include <vector>

namespace Korvel {

/// 2^-15: a 16-bit sample s is analysed as s * kInt16SampleScale, so full scale maps to [-1, 1).
inline constexpr double kInt16SampleScale = 3.0517578125e-05;

/// Settings of F0Contour: Dio's own record (korvel/dio.h, with its defaults and ranges) plus what
/// the pipeline adds. The defaults are those of Analysis::F0.
///
/// What bounds the contour: Dio reports values in [dio.f0_floor, dio.f0_ceil] (or 0 for unvoiced
/// frames). StoneMask then sends values outside (40 Hz, fs / 12] to 0 and moves the others by at
/// most 20 %, so a refined contour lies within [0.8 * f0_floor, 1.2 * f0_ceil]: with the defaults,
/// a voice near the ceiling can be reported above 800 Hz, up to 960 Hz. Clip the result where a hard
/// bound matters, or set refine = false.
struct F0Settings {
  DioOption dio = kDefaultDioOption;  ///< frame period, F0 range, bands per octave, speed, allowed range
  bool refine = true;                 ///< run StoneMask over Dio's contour
  /// Korvel's robust mode for telephone-band and noisy speech (off by default; see docs/robust.md):
  /// the signal is brought to a fixed scale, a contour of a signal with its missing fundamental
  /// restored stands beside the plain one, each frame takes the candidate whose period repeats best,
  /// and voicing follows that periodicity. Off, the contour is exactly the plain pipeline's.
  bool robust = false;

  bool operator==(const F0Settings& other) const {
    return SameDioOption(dio, other.dio) && refine == other.refine && robust == other.robust;
  }

 private:
  // DioOption is a plain record without a comparison of its own; fields compare as doubles (NaN
  // differs from itself).
  static constexpr bool SameDioOption(const DioOption& a, const DioOption& b) {
    return a.f0_floor == b.f0_floor && a.f0_ceil == b.f0_ceil && a.channels_in_octave == b.channels_in_octave &&
           a.frame_period == b.frame_period && a.speed == b.speed && a.allowed_range == b.allowed_range;
  }
};

/// A contour: frame i at temporal_positions[i] = i * frame_period / 1000 seconds, with F0 f0[i] in Hz
/// (0 for unvoiced frames). Both hold GetSamplesForDIO(fs, samples, frame_period) values.
struct F0Track {
  std::vector<double> temporal_positions;
  std::vector<double> f0;
};

/// The signal as the estimators read it: 16-bit samples scaled by kInt16SampleScale, floats widened
/// unchanged (non-finite values included). Throws std::bad_alloc when memory runs out.
KORVEL_API std::vector<double> SignalFromSamples(std::span<const std::int16_t> samples);
KORVEL_API std::vector<double> SignalFromSamples(std::span<const float> samples);

/// The F0 contour of x (sampled at `fs` Hz): Dio with the settings, then, if settings.refine,
/// StoneMask over Dio's contour at the same frame times. With the default settings the contour is
/// bit for bit Analysis::F0 of the same samples. Non-finite samples raise no error (they make every
/// band unusable; with settings.robust, every frame is unvoiced).
/// Throws, before estimating anything: std::invalid_argument naming the setting or argument outside
/// its range (fs > 0 and the ranges of DioOption); std::length_error when the signal is too long for
/// the settings (more than an int of samples, or see Dio); std::bad_alloc when memory runs out.
/// Thread safety: keeps no state; any number of calls may run at once.
KORVEL_API F0Track F0Contour(std::span<const double> x, int fs, const F0Settings& settings = {});
/// The same, polling `interruption` while it estimates (korvel/interruption.h): throws
/// InterruptedError, and returns nothing, when the check asks it to stop.
KORVEL_API F0Track F0Contour(std::span<const double> x, int fs, const F0Settings& settings,
                             const InterruptionCheck& interruption);

}  // namespace Korvel

#endif
