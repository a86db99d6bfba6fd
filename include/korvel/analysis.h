// Korvel::Analysis: the F0 contour of one mono voice signal, and statistics of such contours.
#ifndef KORVEL_ANALYSIS_H
#define KORVEL_ANALYSIS_H

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "korvel/analysis.h needs C++20 (std::span): compile with -std=c++20 or later"
#endif

#include <korvel/export.h>
#include <korvel/interruption.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace Korvel {

/// Thrown by an Analysis object used after Dispose() or after being moved from. A std::logic_error,
/// so code that catches that sees no difference.
class KORVEL_API DisposedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
  ~DisposedError() override;
};

/// Holds one mono signal, converted to double once, and estimates its F0 contour at a 5 ms frame
/// period (DIO with a 71 Hz floor and an 800 Hz ceiling, refined by StoneMask).
///
/// Lifetime: the object owns its signal copy and its results. Dispose() releases them at once; the
/// destructor releases them if Dispose() has not. The object is movable, not copyable; a moved-from
/// or disposed object can only be destroyed, disposed again (which does nothing) or assigned to.
///
/// Thread safety: one object serves one thread at a time (F0 rewrites its results). Distinct objects
/// share nothing and may be used on different threads at once. Mean and Skewness are pure and may run
/// on any number of threads.
class KORVEL_API Analysis {
 public:
  /// From 16-bit samples, each scaled by 2^-15 (full scale maps to [-1, 1)); `frequency` in Hz.
  /// Throws std::invalid_argument if frequency <= 0; std::length_error if the signal is longer than
  /// the analysis supports (more than an int of samples, more frames than an int, or a transform of
  /// 2^30 points or more); std::bad_alloc when memory runs out (nothing is leaked).
  Analysis(std::span<const std::int16_t> samplesS, int frequency);
  /// From float samples, widened unchanged. Throws as above, and std::invalid_argument naming the
  /// index of the first sample that is NaN or infinite.
  Analysis(std::span<const float> samplesF, int frequency);

  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
  /// Takes over the other object's signal and results; `other` is left as if disposed.
  Analysis(Analysis&& other) noexcept;
  /// Releases this object's memory, then takes over `other`'s; `other` is left as if disposed.
  Analysis& operator=(Analysis&& other) noexcept;
  /// Releases the object's memory unless Dispose() already has.
  ~Analysis();

  /// The refined F0 contour in Hz, one value per 5 ms frame (frame i at i * 5 ms), 0 for unvoiced
  /// frames: GetSamplesForDIO(frequency, samples, 5.0) values, one for an empty signal. Signals
  /// shorter than 35 ms (at most 7 frames) are always unvoiced. Every call runs the whole estimation
  /// again and returns a copy; repeated calls give bit-identical results.
  /// F0Contour(SignalFromSamples(samples), frequency) (korvel/f0_contour.h) gives the same values,
  /// with their frame times.
  /// Throws DisposedError on a disposed or moved-from object; std::bad_alloc when memory runs out.
  std::vector<double> F0();
  /// The same, polling `interruption` while it estimates (korvel/interruption.h). Throws
  /// InterruptedError when the check asks it to stop; the object then keeps its previous results.
  std::vector<double> F0(const InterruptionCheck& interruption);

  /// Mean of the nonzero values of `data`; 0 when there are none. A NaN value makes the result NaN.
  static double Mean(std::span<const double> data);
  /// Skewness (population moments, divisor = count) of the nonzero values of `data` about `mean`,
  /// which is used as given; 0 when there are no nonzero values, the third moment itself when the
  /// second moment is 0.
  static double Skewness(std::span<const double> data, double mean);

  /// Releases the signal and the results at once. A second call does nothing.
  void Dispose() noexcept;

 private:
  struct Impl;
  friend struct AnalysisAccess;  // for the library's own tests
  std::unique_ptr<Impl> impl_;   // null once disposed or moved from
};

}  // namespace Korvel

#endif
