// How a registry connection writes its replies, and the stream adapter that
// puts a deadline on each frame read or write.
//
// Every reply, success or error, is one envelope {request_id, operation,
// payload} encoded in full and then written as one frame under the write
// deadline. A reply that encodes over the reply limit is replaced, before
// any byte of it is written, by the error "response_too_large". Error
// replies are built by send_error; the codes and texts the registry uses
// are in registry/server.h.
//
// Concurrency: everything here runs inside one connection's task, on that
// connection's strand, and touches only that connection's socket. Nothing
// takes a lock or is shared with other connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "proto/envelope.h"
#include "proto/result.h"
#include "proto/wire.h"

namespace corvane::registry::server {

using Socket = asio::ip::tcp::socket;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Largest request frame body the registry reads. The length prefix is
// compared with it before any body memory exists.
inline constexpr std::uint64_t kRequestFrameLimit = 524288;
// Largest reply frame body the registry writes.
inline constexpr std::uint64_t kReplyLimit = 67108864;
// A connection's first request must be read completely within this time.
inline constexpr std::chrono::milliseconds kFirstRequestLimit{5000};
// Each reply frame must be written completely within this time, measured
// from the start of the attempt (encoding included): a peer that stops
// reading cannot hold a connection task for longer.
inline constexpr std::chrono::milliseconds kWriteDeadline{5000};

// The limits of one connection. Production uses the defaults; tests shrink
// them to reach a time-out or a too-large reply quickly.
struct Limits {
  std::chrono::milliseconds first_request = kFirstRequestLimit;
  std::chrono::milliseconds write_deadline = kWriteDeadline;
  std::uint64_t request_frame_limit = kRequestFrameLimit;
  std::uint64_t reply_limit = kReplyLimit;
};

// The error code a TimedStream operation returns once its deadline passed.
inline std::error_code deadline_error() { return std::make_error_code(std::errc::timed_out); }

// One accepted connection: its socket, and the watchdog that ends a
// readiness wait at its deadline.
//
// The watchdog is one timer per connection that is re-armed lazily: a wait
// only records its deadline, and the timer, when it fires, either cancels
// the wait whose deadline has passed or sleeps on until the deadline now in
// force. Deadlines grow from one request to the next (now + idle), so a
// connection that beats steadily arms its timer about once per idle period
// instead of once per request, and no wait costs a race of its own. Only
// readiness waits are ever cancelled: no byte is consumed by a wait, so none
// can be lost.
//
// REQUIRES: used from one strand only, the socket's executor.
class Connection {
 public:
  // REQUIRES: the socket is in non-blocking mode (reads and writes try the
  // socket first and wait for readiness only when it would block).
  explicit Connection(Socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Socket& socket();
  // Waits until the socket is ready for reading (`read`) or writing, or
  // `deadline` passes: true when ready (or in error: the next attempt shows
  // it), false when the deadline passed first (also when already past).
  asio::awaitable<bool> wait_ready(bool read, TimePoint deadline);
  // Shuts down the sending direction (an error of that is ignored), closes
  // the socket and stops the watchdog. Idempotent.
  void close();

  // The socket and the watchdog's bookkeeping, shared with the watchdog's
  // pending timer wait so that it outlives the Connection if need be.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A view of a connection whose reads and writes give up at a deadline, for
// the frame operations of proto/wire_io.h. Each operation first tries the
// socket without blocking (so data that is already there, or buffer space
// that is already free, is used even when the deadline has passed) and only
// then waits for readiness. A frame abandoned half-way leaves the stream
// unusable: the connection must then be closed.
class TimedStream {
 public:
  TimedStream(Connection& connection, TimePoint deadline) : connection_(connection), deadline_(deadline) {}

  // Whether an operation gave up because the deadline passed.
  bool timed_out() const { return timed_out_; }

  // The completion token is ignored: results always come back as
  // (error_code, bytes), the form proto::wire's frame operations expect.
  template <class Buffers, class Token>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> async_read_some(Buffers buffers, Token) {
    const asio::mutable_buffer buffer = *asio::buffer_sequence_begin(buffers);
    for (;;) {
      std::error_code ec;
      const std::size_t n = connection_.socket().read_some(buffer, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple{ec, n};
      if (!co_await ready(true)) co_return std::tuple{deadline_error(), std::size_t{0}};
    }
  }

  template <class Buffers, class Token>
  asio::awaitable<std::tuple<std::error_code, std::size_t>> async_write_some(Buffers buffers, Token) {
    for (;;) {
      // The frame writer hands over the rest of the prefix and the body as
      // two buffers; one gather write takes both.
      std::error_code ec;
      const std::size_t n = connection_.socket().write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple{ec, n};
      if (!co_await ready(false)) co_return std::tuple{deadline_error(), std::size_t{0}};
    }
  }

 private:
  asio::awaitable<bool> ready(bool read) {
    const bool ok = co_await connection_.wait_ready(read, deadline_);
    if (!ok) timed_out_ = true;
    co_return ok;
  }

  Connection& connection_;
  TimePoint deadline_;
  bool timed_out_ = false;
};

// Outcome of writing one reply: Unit, or the failure text that becomes the
// connection's failure line when its caller reports it.
using SendResult = Status<std::string>;


namespace detail {

// Encodes {request_id, operation, payload} in map form under `limit`.
template <class P>
Result<proto::Bytes, proto::wire::FrameError> encode_reply(std::string_view operation, const P& payload,
                                                          std::uint64_t request_id, std::uint64_t limit) {
  proto::wire::RegistryEnvelope<proto::Ref<P>> envelope;
  envelope.request_id = request_id;
  envelope.operation = std::string(operation);
  envelope.payload = proto::Ref<P>{&payload};
  return proto::wire::encode_message(envelope, limit);
}

// Writes an encoded reply (or, for an encoding over the limit, its
// "response_too_large" replacement) under the write deadline.
asio::awaitable<SendResult> write_reply(Connection& writer, std::string operation,
                                        Result<proto::Bytes, proto::wire::FrameError> body,
                                        std::uint64_t request_id, TimePoint started, Limits limits);

}  // namespace detail

// Writes one reply envelope under the write deadline. Returns Unit when the
// reply (or its "response_too_large" replacement) was written; otherwise the
// failure text. Nothing is retried; after a failure the caller only closes
// the connection, whose stream may hold a partial frame.
template <class P>
asio::awaitable<SendResult> send(Connection& writer, std::string_view operation, const P& payload,
                                 std::uint64_t request_id, const Limits& limits = {}) {
  // Not a coroutine itself: the payload is encoded here, while the caller's
  // reference is certainly alive, and only bytes travel into the coroutine.
  const TimePoint started = Clock::now();
  auto body = detail::encode_reply(operation, payload, request_id, limits.reply_limit);
  return detail::write_reply(writer, std::string(operation), std::move(body), request_id, started, limits);
}

// Builds RegistryProtocolError {code, message} and sends it as "error".
asio::awaitable<SendResult> send_error(Connection& writer, std::string code, std::string message,
                                       std::uint64_t request_id, const Limits& limits = {});

}  // namespace corvane::registry::server
