// Blocking waits of the Python layer, cut into short slices so that a
// waiting thread still runs Python's signal handlers (Ctrl-C ends a wait
// that has no deadline). The interpreter lock is released for each slice
// and taken back between slices only to run the handlers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/deadline.h"
#include "membership/wait.h"
#include "python/compat.h"
#include "python/fault.h"
#include "python/gil.h"

namespace corvane::python {

// The longest a slice blocks before the handlers run.
inline constexpr std::uint64_t kWaitSliceMs = 100;

enum class SlicedWait { done, deadline, interrupted };

// Calls step(slice) with the interpreter lock released until it returns
// true (done) or the deadline passes (deadline; no timeout = none). Between
// slices runs the signal handlers: one that raises ends the wait
// (interrupted, with its exception set). `step` must block for at most
// `slice`; the slice is zero only when the timeout is (one look, no wait).
// An exception thrown by `step` ends the wait: it is rethrown once the
// interpreter lock is taken back. Each slice passes the test hook's "wait"
// fault point unless `faultable` is false (the waits of start() and leave()
// for a beat, which every test of that point passes on its way).
// REQUIRES: the interpreter lock is held
template <class Step>
SlicedWait wait_in_slices(std::optional<std::uint64_t> timeout_ms, Step step, bool faultable = true) {
  // No timeout: TimePoint::max(), which the clock never reaches.
  const core::TimePoint deadline = timeout_ms ? core::deadline_after_ms(*timeout_ms) : core::TimePoint::max();
  for (;;) {
    const core::TimePoint now = core::Clock::now();
    const auto left = now >= deadline ? core::Clock::duration::zero() : deadline - now;
    const auto left_ms = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    const std::uint64_t slice_ms = std::min(left_ms, kWaitSliceMs);
    const bool over = without_gil([&] {
      if (faultable) fault_point(FaultPoint::wait);
      return static_cast<bool>(step(membership::Millis(slice_ms)));
    });
    if (over) return SlicedWait::done;
    if (core::Clock::now() >= deadline) return SlicedWait::deadline;
    if (PyErr_CheckSignals() < 0) return SlicedWait::interrupted;
  }
}

}  // namespace corvane::python
