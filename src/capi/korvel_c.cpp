// The C interface over Korvel::Analysis, the status descriptions and the versions. Every entry point
// catches everything and maps it to a status (capi_internal.h).
#include <korvel/analysis.h>
#include <korvel/dio.h>
#include <korvel/f0_contour.h>
#include <korvel/korvel.h>
#include <korvel/version.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capi/capi_internal.h"

// Hands a Korvel::Analysis to C callers as an opaque heap object, together with the frame count of
// its contour, worked out once at creation. Create builds the object inside Guarded and counts it.
// Calls that read the analysis go through Live, which refuses null and disposed handles. Disposal
// frees the analysis but keeps the handle, so later use is reported as a status; only deletion
// frees the handle and lowers the count. The mean and skewness functions work on plain arrays and
// need no handle.
struct korvel_analysis {
  korvel_analysis(Korvel::Analysis&& a, std::int32_t frame_count) : analysis(std::move(a)), frames(frame_count) {}

  Korvel::Analysis analysis;
  // Kept so that the frame count can be answered, and a capacity checked, without computing the
  // contour.
  std::int32_t frames;
  // Set by korvel_analysis_dispose and tested by Live; nothing sets it back.
  bool disposed = false;
};

using Korvel::capi_internal::ArrayArgument;
using Korvel::capi_internal::Guarded;
using Korvel::capi_internal::Required;

namespace {

constexpr double kFramePeriod = Korvel::F0Settings{}.dio.frame_period;  // ms, the grid of Korvel::Analysis::F0

// Handles created and not yet deleted; a disposed one still counts. Relaxed order is enough
// because no other data is published through this number.
std::atomic<std::int64_t> live_handles{0};

// Throws for null and disposed handles, with a different status for each, so it may be called only
// inside Guarded.
const korvel_analysis& Live(const korvel_analysis* analysis) {
  const korvel_analysis& a = Required(analysis, "analysis");
  if (a.disposed) throw Korvel::DisposedError("analysis used after korvel_analysis_dispose");
  return a;
}

template <typename Sample>
korvel_analysis* Create(const Sample* samples, std::int64_t length, std::int32_t frequency, int* status) noexcept {
  // Declared outside the guarded body so that the object outlives it. Ownership passes to the
  // caller only at the release below, after success is certain.
  std::unique_ptr<korvel_analysis> created;
  const int result = Guarded([&] {
    Korvel::Analysis analysis(ArrayArgument(samples, length, "samples"), frequency);
    // The constructor has checked the rate and that the length fits an int.
    const int frames = Korvel::GetSamplesForDIO(frequency, static_cast<int>(length), kFramePeriod);
    created = std::make_unique<korvel_analysis>(std::move(analysis), frames);
  });
  // The status pointer is optional, and is written on success as well as on failure.
  if (status != nullptr) *status = result;
  if (result != KORVEL_OK) return nullptr;
  live_handles.fetch_add(1, std::memory_order_relaxed);
  return created.release();
}

}  // namespace

extern "C" {

// The result is a string literal: the caller must not free it, and later calls do not change it,
// unlike the last-error message.
const char* korvel_strerror(int status) noexcept {
  switch (status) {
    case KORVEL_OK:
      return "success";
    case KORVEL_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case KORVEL_ERROR_LENGTH:
      return "length out of range";
    case KORVEL_ERROR_DISPOSED:
      return "object already disposed";
    case KORVEL_ERROR_OUT_OF_MEMORY:
      return "out of memory";
    case KORVEL_ERROR_INTERNAL:
      return "internal error";
    case KORVEL_ERROR_INTERRUPTED:
      return "interrupted";
    default:
      return "unknown status";
  }
}

const char* korvel_version(void) noexcept { return Korvel::Version(); }

int32_t korvel_c_api_version(void) noexcept { return KORVEL_C_API_VERSION; }

korvel_analysis* korvel_analysis_new_int16(const int16_t* samples, int64_t length, int32_t frequency,
                                           int* status) noexcept {
  return Create(samples, length, frequency, status);
}

korvel_analysis* korvel_analysis_new_float(const float* samples, int64_t length, int32_t frequency,
                                           int* status) noexcept {
  return Create(samples, length, frequency, status);
}

// The handle's own memory stays valid, which is what allows later calls to report
// KORVEL_ERROR_DISPOSED. It still has to be deleted.
void korvel_analysis_dispose(korvel_analysis* analysis) noexcept {
  if (analysis == nullptr) return;
  analysis->analysis.Dispose();
  analysis->disposed = true;
}

// Works with or without an earlier dispose. A null handle returns before the counter, which would
// otherwise drift below the true number.
void korvel_analysis_delete(korvel_analysis* analysis) noexcept {
  if (analysis == nullptr) return;
  delete analysis;
  live_handles.fetch_sub(1, std::memory_order_relaxed);
}

int korvel_analysis_frame_count(const korvel_analysis* analysis, int32_t* frames) noexcept {
  return Guarded([&] {
    const std::int32_t count = Live(analysis).frames;
    Required(frames, "frames") = count;
  });
}

int korvel_analysis_f0(korvel_analysis* analysis, double* f0, int32_t capacity) noexcept {
  return Guarded([&] {
    const std::int32_t frames = Live(analysis).frames;
    Required(f0, "f0");
    // Tested against the stored count, so a short array is refused before F0 does its work.
    if (capacity < frames) {
      throw std::length_error("f0 holds " + std::to_string(capacity) + " values but the contour has " +
                              std::to_string(frames) + " frames");
    }
    const std::vector<double> contour = analysis->analysis.F0();
    // The capacity was checked against the announced count, so a longer contour could run past the
    // caller's array. A mismatch ends as KORVEL_ERROR_INTERNAL.
    if (contour.size() != static_cast<std::size_t>(frames)) {
      throw std::runtime_error("the contour has " + std::to_string(contour.size()) + " frames, " +
                               std::to_string(frames) + " were announced");
    }
    std::copy(contour.begin(), contour.end(), f0);
  });
}

int korvel_analysis_mean(const double* data, int64_t length, double* result) noexcept {
  return Guarded([&] {
    const std::span<const double> values = ArrayArgument(data, length, "data");
    // The right side of an assignment is evaluated first, so an error from Mean is reported ahead
    // of a null result pointer.
    Required(result, "result") = Korvel::Analysis::Mean(values);
  });
}

int korvel_analysis_skewness(const double* data, int64_t length, double mean, double* result) noexcept {
  return Guarded([&] {
    const std::span<const double> values = ArrayArgument(data, length, "data");
    Required(result, "result") = Korvel::Analysis::Skewness(values, mean);
  });
}

int64_t korvel_analysis_live_count(void) noexcept { return live_handles.load(std::memory_order_relaxed); }

}  // extern "C"
