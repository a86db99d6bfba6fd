// Allocation failures: every allocation the object makes is made to fail in turn, and nothing may
// leak or be left inconsistent. The global allocation functions are replaced to count and fail.
#include <gtest/gtest.h>
#include <korvel/analysis.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "analysis/synthetic_signals.h"

namespace {

bool g_armed = false;
long g_countdown = 0;  // while armed, the allocation that brings this to 0 fails
long g_live = 0;       // allocations made while armed and not yet released

struct Header {
  bool tracked;
  alignas(std::max_align_t) unsigned char payload[1];
};
constexpr std::size_t kHeader = offsetof(Header, payload);

void* Allocate(std::size_t size) {
  if (g_armed && --g_countdown == 0) throw std::bad_alloc();
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + (size == 0 ? 1 : size)));
  if (block == nullptr) throw std::bad_alloc();
  reinterpret_cast<Header*>(block)->tracked = g_armed;
  if (g_armed) ++g_live;
  return block + kHeader;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  if (reinterpret_cast<Header*>(block)->tracked) --g_live;
  std::free(block);
}

// Counts and fails the allocations made by `body`: the n-th one fails.
template <typename Body>
void WithFailureAt(long n, Body body) {
  g_countdown = n;
  g_armed = true;
  try {
    body();
  } catch (...) {
    g_armed = false;
    throw;
  }
  g_armed = false;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace Korvel {
namespace {

TEST(AnalysisAllocationTest, ConstructorReleasesWhatItAllocatedBeforeThrowing) {
  const std::vector<std::int16_t> samples(800, 1000);
  bool constructed = false;
  for (long n = 1; n < 100 && !constructed; ++n) {
    g_live = 0;
    try {
      WithFailureAt(n, [&] {
        Analysis a(samples, 8000);
        constructed = true;
      });
    } catch (const std::bad_alloc&) {
      EXPECT_FALSE(constructed);
    }
    EXPECT_EQ(g_live, 0) << "failure at allocation " << n;
  }
  EXPECT_TRUE(constructed);
}

TEST(AnalysisAllocationTest, F0SurvivesAFailureAtEveryAllocation) {
  const std::vector<double> x = testing::HarmonicSignal(8000, 0.2, [](double) { return 200.0; });
  Analysis a(testing::ToFloat(x), 8000);
  const std::vector<double> expected = a.F0();  // also fills the transform caches, which persist
  bool succeeded = false;
  long failures = 0;
  for (long n = 1; n < 100000 && !succeeded; ++n) {
    g_live = 0;
    std::vector<double> f0;
    try {
      WithFailureAt(n, [&] {
        f0 = a.F0();
        succeeded = true;
      });
    } catch (const std::bad_alloc&) {
      ++failures;
      // The object's own two arrays may hold a partial result; nothing else may remain.
      EXPECT_LE(g_live, 2) << "failure at allocation " << n;
      ASSERT_EQ(a.F0(), expected) << "object unusable after a failure at allocation " << n;
      continue;
    }
    EXPECT_EQ(f0, expected);
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(failures, 10);
}

}  // namespace
}  // namespace Korvel
