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

}  // namespace

// The replaceable global allocation functions; the other forms (arrays, nothrow)
// forward to these.
void* operator new(std::size_t size) {
  note(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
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
