// Deadlines: saturating steady-clock arithmetic, the race of an operation
// against a timer, and the readiness wait that lets a reader respect a
// deadline without ever cancelling a read in the middle of a frame.
//
// Contract (which threads may call what):
//   - saturating_deadline / saturating_add are pure; any thread.
//   - with_deadline runs the race on the strand it is given (hopping there
//     and back when the caller runs elsewhere). The operation and the timer
//     run on that strand, so cancellation reaches the operation on its own
//     executor. The strand may be any executor on which handlers never run
//     concurrently (a strand, or an io_context run by one thread).
//   - wait_readable runs on the socket's executor, like any socket operation.
//
// Rule of the race: the operation is started first, then the timer; when the
// timer fires, the race yields once through the strand's queue before
// declaring the deadline passed, so an operation whose completion was already
// queued at that moment (it finished in the same step as the deadline) still
// wins. A deadline already past when the race starts therefore still lets an
// operation that can complete at once (a stored permit, bytes already
// buffered, room in the socket buffer) complete. The losing operation is
// cancelled and awaited before with_deadline returns; it consumes nothing
// that the race then discards (a Notification gives a permit back, a
// readiness wait reads no byte).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::core {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// now + timeout_ms, or TimePoint::max() when that would overflow: a timeout
// of 2^64-1 ms is simply "never".
TimePoint saturating_deadline(TimePoint now, std::uint64_t timeout_ms);
inline TimePoint deadline_after_ms(std::uint64_t timeout_ms) { return saturating_deadline(Clock::now(), timeout_ms); }
// t + d for a non-negative d, saturating at TimePoint::max().
// REQUIRES: d >= 0
TimePoint saturating_add(TimePoint t, Clock::duration d);

namespace detail {

// Sleeps until `deadline`, then yields once through the executor's queue:
// true. Cancelled first: false (without throwing, since the operation
// winning its race is the common case and must not cost an exception).
asio::awaitable<bool> deadline_timer(TimePoint deadline);

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  T value = co_await std::move(op);
  co_return std::optional<T>(std::move(value));
}

inline asio::awaitable<bool> as_flag(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// The race itself, on the current executor (the strand).
template <class T>
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto op_task = asio::co_spawn(ex, as_optional(std::move(op)), asio::experimental::deferred);
  auto timer_task = asio::co_spawn(ex, deadline_timer(deadline), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(op_task), std::move(timer_task));
  // The first to finish, success or exception, cancels the other; `||` would
  // keep waiting for the timer after an exception and report a time-out.
  auto until_first = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, op_value, timer_error, timer_fired] = co_await std::move(until_first);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(op_value);
  }
  if (!timer_error && timer_fired) co_return std::nullopt;  // the deadline passed
  // The timer did not fire: the race itself was cancelled from outside.
  if (!op_error) co_return std::move(op_value);
  std::rethrow_exception(op_error);
}

}  // namespace detail

// Runs `op` on `strand` until it completes or `deadline` passes: the value,
// or nullopt when the deadline passed first (the operation was cancelled).
// An exception escaping `op` is rethrown.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::any_io_executor strand, TimePoint deadline,
                                                asio::awaitable<T> op) {
  auto current = co_await asio::this_coro::executor;
  if (current == strand) {
    auto here = detail::race(std::move(op), deadline);
    co_return co_await std::move(here);
  }
  auto hop = asio::co_spawn(strand, detail::race(std::move(op), deadline), asio::use_awaitable);
  co_return co_await std::move(hop);
}

// For an operation without a value: true when it completed in time.
inline asio::awaitable<bool> with_deadline(asio::any_io_executor strand, TimePoint deadline,
                                           asio::awaitable<void> op) {
  auto flagged = with_deadline(std::move(strand), deadline, detail::as_flag(std::move(op)));
  auto result = co_await std::move(flagged);
  co_return result.has_value();
}

// Waits until `socket` has bytes to read (or end of stream, or an error) and
// consumes nothing: racing this against a timer, then reading without
// blocking, is how a deadline is kept without splitting a frame. The
// result is the wait's error (operation_aborted when cancelled).
template <class Socket>
asio::awaitable<std::error_code> wait_readable(Socket& socket) {
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await socket.async_wait(Socket::wait_read, token);
  co_return ec;
}

// As wait_readable, for room to write.
template <class Socket>
asio::awaitable<std::error_code> wait_writable(Socket& socket) {
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await socket.async_wait(Socket::wait_write, token);
  co_return ec;
}

}  // namespace corvane::core
