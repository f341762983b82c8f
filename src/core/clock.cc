/*
 * Builds deadlines on the steady clock, clamping at TimePoint::max() where adding would overflow.
 */
#include "core/clock.h"

namespace corvane::core {

TimePoint saturating_add(TimePoint t, Clock::duration d) {
  if (d <= Clock::duration::zero()) return t;
  // Tested as max minus d so the comparison cannot itself overflow; d is positive here.
  if (t.time_since_epoch() > TimePoint::max().time_since_epoch() - d) return TimePoint::max();
  return t + d;
}

TimePoint saturating_deadline(TimePoint now, std::uint64_t timeout_ms) {
  using Rep = Clock::duration::rep;
  // The largest millisecond count that still fits the clock's duration.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count());
  // Checked before narrowing to Rep, so a timeout of 2^64-1 ms returns max at once.
  if (timeout_ms > kMaxMs) return TimePoint::max();
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::milliseconds(static_cast<Rep>(timeout_ms)));
  return saturating_add(now, timeout);
}

}  // namespace corvane::core
