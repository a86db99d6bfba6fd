// Allocation failures: every allocation the object makes is made to fail in turn, and nothing may
// leak or be left inconsistent. The global allocation functions are replaced to count and fail.
#include <gtest/gtest.h>
#include <korvel/analysis.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "support/failing_allocator.h"
#include "support/synthetic_signals.h"

namespace {

// Counts and fails the allocations made by `body`: the n-th one fails.
template <typename Body>
void WithFailureAt(long n, Body body) {
  failing_allocator::Arm(n);
  try {
    body();
  } catch (...) {
    failing_allocator::Disarm();
    throw;
  }
  failing_allocator::Disarm();
}

}  // namespace

namespace Korvel {
namespace {

TEST(AnalysisAllocationTest, ConstructorReleasesWhatItAllocatedBeforeThrowing) {
  const std::vector<std::int16_t> samples(800, 1000);
  bool constructed = false;
  for (long n = 1; n < 100 && !constructed; ++n) {
    failing_allocator::ResetLive();
    try {
      WithFailureAt(n, [&] {
        Analysis a(samples, 8000);
        constructed = true;
      });
    } catch (const std::bad_alloc&) {
      EXPECT_FALSE(constructed);
    }
    EXPECT_EQ(failing_allocator::Live(), 0) << "failure at allocation " << n;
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
    failing_allocator::ResetLive();
    std::vector<double> f0;
    try {
      WithFailureAt(n, [&] {
        f0 = a.F0();
        succeeded = true;
      });
    } catch (const std::bad_alloc&) {
      ++failures;
      // The object's own two arrays may hold a partial result; nothing else may remain.
      EXPECT_LE(failing_allocator::Live(), 2) << "failure at allocation " << n;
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
