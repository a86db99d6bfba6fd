// What every entry point of the C interface shares: the per-thread last-error message, the mapping of
// exceptions to status codes, and the checks of pointer and array arguments.
#ifndef KORVEL_CAPI_CAPI_INTERNAL_H
#define KORVEL_CAPI_CAPI_INTERNAL_H

#include <korvel/analysis.h>
#include <korvel/f0_contour.h>
#include <korvel/interruption.h>
#include <korvel/korvel.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

namespace Korvel::capi_internal {

// Records `message` as the calling thread's last error, with the C++ routines' parameter names
// replaced by the C interface's (fs by frequency, x_length by length, ...), and returns `status`.
// Never allocates, so that a failure can be recorded even when memory has run out.
int Fail(int status, const char* message) noexcept;

// Runs `body` and maps whatever it throws to a status: an exception unwinding into C or into a
// foreign runtime is undefined behaviour.
template <typename Body>
int Guarded(Body&& body) noexcept {
  try {
    body();
    return KORVEL_OK;
  } catch (const std::bad_alloc&) {
    return Fail(KORVEL_ERROR_OUT_OF_MEMORY, "out of memory");
  } catch (const DisposedError& e) {
    return Fail(KORVEL_ERROR_DISPOSED, e.what());
  } catch (const InterruptedError&) {
    return Fail(KORVEL_ERROR_INTERRUPTED, "interrupted by the interruption callback");
  } catch (const std::invalid_argument& e) {
    return Fail(KORVEL_ERROR_INVALID_ARGUMENT, e.what());
  } catch (const std::length_error& e) {
    return Fail(KORVEL_ERROR_LENGTH, e.what());
  } catch (const std::exception& e) {
    // Any other kind, logic errors included, is a fault of ours.
    return Fail(KORVEL_ERROR_INTERNAL, e.what());
  } catch (...) {
    return Fail(KORVEL_ERROR_INTERNAL, "unknown exception");
  }
}

// The F0 settings a caller's record gives, over the defaults for the fields its size does not cover
// (NULL: the defaults). Throws std::invalid_argument for a record size this library does not know.
F0Settings F0SettingsFromRecord(const korvel_f0_settings* settings);

template <typename T>
T& Required(T* pointer, const char* name) {
  if (pointer == nullptr) throw std::invalid_argument(std::string(name) + " must not be null");
  return *pointer;
}

template <typename T>
std::span<const T> ArrayArgument(const T* data, std::int64_t length, const char* name) {
  if (length < 0) throw std::invalid_argument(std::string(name) + " length must not be negative");
  if (data == nullptr && length > 0)
    throw std::invalid_argument(std::string(name) + " must not be null when its length > 0");
  if (static_cast<std::uint64_t>(length) > std::numeric_limits<std::size_t>::max()) {
    throw std::length_error(std::string(name) + " is longer than this platform can address");
  }
  return {data, static_cast<std::size_t>(length)};
}

}  // namespace Korvel::capi_internal

#endif
