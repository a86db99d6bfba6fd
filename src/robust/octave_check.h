// The octave check of the robust mode: a frame whose F0 is a whole fraction (or multiple) of the
// voice's, told apart by how well each candidate's harmonics explain the signal's spectrum.
#ifndef KORVEL_ROBUST_OCTAVE_CHECK_H
#define KORVEL_ROBUST_OCTAVE_CHECK_H

#include <span>
#include <vector>

#include <korvel/interruption.h>

#include "robust/robust_f0.h"

namespace Korvel::robust_internal {

// For every voiced frame, the F0 among it and its multiples (2, 3 and 4 times, up to f0_ceil) whose
// harmonics explain the spectrum of `signal` (at fs, times `scale`) best, chosen along each voiced
// run with a cost per octave of change between neighbouring frames. A signal whose band looks like a
// phone channel's is left as it is: without its lowest harmonics the score cannot tell an F0 from
// its multiples.
void CorrectOctaves(const Band& band, SampleSource& signal, int fs, double scale, std::span<const double> times,
                    double f0_ceil, const std::vector<bool>& voiced, std::vector<double>& f0,
                    const InterruptionCheck& interruption = {});

}  // namespace Korvel::robust_internal

#endif
