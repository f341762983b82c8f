// The registry's TCP server: the accept loop and one task per connection.
//
// A connection carries one request at a time. Its task reads a request
// frame, decodes the envelope, serves "beat", "health" or "debug_pools" and
// writes exactly one reply; only a beat keeps the connection open for the
// next request, which is read only after the reply was written. Anything
// the registry cannot serve is answered with one "error" reply and the
// connection is closed:
//
//   code                  when                                      request_id
//   request_timeout       first frame incomplete after 5000 ms      0
//   truncated_frame       stream ends inside a prefix or a body     0
//   empty_frame           a frame declares length 0                 0
//   frame_too_large       a frame declares over 524288 bytes        0
//   malformed_frame       read error, or no request_id readable     0
//   malformed_request     no header, bad typed envelope, deep state the request's
//   correlation_mismatch  typed request_id differs from the header  the header's
//   operation_mismatch    typed operation differs from the header   the header's
//   unknown_operation     not "beat", "health" or "debug_pools"     the header's
//   multiple_requests     a byte arrives while a beat is served     the beat's
//   response_too_large    a reply encodes over 67108864 bytes       the request's
//
// After "response_too_large" in place of a "beat_ack" the connection stays
// open. A failure of an error reply about a frame that could not be read is
// ignored; every other failure to write becomes the connection's failure,
// printed on standard error as "corvane registry connection failed: {}"
// (through core::write_stderr_line, which collapses a flood of identical
// lines).
//
// Concurrency: the accept loop runs in one task on one loop of a
// core::Runtime. Each connection is accepted onto the next loop in turn
// (round robin: a single listener spreads evenly and needs no
// SO_REUSEPORT group, whose hashing would place connections unevenly and
// could not be rebalanced), and its task runs there from accept to close:
// its reads, writes, timers and held long poll all run on that loop's
// thread, which is the only user of its socket. Off a runtime loop, each
// connection gets a strand of its own instead. Tasks share the Registry (its
// own locks) and ServerStats (atomic counters, no lock). No lock is held
// across a co_await.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "proto/envelope.h"
#include "proto/value.h"
#include "proto/wire.h"
#include "registry/hold.h"
#include "registry/replies.h"
#include "registry/state.h"

namespace corvane::registry::server {

using Acceptor = asio::ip::tcp::acceptor;

// Connections served at once; one more is closed unanswered at accept.
inline constexpr std::size_t kConnectionPermits = 131072;
// Longest wait for a connection's next request after a reply.
inline constexpr std::chrono::milliseconds kConnectionIdle{35000};

// The registry's counters, shared by the accept loop and every connection.
// Read one by one for "health": not a snapshot of one instant.
struct ServerStats {
  std::atomic<std::uint64_t> connections_accepted{0};  // admitted with a permit since start
  std::atomic<std::uint64_t> connections_active{0};    // connection tasks not yet ended
  std::atomic<std::uint64_t> frames_received{0};       // request frames read completely
};

// One connection's share of the connection limit: move-only; given back
// when released or destroyed, whichever comes first.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
  Permit(Permit&& other) noexcept : free_(std::move(other.free_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      free_ = std::move(other.free_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release() {
    if (free_) free_->fetch_add(1, std::memory_order_acq_rel);
    free_.reset();
  }
  bool held() const { return free_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

// A fixed number of permits, taken only without waiting. Thread-safe.
class ConnectionPermits {
 public:
  explicit ConnectionPermits(std::size_t count)
      : free_(std::make_shared<std::atomic<std::size_t>>(count)) {}

  // A permit, or nullopt when all are taken. Never waits.
  std::optional<Permit> try_acquire();
  std::size_t available() const { return free_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

// How the accept loop runs. Production uses the defaults; tests share the
// statistics and shrink the limits.
struct ServeOptions {
  // The counters "health" reports; null: fresh ones.
  std::shared_ptr<ServerStats> stats;
  // Longest wait for a connection's next request after a reply.
  std::chrono::milliseconds idle = kConnectionIdle;
  Limits limits;
};

// The accept loop: each accepted connection takes a permit without waiting
// (none free: the stream is closed unanswered and uncounted), is counted,
// and gets its own task on the next loop in turn (on a new strand when
// serve does not run on a runtime loop). A failed accept prints
// "corvane registry accept failed: {}" and pauses 10 ms. Never returns.
asio::awaitable<void> serve(Acceptor listener, std::shared_ptr<Registry> registry, ServeOptions options = {});

// Serves one connection until it ends. Returns Unit when it ended normally
// (end of stream, a read deadline, a frame error, or an error reply that was
// written) and otherwise the failure text. Releases the permit and closes
// the socket (sending direction shut down first) before it returns.
// REQUIRES: runs on the socket's executor (its loop, or a strand).
asio::awaitable<SendResult> serve_connection(Socket stream, std::chrono::milliseconds idle,
                                             std::shared_ptr<Registry> registry,
                                             std::shared_ptr<ServerStats> stats, Permit permit,
                                             Limits limits = {});

// The body of the next request frame, or nullopt when the connection is to
// end (clean end of stream, a deadline, a frame error). Writes the error
// replies of a frame that could not be read (request_timeout for the first
// request only, truncated_frame, empty_frame, frame_too_large,
// malformed_frame), ignoring their failure.
asio::awaitable<std::optional<proto::Bytes>> read_request_frame(Connection& stream, bool first_request,
                                                                std::chrono::milliseconds idle,
                                                                Limits limits);

// An error reply: its code and message.
struct ErrorReply {
  std::string code;
  std::string message;
};

// Decodes the whole frame as the typed envelope of the header's operation
// and checks it against the header (request_id first, then operation).
template <class P>
Result<proto::wire::RegistryEnvelope<P>, ErrorReply> decode_request(
    proto::ByteView body, const proto::wire::RegistryEnvelopeHeader& header) {
  auto envelope = proto::wire::decode_message<proto::wire::RegistryEnvelope<P>>(body);
  if (!envelope) return err(ErrorReply{"malformed_request", header.operation + ": " + envelope.error().display()});
  if (envelope->request_id != header.request_id) {
    return err(ErrorReply{"correlation_mismatch", "the typed request ID did not match its envelope header"});
  }
  if (envelope->operation != header.operation) {
    return err(ErrorReply{"operation_mismatch", "the typed request operation did not match its envelope header"});
  }
  return std::move(envelope).value();
}

// A beat as the server reads it off the wire: the fields of proto::Beat,
// with the state left in its encoded form (checked, not built).
struct BeatFrame {
  std::string pool;
  std::optional<std::uint64_t> slot;
  std::uint64_t id = 0;
  std::uint64_t incarnation = 0;
  std::optional<std::uint64_t> publication;
  std::string policy;
  std::optional<std::uint64_t> size;
  std::optional<std::string> url;
  proto::EncodedValue state;
  bool ready = false;
  bool leaving = false;
  bool exclusive = false;
  std::vector<std::string> methods;
  std::vector<std::string> watch;
  std::map<std::string, std::uint64_t> seen;
  std::uint64_t hold_ms = 0;
};

// One connection's last member state, kept as its encoding and its tree. A
// member renews its lease with the same state beat after beat: when the
// encoded bytes match the last ones, the tree decoded from them is reused
// instead of being built (and destroyed) again. Equal bytes decode to the
// same value, kinds included, so this never hides a change; a change the
// bytes show but the value does not (5 written as uint8, then as uint16)
// is decoded in full and left to the registry's own comparison. Used by
// one connection at a time; not thread-safe.
class StateCache {
 public:
  // The tree handed back by keep() when `encoded` is the encoding it was
  // decoded from (it is then lent out again); nullopt otherwise.
  std::optional<proto::Value> take(proto::ByteView encoded);
  // The tree about to be lent out is decoded from `encoded` and is
  // `json_len` bytes as compact JSON.
  void lend(proto::ByteView encoded, std::size_t json_len);
  // The tree about to be lent out has no known encoding: keep() ignores it.
  void forget();
  // Hands back the tree lent out last, once it is no longer needed (the
  // beat is admitted), for the next beat to reuse; one over the state size
  // limit is dropped instead, with its encoding.
  void keep(proto::Value state);
  // The encoding and JSON length of the tree lent out last, or nullptr
  // when it has none. Valid until the next call.
  const KnownState* known() const { return lent_ ? &known_ : nullptr; }

 private:
  proto::Bytes bytes_;  // encoding of the tree lent out or held
  KnownState known_;    // bytes_ and the tree's JSON length
  proto::Value state_;  // the tree of bytes_ while held_
  bool held_ = false;
  bool lent_ = false;  // the tree lent out last is that of bytes_
};

// One request frame, decoded and classified: what the connection does next.
struct Request {
  enum class Kind : std::uint8_t { kBeat, kHealth, kDebugPools, kError };
  Kind kind = Kind::kError;
  // The id the reply carries: the request's, or 0 when none could be read.
  std::uint64_t request_id = 0;
  proto::Beat beat;    // kBeat: its state is within the depth rule
  ErrorReply error;    // kError: the error reply to send

  static Request failed(std::uint64_t id, ErrorReply reply) {
    Request r;
    r.request_id = id;
    r.error = std::move(reply);
    return r;
  }
  static Request failed(std::uint64_t id, std::string code, std::string message) {
    return failed(id, ErrorReply{std::move(code), std::move(message)});
  }
};

// The decoding rules of a request frame, in order: its request_id
// (RegistryRequestIdHeader; failing: "malformed_frame", id 0), its header
// (RegistryEnvelopeHeader; failing: "malformed_request" with that id), the
// operation ("unknown_operation" unless beat, health or debug_pools), the
// typed envelope (decode_request), and a beat state's depth. Synchronous,
// and touching nothing but the bytes: nothing is applied here.
Request parse_request(proto::ByteView body);
// The same, with the beat's state taken from `cache` when its encoding is
// that of the connection's last state (see StateCache).
Request parse_request(proto::ByteView body, StateCache& cache);

// The "debug_pools_ack" payload of a registry snapshot.
proto::wire::DebugPools debug_pools(const Snapshot& snapshot);

}  // namespace corvane::registry::server

namespace corvane::proto {

template <>
struct RecordFields<registry::server::BeatFrame> {
  static constexpr std::string_view name = "Beat";
  static constexpr auto fields = beat_fields<registry::server::BeatFrame>();
};

}  // namespace corvane::proto
