// For the tests of the transform layer itself: a bare plan (fft_plan) released at the end of scope.
// The library's own code runs its transforms through RealFFTOwner (common/fft.h).
#ifndef KORVEL_TESTS_SUPPORT_FFT_PLAN_OWNER_H
#define KORVEL_TESTS_SUPPORT_FFT_PLAN_OWNER_H

#include "common/fft.h"

namespace Korvel {

class FftPlanOwner {
 public:
  explicit FftPlanOwner(fft_plan plan) : plan_(plan) {}
  ~FftPlanOwner() { fft_destroy_plan(plan_); }
  FftPlanOwner(const FftPlanOwner&) = delete;
  FftPlanOwner& operator=(const FftPlanOwner&) = delete;
  fft_plan& get() { return plan_; }
  void execute() const { fft_execute(plan_); }

 private:
  fft_plan plan_;
};

}  // namespace Korvel

#endif
