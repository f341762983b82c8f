// The clock of every deadline and elapsed time, and saturating arithmetic on
// it: `now + timeout` clamps at the clock's last instant instead of wrapping,
// so a timeout of 2^64-1 ms simply means "never".
//
// Pure functions over values: any thread. No Asio here, so synchronous code
// (the registry's state, the fuzz targets) can use it.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::core {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// now + timeout_ms, or TimePoint::max() when that would overflow.
TimePoint saturating_deadline(TimePoint now, std::uint64_t timeout_ms);
inline TimePoint deadline_after_ms(std::uint64_t timeout_ms) { return saturating_deadline(Clock::now(), timeout_ms); }
// t + d for a non-negative d, saturating at TimePoint::max().
// REQUIRES: d >= 0
TimePoint saturating_add(TimePoint t, Clock::duration d);

}  // namespace corvane::core
