// Polling the caller's InterruptionCheck (korvel/interruption.h) in proportion to the work done.
#ifndef KORVEL_COMMON_INTERRUPTION_H
#define KORVEL_COMMON_INTERRUPTION_H

#include <korvel/interruption.h>

#include <cstdint>

namespace Korvel {

// One estimation's poll of its check. The estimators report each piece of work they finish with
// After(units), in samples or transform points; the check is called once 2^16 units have gathered
// since the last call, so its cost stays out of sight however cheap the pieces are, and a call
// without a check pays one predictable branch per piece.
class InterruptionPoll {
 public:
  static constexpr std::int64_t kUnitsPerPoll = std::int64_t{1} << 16;

  explicit InterruptionPoll(const InterruptionCheck& check) : check_(check ? &check : nullptr) {}

  void After(std::int64_t units) {
    if (check_ == nullptr) return;
    pending_ += units;
    if (pending_ < kUnitsPerPoll) return;
    pending_ = 0;
    if ((*check_)()) throw InterruptedError();
  }

 private:
  const InterruptionCheck* check_;
  std::int64_t pending_ = 0;
};

}  // namespace Korvel

#endif
