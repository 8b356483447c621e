#include "testing/allocation_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

void note(std::size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) {
  note(size);
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every replaceable form that allocates with malloc is replaced, with its matching
// deallocation, so that no block crosses between this allocator and another one (a
// sanitizer's, for instance). The aligned forms are left alone, in pairs.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace testing_support {

AllocationProbe::AllocationProbe() {
  g_largest.store(0, std::memory_order_relaxed);
  g_watching.store(true, std::memory_order_relaxed);
}

AllocationProbe::~AllocationProbe() {
  g_watching.store(false, std::memory_order_relaxed);
}

std::size_t AllocationProbe::largest() const {
  return g_largest.load(std::memory_order_relaxed);
}

}  // namespace testing_support
