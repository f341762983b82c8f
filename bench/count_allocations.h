// Counts the heap allocations of a benchmark process while asked to, for
// figures such as "allocations per request". Included by one translation
// unit of a benchmark binary: it replaces the global operator new and
// delete (one malloc/free pair) and aligned_alloc, which Asio takes its
// blocks (coroutine frames, handlers) from, so that the count leaves out
// neither.
//
// Counting is off until start_counting(): otherwise (the timed suites, and
// the children they fork) an allocation costs no shared atomic that the
// floors do not pay.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// g++ 12 takes the counting new (a branch before its malloc) for another
// allocator and warns at every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::bench::allocations {
inline std::atomic<std::uint64_t> counted{0};
inline std::atomic<bool> counting{false};
inline void count() {
  if (counting.load(std::memory_order_relaxed)) counted.fetch_add(1, std::memory_order_relaxed);
}
// Starts counting; the allocations counted so far.
inline std::uint64_t start_counting() {
  counting.store(true);
  return counted.load();
}
// Stops counting; the allocations counted so far.
inline std::uint64_t stop_counting() {
  counting.store(false);
  return counted.load();
}
}  // namespace corvane::bench::allocations

void* operator new(std::size_t n) {
  corvane::bench::allocations::count();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  corvane::bench::allocations::count();
  return ::memalign(align, n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
