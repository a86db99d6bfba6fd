// StoneMask: refines an F0 contour from the instantaneous frequencies of the first harmonics.
//
// Thread safety: StoneMask keeps no state; calls on different output arrays may run on any number of
// threads at once.
#ifndef KORVEL_STONEMASK_H
#define KORVEL_STONEMASK_H

#include <korvel/export.h>
#include <korvel/interruption.h>

namespace Korvel {

/// Refines each frame of `f0` (Hz, 0 = unvoiced) independently: the signal x[0 .. x_length-1] at
/// `fs` Hz is windowed around temporal_positions[i] (seconds) with a Blackman window three periods
/// long; an amplitude-weighted mean of the instantaneous frequencies of the first two, then six,
/// harmonics replaces the value. Writes `f0_length` values into the caller-owned `refined_f0`:
///  - 0 where f0[i] is not in (40, fs / 12] (unvoiced frames, 0, among them) or the signal is
///    empty;
///  - f0[i] unchanged where the estimate deviates from it by more than 20 % (silence, for example);
///  - the estimate otherwise.
/// Window positions outside the signal repeat its first or last sample. Harmonics whose bin lies
/// above the Nyquist bin contribute nothing.
///
/// Throws std::invalid_argument, before writing anything, unless fs > 0, x_length >= 0,
/// f0_length >= 0, the pointers are non-null (x may be null when x_length is 0; the arrays may be
/// null when f0_length is 0), and every frame is one the estimator can place: temporal_positions[i]
/// finite with |temporal_positions[i]| * fs below 2^31 - 1, and f0[i] finite (NaN is no mark of an
/// unvoiced frame; 0 is). The message names the first offending index. std::bad_alloc when memory
/// runs out.
///
/// Cost: in proportion to the frames refined times their windows (3 * fs / f0[i] samples each).
KORVEL_API void StoneMask(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0,
                          int f0_length, double* refined_f0);
/// The same, polling `interruption` between frames (korvel/interruption.h): throws InterruptedError
/// when it asks the call to stop, with the frames before that refined in `refined_f0`.
KORVEL_API void StoneMask(const double* x, int x_length, int fs, const double* temporal_positions, const double* f0,
                          int f0_length, double* refined_f0, const InterruptionCheck& interruption);

}  // namespace Korvel

#endif
