// The membership client's registry connection and its one beat exchange.
//
// post() sends one Beat in a "beat" envelope and reads exactly one reply
// frame: a BeatAck together with the still-open connection, or a one-line
// failure text. It never retries, never touches the pool cache and changes
// nothing in Shared but the `connections` and `reuses` counters; what to do
// with the acknowledgement, and whether to keep the connection, is the
// caller's choice (the beat loop and the one-shot beats, heartbeat.h).
//
// Contract (which threads may call what):
//   - post() and RegistryConnection::connect() run as coroutines on a strand
//     (or a single-threaded io_context). A RegistryConnection is used only
//     on the strand that opened it: the beat loop keeps its connection
//     inside its own task, and a one-shot beat never hands its connection on.
//   - Abandoning a post() in progress (cancelling it, or destroying its
//     frame) releases the connection it holds. The reply is never read from
//     a stream that was abandoned inside a frame: every failure and every
//     abandonment closes the connection.
//   - next_request_id() may be called from any thread.
//
// Invariants of a RegistryConnection:
//   1. It has one holder at a time (move-only).
//   2. While it holds a socket, that socket's descriptor is recorded in
//      `shared->registry_fds` from the moment the socket was opened, before
//      it connected (a socket the full table cannot record is not used). Every
//      socket is opened close-on-exec (net::connect_tcp).
//   3. Releasing it untracks the descriptor first, then closes the socket:
//      a forked child that closes the table's descriptors never closes a
//      number that has already been reused by something else. When the
//      slot is already empty, close_all closed the descriptor (abandon):
//      the socket is let go unclosed, so the number is closed exactly once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/deadline.h"
#include "proto/beat.h"
#include "proto/result.h"

namespace corvane::membership {
class Shared;
}

namespace corvane::membership::heartbeat {

// Largest beat request frame body the client writes: what the registry
// accepts as a request.
inline constexpr std::uint64_t kRequestFrameLimit = 524288;
// Largest reply frame body the client reads; the declared length is checked
// against it before any body buffer exists.
inline constexpr std::uint64_t kReplyFrameLimit = 67108864;

// The request id of the next exchange, from one process-wide counter shared
// by every client of the process. Starts at 1. Id 0 is what the registry
// uses for replies about frames whose id it could not read, so a wrapped
// counter skips it and an exchange never carries 0.
std::uint64_t next_request_id();

// Sets TCP_NODELAY on a freshly connected stream, so that each small beat
// frame leaves at once. The error is the failed system call's.
Status<std::error_code> configure_registry_stream(asio::ip::tcp::socket& stream);

class RegistryConnection {
 public:
  using Duration = core::Clock::duration;

  // Resolves shared->endpoint ("host:port") again, tries each address in
  // order until one connects (each socket recorded in registry_fds before
  // its connect starts) and configures the stream. Resolution and every attempt end at `deadline`; `budget`
  // appears only in the time-out text. Adds 1 to shared->connections on
  // success. Failure texts: "no reply within {}ms", "cannot reach it: {}",
  // "the connection came up but TCP_NODELAY failed: {}".
  // REQUIRES: runs on a strand.
  static asio::awaitable<Result<RegistryConnection, std::string>> connect(std::shared_ptr<Shared> shared,
                                                                         core::TimePoint deadline,
                                                                         Duration budget);

  RegistryConnection(RegistryConnection&& other) noexcept;
  RegistryConnection& operator=(RegistryConnection&& other) noexcept;
  RegistryConnection(const RegistryConnection&) = delete;
  RegistryConnection& operator=(const RegistryConnection&) = delete;
  // Releases: untracks the descriptor, closes the socket, drops `shared`.
  ~RegistryConnection();

  asio::ip::tcp::socket& stream() { return stream_; }
  // The descriptor recorded in registry_fds; -1 once moved from.
  int fd() const { return fd_; }

 private:
  RegistryConnection(asio::ip::tcp::socket stream, std::shared_ptr<Shared> shared, int fd);
  void release() noexcept;

  asio::ip::tcp::socket stream_;
  std::shared_ptr<Shared> shared_;  // only to reach registry_fds on release
  int fd_ = -1;
};

// A successful exchange: the decoded acknowledgement and the connection it
// came on, open and positioned between frames.
struct Exchange {
  proto::BeatAck ack;
  RegistryConnection connection;
};

// One beat exchange under one deadline (now + budget), taken before anything
// else. `kept`: a connection to reuse (counted in shared->reuses, used as
// it is); none: connect first. Returns the Exchange, or the failure text
// (listed in connection.cc) with the connection released.
// REQUIRES: runs on a strand; the beat's pool and fields are those to send.
asio::awaitable<Result<Exchange, std::string>> post(std::optional<RegistryConnection> kept,
                                                    RegistryConnection::Duration budget,
                                                    std::shared_ptr<Shared> shared, proto::Beat beat);

// The whole budget in milliseconds, as the time-out texts print it.
std::uint64_t budget_ms(RegistryConnection::Duration budget);


}  // namespace corvane::membership::heartbeat
