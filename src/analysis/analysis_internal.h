// The insides of Korvel::Analysis, for its translation units and the tests. Not installed.
#ifndef KORVEL_ANALYSIS_ANALYSIS_INTERNAL_H
#define KORVEL_ANALYSIS_ANALYSIS_INTERNAL_H

#include <korvel/analysis.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "common/row_table.h"

namespace Korvel {

// The object's results. A new record is empty; `fs` holds the rate. Every non-empty array holds
// `f0_length` elements (rows), and `f0_length` never changes once set. The spectral tables are
// filled by the internal operations only.
struct Params {
  int fs = 0;
  std::vector<double> f0;
  int f0_length = 0;
  std::vector<double> temporal_positions;
  RowTable spectrogram;
  RowTable aperiodicity;
};

struct Analysis::Impl {
  Impl(std::vector<double> converted, int fs) : samples(std::move(converted)) { params.fs = fs; }

  std::vector<double> samples;  // the converted signal, fixed for the object's life
  Params params;

  // Dio and StoneMask into the record at the given frame period (F0 uses 5 ms).
  void F0EstimationDIO(double frame_period, const InterruptionCheck& interruption = {});
  // CheapTrick over the stored contour into params.spectrogram; writes its transform size.
  void SpectralEnvelopeEstimation(int* fft_size);
  // D4C over the stored contour into params.aperiodicity.
  void AperiodicityEstimation(int fft_size);
};

namespace analysis_internal {

// Throws unless the object's estimation can run on `length` samples at `frequency` Hz:
// std::invalid_argument for frequency <= 0, std::length_error for signals longer than the frame
// count or the transform size rule supports.
void CheckSignalShape(std::size_t length, int frequency);

}  // namespace analysis_internal

// Test access to the insides of Analysis. Each operation throws DisposedError on a released object,
// except params(), which is null then.
struct AnalysisAccess {
  static Params* params(Analysis& a) { return a.impl_ ? &a.impl_->params : nullptr; }
  static const double* samples(Analysis& a) { return a.impl_->samples.data(); }
  static int samples_length(Analysis& a) { return static_cast<int>(a.impl_->samples.size()); }
  static void F0EstimationDIO(Analysis& a, double frame_period) { Open(a).F0EstimationDIO(frame_period); }
  static void SpectralEnvelopeEstimation(Analysis& a, int* fft_size) { Open(a).SpectralEnvelopeEstimation(fft_size); }
  static void AperiodicityEstimation(Analysis& a, int fft_size) { Open(a).AperiodicityEstimation(fft_size); }
  // The object's insides; throws DisposedError when it has none.
  static Analysis::Impl& Open(Analysis& a);
};

}  // namespace Korvel

#endif
