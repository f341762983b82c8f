// A test-only hook that makes native work throw, so that tests can show a
// C++ exception reaching Python through each kind of entry point.
//
// The environment variable CORVANE_DEBUG_FAULTS, read once when the module
// is imported, arms one throw per named point: a comma-separated list of
// "point:kind", where point is one of "query" (inside a Client query, with
// the cache read lock held), "view" (inside a NativeSnapshot method) and
// "wait" (inside a wait step, with the interpreter lock released; not the
// waits of start() and leave() for a beat) and
// "handler" (in an RpcServer handler job, with the interpreter lock taken
// by its pool thread), and kind
// is "logic" (std::logic_error) or "bad_alloc". Each armed point throws
// once, at its next pass, and is then disarmed. Unset, the check at each
// point is one relaxed atomic load.
#pragma once

#include <atomic>

namespace corvane::python {

enum class FaultPoint : unsigned { query = 0, view = 1, wait = 2, handler = 3 };

namespace detail {
// Bit 2*point: armed; bit 2*point+1: throw bad_alloc rather than logic_error.
inline std::atomic<unsigned> g_armed_faults{0};
void fire_fault(FaultPoint point);
}  // namespace detail

// Arms the points named by CORVANE_DEBUG_FAULTS. Called once, at import.
void arm_faults_from_environment();

// Throws when `point` is armed (once); otherwise does nothing.
inline void fault_point(FaultPoint point) {
  const unsigned bit = 1u << (2 * static_cast<unsigned>(point));
  if (detail::g_armed_faults.load(std::memory_order_relaxed) & bit) [[unlikely]] {
    detail::fire_fault(point);
  }
}

}  // namespace corvane::python
