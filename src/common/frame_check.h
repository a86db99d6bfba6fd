// The rule StoneMask, CheapTrick and D4C share for the frames a caller gives them.
#ifndef KORVEL_COMMON_FRAME_CHECK_H
#define KORVEL_COMMON_FRAME_CHECK_H

#include <cmath>

#include "common/text.h"

namespace Korvel {

// A frame time must be finite and name a sample position that an int holds (|t| * fs < 2^31 - 1):
// beyond that the window's position saturates, and what came back would look analysed while it
// analysed nothing of the signal. Frames before the start or after the end of the signal within
// that range are fine (their windows repeat the edge samples). An F0 must be finite: 0 marks an
// unvoiced frame, and NaN is no way of saying so here.
inline void CheckFrame(const char* estimator, int i, double time, double f0, int fs) {
  if (!std::isfinite(time))
    RefuseArgument(estimator, "temporal_positions[" + NumberText(i) + "] must be finite, got " + NumberText(time));
  if (!(std::fabs(time) * fs < 2147483647.0))
    RefuseArgument(estimator, "temporal_positions[" + NumberText(i) + "] = " + NumberText(time) +
                                  " s is beyond every sample position: |t| * fs must stay below 2^31 - 1 (fs " +
                                  NumberText(fs) + " Hz)");
  if (!std::isfinite(f0))
    RefuseArgument(estimator,
                   "f0[" + NumberText(i) + "] must be finite, got " + NumberText(f0) + " (unvoiced frames are 0)");
}

}  // namespace Korvel

#endif
