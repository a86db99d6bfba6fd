// Allocation failure injection for tests: linking failing_allocator.cpp into a test executable
// replaces the global allocation functions. While armed, the n-th allocation throws std::bad_alloc,
// and the allocations made while armed are counted until they are released. Not thread-safe: for
// single-threaded tests of what an operation leaves behind when memory runs out.
#ifndef KORVEL_TESTS_SUPPORT_FAILING_ALLOCATOR_H
#define KORVEL_TESTS_SUPPORT_FAILING_ALLOCATOR_H

namespace failing_allocator {

// From now on the n-th allocation fails (n >= 1); allocations are tracked until Disarm().
void Arm(long n);
void Disarm();
// Allocations made while armed and not yet released.
long Live();
void ResetLive();

}  // namespace failing_allocator

#endif
