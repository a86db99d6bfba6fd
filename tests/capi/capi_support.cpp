// C++ side of the C interface test: failure injection for operator new, and the C++ API's own contour
// to compare the C interface with.
#include <korvel/analysis.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

namespace {
// -1: no failure pending; n >= 0: the allocation after the next n succeeding ones fails.
std::atomic<long> allocations_before_failure{-1};
}  // namespace

void* operator new(std::size_t size) {
  long left = allocations_before_failure.load();
  while (left >= 0 && !allocations_before_failure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern "C" {

void support_fail_allocation_after(long successes) { allocations_before_failure.store(successes); }

int support_allocation_failure_pending(void) { return allocations_before_failure.load() >= 0; }

// The C++ API's contour of the same samples; returns the frame count, or -1 if it exceeds `capacity`.
int32_t support_cpp_f0_int16(const int16_t* samples, int64_t length, int32_t frequency, double* f0, int32_t capacity) {
  Korvel::Analysis analysis(std::span<const std::int16_t>(samples, static_cast<std::size_t>(length)), frequency);
  const std::vector<double> contour = analysis.F0();
  if (contour.size() > static_cast<std::size_t>(capacity)) return -1;
  for (std::size_t i = 0; i < contour.size(); ++i) f0[i] = contour[i];
  return static_cast<int32_t>(contour.size());
}

}  // extern "C"

// The C++ API's results for the estimators of the C interface.
#include <korvel/band_check.h>
#include <korvel/cheaptrick.h>
#include <korvel/d4c.h>
#include <korvel/f0_contour.h>

extern "C" {

// F0Contour with the given settings; returns the frame count, or -1 if it exceeds `capacity`.
int32_t support_cpp_f0_contour(const double* x, int64_t length, int32_t frequency, double frame_period, double f0_floor,
                               double f0_ceil, int speed, int refine, int robust, double* times, double* f0,
                               int32_t capacity) {
  Korvel::F0Settings settings;
  settings.dio.frame_period = frame_period;
  settings.dio.f0_floor = f0_floor;
  settings.dio.f0_ceil = f0_ceil;
  settings.dio.speed = speed;
  settings.refine = refine != 0;
  settings.robust = robust != 0;
  const Korvel::F0Track track =
      Korvel::F0Contour(std::span<const double>(x, static_cast<std::size_t>(length)), frequency, settings);
  if (track.f0.size() > static_cast<std::size_t>(capacity)) return -1;
  for (std::size_t i = 0; i < track.f0.size(); ++i) {
    times[i] = track.temporal_positions[i];
    f0[i] = track.f0[i];
  }
  return static_cast<int32_t>(track.f0.size());
}

// CheapTrick (kind 0, with q1 and fft_size) or D4C (kind 1, with fft_size and q1 as the threshold) into
// one block of rows.
void support_cpp_rows(int kind, const double* x, int32_t length, int32_t frequency, const double* times,
                      const double* f0, int32_t frames, double q1_or_threshold, int32_t fft_size, double* out) {
  std::vector<double*> rows(static_cast<std::size_t>(frames));
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = out + i * static_cast<std::size_t>(fft_size / 2 + 1);
  if (kind == 0) {
    Korvel::CheapTrickOption option{q1_or_threshold, 71.0, fft_size};
    Korvel::CheapTrick(x, length, frequency, times, f0, frames, &option, rows.data());
  } else {
    Korvel::D4COption option{q1_or_threshold};
    Korvel::D4C(x, length, frequency, times, f0, frames, fft_size, &option, rows.data());
  }
}

// CheckTelephoneBand: the verdict, its four levels into levels[0 .. 3] (low edge, high edge, low
// side, high side) and the count of windows.
int support_cpp_band_check(const double* x, int64_t length, int32_t frequency, double* levels, int64_t* windows) {
  const Korvel::TelephoneBandCheck check =
      Korvel::CheckTelephoneBand(std::span<const double>(x, static_cast<std::size_t>(length)), frequency);
  levels[0] = check.low_edge_db;
  levels[1] = check.high_edge_db;
  levels[2] = check.low_side_db;
  levels[3] = check.high_side_db;
  *windows = check.windows;
  return check.telephone_band ? 1 : 0;
}

}  // extern "C"
