// Stopping a long call early: an optional check that the estimators poll while they work.
//
// Every estimation that can run for long (Dio, StoneMask, CheapTrick, D4C, F0Contour and
// Analysis::F0) has an overload taking an InterruptionCheck. The check is polled on the calling
// thread between pieces of work: Dio between blocks of the signal (or between bands, for the signals
// it filters whole), StoneMask, CheapTrick and D4C between frames. It is called once about 2^16
// samples or transform points of work have been done since the last poll, that is every few tenths
// of a millisecond on a current processor, and never more often than once per piece.
//
// When the check returns true, the call stops and throws InterruptedError; an exception the check
// throws itself propagates unchanged. Either way the call leaves no object half built: F0Contour
// returns nothing, Analysis::F0 keeps the object's previous contour, and only the caller-owned output
// arrays of Dio, StoneMask, CheapTrick and D4C may hold partial results. A call whose check never asks
// it to stop gives bit for bit the results of the same call without a check, and an empty check (the
// default) is never called.
#ifndef KORVEL_INTERRUPTION_H
#define KORVEL_INTERRUPTION_H

#include <korvel/export.h>

// Every C++ header includes this one: on Windows the DLL has no C++ interface (see export.h).
#ifdef KORVEL_DLL_HAS_NO_CXX
#error \
    "korvel.dll offers the C interface only (korvel/korvel.h); C++ programs on Windows link the static library (add Korvel with add_subdirectory and link Korvel::korvel)"
#endif

#include <functional>
#include <stdexcept>

namespace Korvel {

/// Asked now and then whether the running call should stop; return true to stop it. A typical check
/// reads a flag that a signal handler or another thread sets (a std::atomic<bool>, say). It runs on
/// the thread of the call, while the call holds no lock of the library's.
using InterruptionCheck = std::function<bool()>;

/// Thrown by a call whose InterruptionCheck returned true.
class KORVEL_API InterruptedError : public std::runtime_error {
 public:
  InterruptedError();
  ~InterruptedError() override;
};

}  // namespace Korvel

#endif
