/*
 * Defines the exception InterruptionPoll::After throws when the caller's check returns true.
 */
#include <korvel/interruption.h>

namespace Korvel {

InterruptedError::InterruptedError() : std::runtime_error("the call was interrupted by its InterruptionCheck") {}
InterruptedError::~InterruptedError() = default;

}  // namespace Korvel
