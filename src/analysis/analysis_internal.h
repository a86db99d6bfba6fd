// Internals of Korvel::Analysis shared by its translation units and the tests.
#ifndef KORVEL_ANALYSIS_ANALYSIS_INTERNAL_H
#define KORVEL_ANALYSIS_ANALYSIS_INTERNAL_H

#include <korvel/analysis.h>

#include <cstddef>

namespace Korvel {

// The object's results. A new record is all zero; `fs` then holds the rate. Every non-null array
// holds `f0_length` elements (rows), and `f0_length` never changes once set.
//
// Allocation convention (the release step depends on it): `f0` and `temporal_positions` come from
// new double[f0_length]; `spectrogram` and `aperiodicity` are row tables made by AllocateRowTable
// (new double*[f0_length], each row new double[]) and released by ReleaseRowTable.
struct Params {
  int fs;
  double* f0;
  int f0_length;
  double* temporal_positions;
  double** spectrogram;
  double** aperiodicity;
};

namespace analysis_internal {

// Throws unless the object's estimation can run on `length` samples at `frequency` Hz:
// std::invalid_argument for frequency <= 0, std::length_error for signals longer than the frame
// count or the transform size rule supports.
void CheckSignalShape(std::size_t length, int frequency);

// A table of `rows` rows of `columns` doubles each, rows value-initialised to 0. If an allocation
// fails, what was allocated is released before std::bad_alloc propagates.
double** AllocateRowTable(int rows, int columns);
// Releases the `rows` rows of `table`, then the table. A null table is ignored.
void ReleaseRowTable(double** table, int rows) noexcept;

}  // namespace analysis_internal

// Test access to the private parts of Analysis.
struct AnalysisAccess {
  static Params* params(Analysis& a) { return a.params; }
  static const double* samples(Analysis& a) { return a.samples; }
  static int samples_length(Analysis& a) { return a.samples_length; }
  static void F0EstimationDIO(Analysis& a, double frame_period) { a.F0EstimationDIO(frame_period); }
  static void SpectralEnvelopeEstimation(Analysis& a, int* fft_size) { a.SpectralEnvelopeEstimation(fft_size); }
  static void AperiodicityEstimation(Analysis& a, int fft_size) { a.AperiodicityEstimation(fft_size); }
};

}  // namespace Korvel

#endif
