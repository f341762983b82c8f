// How a registry connection writes its replies, and the limits of a
// connection. A connection is a net::WatchdogSocket: reads and writes keep
// their deadline through net::TimedStream over it.
//
// Every reply, success or error, is one envelope {request_id, operation,
// payload} encoded in full and then written as one frame under the write
// deadline. A reply that encodes over the reply limit is replaced, before
// any byte of it is written, by the error "response_too_large". Error
// replies are built by send_error; the codes and texts the registry uses
// are in registry/server.h.
//
// Concurrency: everything here runs inside one connection's task, on that
// connection's loop, and touches only that connection's socket. Nothing
// takes a lock or is shared with other connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "net/timed_stream.h"
#include "proto/envelope.h"
#include "proto/result.h"
#include "proto/wire.h"

namespace corvane::registry::server {

using Socket = asio::ip::tcp::socket;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// One accepted connection: its socket and the watchdog that ends its
// readiness waits at their deadlines.
using Connection = net::WatchdogSocket;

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
