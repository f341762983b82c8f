// Races: an operation against a deadline, or against any other awaitable
// that may stop it (a wake-up), with the loser cancelled and awaited.
//
// Contract (which threads may call what):
//   - run_unless runs both branches on the current executor, which must be
//     a strand (or an io_context run by one thread). Both branches start
//     before the race first suspends: an operation that an event posted
//     to the same executor must find pending (a readiness wait that a
//     close cancels) is pending by then.
//   - with_deadline runs the race on the strand it is given (hopping there
//     and back when the caller runs elsewhere). The operation and the timer
//     run on that strand, so cancellation reaches the operation on its own
//     executor.
//
// Rule of the race: the branch started first is looked at first when both
// complete in the same step. with_deadline starts the operation first, then
// the timer; when the timer fires, the race yields once through the strand's
// queue before declaring the deadline passed, so an operation whose
// completion was already queued at that moment (it finished in the same step
// as the deadline) still wins. A deadline already past when the race starts
// therefore still lets an operation that can complete at once (a stored
// permit, bytes already buffered, room in the socket buffer) complete. The
// losing operation is cancelled and awaited before the race returns, so
// whatever it held (a connection) is released by then; it consumes nothing
// that the race then discards (a Notification gives a permit back, a
// readiness wait reads no byte).
//
// Saturating time arithmetic is in core/clock.h; readiness waits on sockets
// and the timed stream built on this race are in net/timed_stream.h.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/coroutine_warnings.h"

namespace corvane::core {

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

// The value of the branch that stops the race: whether it stopped it. A
// stop of awaitable<bool> that reports its own cancellation as false (a
// Notification's woken()) ends without an exception when it loses, which
// is what usually happens; one of awaitable<void> throws then.
template <class Stop>
asio::awaitable<bool> as_stop(Stop stop) {
  if constexpr (std::is_same_v<Stop, asio::awaitable<void>>) {
    co_await std::move(stop);
    co_return true;
  } else {
    co_return co_await std::move(stop);
  }
}

// Settles a race whose first finisher was `stopped_first` (else the
// operation): nullopt when the stop branch won and said so; otherwise the
// operation's value or its exception. A stop branch that finished first
// without stopping (cancelled from outside, or false) leaves the
// operation's outcome, since the race itself was cancelled then.
template <class T>
std::optional<T> settle(bool stop_finished_first, std::exception_ptr op_error, std::optional<T> op_value,
                        std::exception_ptr stop_error, bool stopped) {
  if (stop_finished_first && !stop_error && stopped) return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  return op_value;
}

}  // namespace detail

// Runs `op` until it completes or `stop` completes first with true (a
// `stop` of awaitable<void> counts as true when it completes; prefer one of
// awaitable<bool> that reports cancellation as false, so that losing, the
// common case, throws nothing): the value,
// or nullopt when stopped (the operation was then cancelled and has
// finished unwinding). The first to finish, success or exception, cancels
// the other; an exception escaping `op` is rethrown at once (Asio's `||`
// would wait for a successful branch instead). `stop_first` starts (and so
// looks at) `stop` first when both can complete in the same step.
// REQUIRES: runs on a strand.
#pragma GCC diagnostic push
CORVANE_ALLOW_ASIO_FRAME_DELETE
template <class T, class Stop>
asio::awaitable<std::optional<T>> run_unless(asio::awaitable<T> op, Stop stop, bool stop_first = false) {
  auto ex = co_await asio::this_coro::executor;
  auto op_task = asio::co_spawn(ex, detail::as_optional(std::move(op)), asio::experimental::deferred);
  auto stop_task = asio::co_spawn(ex, detail::as_stop(std::move(stop)), asio::experimental::deferred);
  if (stop_first) {
    auto group = asio::experimental::make_parallel_group(std::move(stop_task), std::move(op_task));
    auto until_first = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, stop_error, stopped, op_error, op_value] = co_await std::move(until_first);
    co_return detail::settle(order[0] == 0, op_error, std::move(op_value), stop_error, stopped);
  }
  auto group = asio::experimental::make_parallel_group(std::move(op_task), std::move(stop_task));
  auto until_first = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, op_value, stop_error, stopped] = co_await std::move(until_first);
  co_return detail::settle(order[0] == 1, op_error, std::move(op_value), stop_error, stopped);
}
#pragma GCC diagnostic pop

namespace detail {

// The race against a timer, on the current executor. Not a coroutine
// itself: it only builds run_unless's.
template <class T>
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, TimePoint deadline) {
  return run_unless(std::move(op), deadline_timer(deadline));
}

}  // namespace detail

// Runs `op` on `strand` until it completes or `deadline` passes: the value,
// or nullopt when the deadline passed first (the operation was cancelled).
// An exception escaping `op` is rethrown. An `op` that reports its own
// cancellation as a value (a Notification's woken(): then nullopt or
// true) makes a deadline that wins cost no exception.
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

}  // namespace corvane::core
