#include "core/deadline.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace corvane::core {

namespace detail {

asio::awaitable<bool> deadline_timer(TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  // A cancellation that arrives once the timer has fired (the other branch
  // finished in the same step) must not turn the yield below into a thrown
  // operation_aborted: the race is decided by then, and false says so.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(ex, deadline);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  auto cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return false;
  // One trip through the strand's queue: an operation whose completion was
  // queued behind the timer's finishes first and wins.
  co_await asio::post(ex, asio::use_awaitable);
  co_return true;
}

}  // namespace detail

}  // namespace corvane::core
