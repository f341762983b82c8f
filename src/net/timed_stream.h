// Reads and writes that keep a deadline without ever cancelling a read in
// the middle of a frame: each operation first tries the socket without
// blocking, and only when it would block waits for readiness, with the
// deadline on the wait. A readiness wait consumes no byte, so cutting it
// short at the deadline loses nothing that belongs to the next frame.
//
// The pieces:
//   - wait_readable / wait_writable: one readiness wait on a socket.
//   - TimedStream<Source>: the stream adapter the frame operations of
//     net/wire_io.h read from and write to, over any readiness source.
//   - Two readiness sources: RacedSocket races each wait against a timer of
//     its own (core::with_deadline; for a client exchange that waits a few
//     times per deadline), and WatchdogSocket owns its socket and one timer
//     that is re-armed only when it fires (for a server connection that
//     waits on every request, with deadlines that keep moving forward).
//
// Concurrency: a TimedStream, a RacedSocket and a WatchdogSocket are used
// from one strand only, the socket's executor (RacedSocket: the strand it is
// given, on which the socket is used).
//
// REQUIRES of every socket here: non-blocking mode (socket.non_blocking(true)),
// which changes only what the synchronous reads and writes do, not Asio's
// asynchronous operations.
#pragma once

#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/deadline.h"

namespace corvane::net {

using Socket = asio::ip::tcp::socket;

// Waits until `socket` has bytes to read (or end of stream, or an error)
// and consumes nothing. The result is the wait's error (operation_aborted
// when cancelled).
template <class S>
asio::awaitable<std::error_code> wait_readable(S& socket) {
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await socket.async_wait(S::wait_read, token);
  co_return ec;
}

// As wait_readable, for room to write.
template <class S>
asio::awaitable<std::error_code> wait_writable(S& socket) {
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await socket.async_wait(S::wait_write, token);
  co_return ec;
}

// The error a TimedStream operation returns once its deadline passed (its
// caller asks timed_out() rather than look at the code).
inline std::error_code deadline_error() { return std::make_error_code(std::errc::timed_out); }

// A readiness source whose waits race a timer each (core::with_deadline on
// `strand`). A deadline already past still lets a socket that is ready at
// once count as ready.
class RacedSocket {
 public:
  RacedSocket(Socket& socket, asio::any_io_executor strand) : socket_(socket), strand_(std::move(strand)) {}

  Socket& socket() { return socket_; }
  // True when the socket became ready (or failed: the next attempt shows
  // it), false when `deadline` passed first.
  asio::awaitable<bool> wait_ready(bool read, core::TimePoint deadline) {
    auto wait = read ? wait_readable(socket_) : wait_writable(socket_);
    auto ready = co_await core::with_deadline(strand_, deadline, std::move(wait));
    co_return ready.has_value();
  }

 private:
  Socket& socket_;
  asio::any_io_executor strand_;
};

// One connection's socket and the watchdog that ends a readiness wait at its
// deadline.
//
// The watchdog is one timer per connection that is re-armed lazily: a wait
// only records its deadline, and the timer, when it fires, either cancels
// the wait whose deadline has passed or sleeps on until the deadline now in
// force. When deadlines grow from one request to the next (now + idle), a
// connection that is busy steadily arms its timer about once per idle
// period instead of once per request, and no wait costs a race of its own.
// Only readiness waits are ever cancelled.
class WatchdogSocket {
 public:
  explicit WatchdogSocket(Socket socket);
  ~WatchdogSocket();
  WatchdogSocket(const WatchdogSocket&) = delete;
  WatchdogSocket& operator=(const WatchdogSocket&) = delete;

  Socket& socket();
  // Waits until the socket is ready for reading (`read`) or writing, or
  // `deadline` passes: true when ready (or in error: the next attempt shows
  // it), false when the deadline passed first (also when already past).
  asio::awaitable<bool> wait_ready(bool read, core::TimePoint deadline);
  // Shuts down the sending direction (an error of that is ignored), closes
  // the socket and stops the watchdog. Idempotent.
  void close();

  // The socket and the watchdog's bookkeeping, shared with the watchdog's
  // pending timer wait so that it outlives the WatchdogSocket if need be.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A view of a socket whose reads and writes give up at one deadline, for
// the frame operations of net/wire_io.h. Each operation first tries the
// socket without blocking (so data that is already there, or buffer space
// that is already free, is used even when the deadline has passed) and only
// then waits for readiness through `Source` (RacedSocket, WatchdogSocket:
// anything with socket() and wait_ready(read, deadline)). A frame abandoned
// half-way leaves the stream unusable: its owner must then close it.
template <class Source>
class TimedStream {
 public:
  TimedStream(Source& source, core::TimePoint deadline) : source_(source), deadline_(deadline) {}

  // Whether an operation gave up because the deadline passed.
  bool timed_out() const { return timed_out_; }

  // The completion token is ignored: results always come back as
  // (error_code, bytes), the form the frame operations expect.
  template <class Buffers, class Token>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> async_read_some(Buffers buffers, Token) {
    return transfer<true>(std::move(buffers));
  }

  // The frame writer hands over the rest of the prefix and the body as two
  // buffers; one gather write takes both.
  template <class Buffers, class Token>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> async_write_some(Buffers buffers, Token) {
    return transfer<false>(std::move(buffers));
  }

 private:
  // One read (kRead) or write: the socket first, then readiness, again.
  template <bool kRead, class Buffers>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> transfer(Buffers buffers) {
    for (;;) {
      std::error_code ec;
      std::size_t n = 0;
      if constexpr (kRead) {
        n = source_.socket().read_some(buffers, ec);
      } else {
        n = source_.socket().write_some(buffers, ec);
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple{ec, n};
      if (!co_await source_.wait_ready(kRead, deadline_)) {
        timed_out_ = true;
        co_return std::tuple{deadline_error(), std::size_t{0}};
      }
    }
  }

  Source& source_;
  core::TimePoint deadline_;
  bool timed_out_ = false;
};

}  // namespace corvane::net
