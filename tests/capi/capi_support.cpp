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
