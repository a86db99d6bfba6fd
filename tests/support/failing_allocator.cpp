#include "support/failing_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

bool g_armed = false;
long g_countdown = 0;  // while armed, the allocation that brings this to 0 fails
long g_live = 0;       // allocations made while armed and not yet released

// Each block remembers whether it was made while armed, so that releasing it later counts right.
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

}  // namespace

namespace failing_allocator {

void Arm(long n) {
  g_countdown = n;
  g_armed = true;
}
void Disarm() { g_armed = false; }
long Live() { return g_live; }
void ResetLive() { g_live = 0; }

}  // namespace failing_allocator

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
