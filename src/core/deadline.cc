#include "core/deadline.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace corvane::core {

TimePoint saturating_add(TimePoint t, Clock::duration d) {
  if (d <= Clock::duration::zero()) return t;
  if (t.time_since_epoch() > TimePoint::max().time_since_epoch() - d) return TimePoint::max();
  return t + d;
}

TimePoint saturating_deadline(TimePoint now, std::uint64_t timeout_ms) {
  using Rep = Clock::duration::rep;
  // The largest millisecond count that still fits the clock's duration.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count());
  if (timeout_ms > kMaxMs) return TimePoint::max();
  const auto timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::milliseconds(static_cast<Rep>(timeout_ms)));
  return saturating_add(now, timeout);
}

namespace detail {

asio::awaitable<bool> deadline_timer(TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  // One trip through the strand's queue: an operation whose completion was
  // queued behind the timer's finishes first and wins.
  co_await asio::post(ex, asio::use_awaitable);
  co_return true;
}

}  // namespace detail

}  // namespace corvane::core
