// Band filtering of long signals block by block. For long signals, one transform of the whole padded
// signal per band costs far more than it needs to: the band signal is the signal convolved with a
// short filter (the low-cut filter and the band's window), so it can be computed with transforms of
// a few thousand points, sharing each block's transform among all bands. The event series and the
// candidates that follow are those of the whole-signal path up to rounding; the circular wrap of the
// whole-signal transform is reproduced by reading the signal periodically with the same period.
#ifndef KORVEL_DIO_DIO_BLOCKED_H
#define KORVEL_DIO_DIO_BLOCKED_H

#include <vector>

namespace Korvel::dio_internal {

// The analysed signal: `source_length` values of `source` followed by zeros up to `y_length` values,
// each minus `mean`, then zeros up to the transform size `fft_size`, repeated with period fft_size.
struct PreparedSignal {
  const double* source;
  int source_length;
  int y_length;
  double mean;
  int fft_size;
};

// The transform size of one block for the given bands, or 0 when the whole-signal transform of
// fft_size points is small enough to be the better choice.
int BlockSizeForBandFiltering(int fft_size, double actual_fs, const double* boundary_f0_list, int number_of_bands);

// Whether the signal holds a stretch of identical samples (digital silence, or DC) long enough to
// fill a large part of a block. There the band signal of the whole-signal path is rounding noise
// from a transform of the whole signal, which no block-wise computation reproduces: constant blocks
// would give a rounding pattern repeating block after block, or no crossings at all, and either can
// look like a steady pitch. Such signals keep the whole-signal path.
bool HasLongConstantStretch(const double* source, int source_length, int block_size);

// Fills the candidate and score tables exactly as GetSpectrumForEstimation followed by
// GetF0CandidatesAndScores do, computing each band signal block by block with transforms of
// block_size points.
void GetF0CandidatesAndScoresBlocked(const PreparedSignal& signal, int block_size, const double* boundary_f0_list,
                                     int number_of_bands, double actual_fs, const double* temporal_positions,
                                     int f0_length, double f0_floor, double f0_ceil, double* const* raw_f0_candidates,
                                     double* const* raw_f0_scores);

}  // namespace Korvel::dio_internal

#endif
