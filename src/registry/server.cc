#include "registry/server.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/coin.h"
#include "core/coroutine_warnings.h"
#include "core/runtime.h"
#include "core/stderr_line.h"
#include "net/accept.h"
#include "net/io_error.h"
#include "net/wire_io.h"
#include "proto/text.h"
#include "proto/value.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::registry::server {

namespace {

using proto::wire::FrameError;
using proto::wire::RegistryEnvelope;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Gives the connection's count back when its task ends, however it ends
// (normally, by an exception, or destroyed unfinished with the runtime).
class ActiveGuard {
 public:
  explicit ActiveGuard(std::shared_ptr<ServerStats> stats) : stats_(std::move(stats)) {}
  ActiveGuard(const ActiveGuard&) = delete;
  ActiveGuard& operator=(const ActiveGuard&) = delete;
  ~ActiveGuard() { stats_->connections_active.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::shared_ptr<ServerStats> stats_;
};

const char* frame_error_code(const FrameError& e) {
  switch (e.kind()) {
    case FrameError::Kind::TruncatedLength:
    case FrameError::Kind::TruncatedBody:
      return "truncated_frame";
    case FrameError::Kind::ZeroLength:
      return "empty_frame";
    case FrameError::Kind::TooLarge:
      return "frame_too_large";
    default:
      return "malformed_frame";
  }
}

// A beat in map form, decoded in one pass; nullopt for anything else.
//
// When the whole typed envelope of a map reads, the two header views read
// the same request_id and operation from it (each skips the keys it does
// not know, and every check they make the typed reader makes too), so for
// the common request their separate passes would only repeat the work;
// they run for everything that fails here, to word its error. The array
// form is left out: its typed envelope reads where the header views do not.
std::optional<RegistryEnvelope<BeatFrame>> decode_beat_at_once(proto::ByteView body) {
  if (body.empty()) return std::nullopt;
  const std::uint8_t marker = body[0];
  const bool map = (marker >= 0x80 && marker <= 0x8f) || marker == 0xde || marker == 0xdf;
  if (!map) return std::nullopt;
  auto envelope = proto::wire::decode_message<RegistryEnvelope<BeatFrame>>(body);
  if (!envelope || envelope->operation != "beat") return std::nullopt;
  return std::move(envelope).value();
}

proto::Beat to_beat(BeatFrame&& frame, proto::Value state) {
  proto::Beat beat;
  beat.pool = std::move(frame.pool);
  beat.slot = frame.slot;
  beat.id = frame.id;
  beat.incarnation = frame.incarnation;
  beat.publication = frame.publication;
  beat.policy = std::move(frame.policy);
  beat.size = frame.size;
  beat.url = std::move(frame.url);
  beat.state = std::move(state);
  beat.ready = frame.ready;
  beat.leaving = frame.leaving;
  beat.exclusive = frame.exclusive;
  beat.methods = std::move(frame.methods);
  beat.watch = std::move(frame.watch);
  beat.seen = std::move(frame.seen);
  beat.hold_ms = frame.hold_ms;
  return beat;
}

// The nesting budget left where a beat's state sits in its frame: the
// envelope's map and the beat's own container each took one unit.
constexpr int kStateDepthBudget = proto::Cursor::kDepthBudget - 2;

// How a served request leaves the connection.
struct Served {
  SendResult result;
  bool keep_open;
};

Served close_with(SendResult result) { return {std::move(result), false}; }

// Ends the beat's race on the peer's side: a second request is refused, a
// peer that left is let go quietly, a failing socket is the failure.
asio::awaitable<SendResult> answer_peer(Connection& stream, PeerEvent event, std::uint64_t request_id, Limits limits) {
  switch (event.kind) {
    case PeerEvent::Kind::kByte: {
      auto reply = send_error(stream, "multiple_requests", "registry connections carry one request at a time",
                              request_id, limits);
      co_return co_await std::move(reply);
    }
    case PeerEvent::Kind::kFailed:
      co_return err(peer_failure_text(event));
    default:
      co_return Unit{};
  }
}

// A beat whose envelope decoded and whose state is within the depth rule:
// the race between serving it and watching the peer, and the reply.
asio::awaitable<Served> serve_beat(Connection& stream, std::uint64_t id, proto::Beat beat,
                                   std::shared_ptr<Registry> registry, Limits limits, StateCache& states) {
  // The race between serving the beat and watching the peer. Which side is
  // looked at first is a coin toss: a peer that already sent more (or left)
  // may or may not have its beat applied first.
  if (core::flip_coin()) {
    PeerEvent early = poll_peer(stream.socket());
    if (early.kind != PeerEvent::Kind::kPending) {
      auto answer = answer_peer(stream, early, id, limits);
      co_return close_with(co_await std::move(answer));
    }
  }
  Admission admission = admit(*registry, beat, states.known());
  // Admitted: the state has been copied where it changed anything; its
  // tree goes back for the connection's next beat.
  states.keep(std::move(beat.state));
  SharedBeatAck ack;
  if (admission.deadline) {
    const TimePoint deadline = *admission.deadline;
    auto held = wait_for_news(registry, &stream.socket(), std::move(beat), std::move(admission.ack), deadline);
    HoldOutcome outcome = co_await std::move(held);
    if (outcome.peer.kind != PeerEvent::Kind::kPending) {
      auto answer = answer_peer(stream, outcome.peer, id, limits);
      co_return close_with(co_await std::move(answer));
    }
    ack = std::move(outcome.ack);
  } else {
    ack = std::move(admission.ack);
  }
  auto sent = send(stream, "beat_ack", ack, id, limits);
  SendResult result = co_await std::move(sent);
  const bool ok = result.ok();
  co_return Served{std::move(result), ok};
}

asio::awaitable<SendResult> serve_requests(Connection& stream, std::chrono::milliseconds idle,
                                           std::shared_ptr<Registry> registry, std::shared_ptr<ServerStats> stats,
                                           Limits limits) {
  bool first_request = true;
  StateCache states;
  for (;;) {
    auto next = read_request_frame(stream, first_request, idle, limits);
    std::optional<proto::Bytes> frame = co_await std::move(next);
    if (!frame) co_return Unit{};
    first_request = false;
    stats->frames_received.fetch_add(1, std::memory_order_acq_rel);

    Request request = parse_request(proto::ByteView(*frame), states);
    frame.reset();
    switch (request.kind) {
      case Request::Kind::kBeat: {
        auto beat = serve_beat(stream, request.request_id, std::move(request.beat), registry, limits, states);
        Served served = co_await std::move(beat);
        if (!served.keep_open) co_return std::move(served.result);
        continue;
      }
      case Request::Kind::kHealth: {
        proto::wire::RegistryHealth health;
        health.status = "ok";
        health.version = std::string(proto::wire::kVersion);
        health.protocol = proto::wire::kRegistryProtocol;
        health.connections_accepted = stats->connections_accepted.load(std::memory_order_acquire);
        health.connections_active = stats->connections_active.load(std::memory_order_acquire);
        health.frames_received = stats->frames_received.load(std::memory_order_acquire);
        auto sent = send(stream, "health_ack", health, request.request_id, limits);
        co_return co_await std::move(sent);
      }
      case Request::Kind::kDebugPools: {
        const proto::wire::DebugPools pools = debug_pools(registry->snapshot());
        auto sent = send(stream, "debug_pools_ack", pools, request.request_id, limits);
        co_return co_await std::move(sent);
      }
      case Request::Kind::kError: {
        auto sent = send_error(stream, std::move(request.error.code), std::move(request.error.message),
                               request.request_id, limits);
        co_return co_await std::move(sent);
      }
    }
  }
}

asio::awaitable<void> connection_task(Socket stream, std::chrono::milliseconds idle,
                                      std::shared_ptr<Registry> registry, std::shared_ptr<ServerStats> stats,
                                      Permit permit, Limits limits) {
  ActiveGuard active(stats);
  auto served = serve_connection(std::move(stream), idle, std::move(registry), stats, std::move(permit), limits);
  SendResult result = co_await std::move(served);
  if (!result) core::write_stderr_line("corvane registry connection failed: " + result.error());
}

}  // namespace

std::optional<proto::Value> StateCache::take(proto::ByteView encoded) {
  const bool same =
      held_ && bytes_.size() == encoded.size() && std::equal(bytes_.begin(), bytes_.end(), encoded.begin());
  held_ = false;
  lent_ = same;
  if (!same) return std::nullopt;
  return std::move(state_);
}

void StateCache::lend(proto::ByteView encoded, std::size_t json_len) {
  bytes_.assign(encoded.begin(), encoded.end());
  known_ = KnownState{proto::ByteView(bytes_), json_len};
  held_ = false;
  lent_ = true;
}

void StateCache::forget() {
  held_ = false;
  lent_ = false;
}

void StateCache::keep(proto::Value state) {
  if (!lent_) return;
  lent_ = false;
  if (known_.json_len > kMaxStateBytes) {
    // A state the registry refuses is never renewed, and its tree can be
    // some 80 times its frame: a connection must not hold one (nor its
    // encoding) for as long as it stays open.
    state_ = proto::Value();
    proto::Bytes().swap(bytes_);
    known_ = KnownState{};
    return;
  }
  state_ = std::move(state);
  held_ = true;
}

std::optional<Permit> ConnectionPermits::try_acquire() {
  std::size_t free = free_->load(std::memory_order_acquire);
  while (free > 0) {
    if (free_->compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) return Permit(free_);
  }
  return std::nullopt;
}

Request parse_request(proto::ByteView body) {
  StateCache scratch;
  return parse_request(body, scratch);
}

Request parse_request(proto::ByteView body, StateCache& cache) {
  // The common request first: a beat in map form, its state stepped over.
  // Its state is then the connection's last one (reused), or decoded here;
  // a state that does not decode sends the frame down the full path below,
  // which words the error exactly as for any other frame.
  if (std::optional<RegistryEnvelope<BeatFrame>> frame = decode_beat_at_once(body)) {
    const proto::EncodedValue encoded = frame->payload.state;
    std::optional<proto::Value> state = cache.take(encoded.bytes);
    bool fresh = false;
    if (!state) {
      auto decoded = proto::decode_encoded(encoded, kStateDepthBudget);
      if (decoded) {
        state = std::move(decoded).value();
        fresh = true;
      }
    }
    if (state) {
      Request request;
      request.request_id = frame->request_id;
      // A reused tree passed this check, and was measured, when it was
      // decoded.
      if (fresh) {
        if (!proto::value_within_depth_limit(*state)) {
          cache.forget();
          return Request::failed(request.request_id, "malformed_request", "beat state exceeds the recursion limit");
        }
        cache.lend(encoded.bytes, proto::json_text_length(*state));
      }
      request.kind = Request::Kind::kBeat;
      request.beat = to_beat(std::move(frame->payload), std::move(*state));
      return request;
    }
  }
  cache.forget();
  Request request;
  auto id_header = proto::wire::decode_message<proto::wire::RegistryRequestIdHeader>(body);
  if (!id_header) return Request::failed(0, "malformed_frame", id_header.error().display());
  auto header = proto::wire::decode_message<proto::wire::RegistryEnvelopeHeader>(body);
  if (!header) return Request::failed(id_header->request_id, "malformed_request", header.error().display());
  request.request_id = header->request_id;
  const std::string& operation = header->operation;
  if (operation == "health" || operation == "debug_pools") {
    auto unit = decode_request<proto::Nil>(body, *header);
    if (!unit) return Request::failed(request.request_id, std::move(unit).error());
    request.kind = operation == "health" ? Request::Kind::kHealth : Request::Kind::kDebugPools;
    return request;
  }
  if (operation != "beat") {
    return Request::failed(request.request_id, "unknown_operation",
                           "unknown registry operation " + proto::debug_quoted(operation));
  }
  auto typed = decode_request<proto::Beat>(body, *header);
  if (!typed) return Request::failed(request.request_id, std::move(typed).error());
  request.request_id = typed->request_id;
  if (!proto::value_within_depth_limit(typed->payload.state)) {
    return Request::failed(request.request_id, "malformed_request", "beat state exceeds the recursion limit");
  }
  request.kind = Request::Kind::kBeat;
  request.beat = std::move(typed->payload);
  return request;
}

proto::wire::DebugPools debug_pools(const Snapshot& snapshot) {
  proto::wire::DebugPools out;
  for (const auto& [name, pool] : snapshot) {
    out.pools.emplace(name, proto::wire::DebugPool{pool.revision, pool.roster, pool.members});
  }
  return out;
}

asio::awaitable<std::optional<proto::Bytes>> read_request_frame(Connection& stream, bool first_request,
                                                                std::chrono::milliseconds idle, Limits limits) {
  const auto limit = first_request ? limits.first_request : idle;
  const TimePoint deadline = core::saturating_add(Clock::now(), limit);
  // Between requests the socket is almost always empty: wait for the next
  // one before trying to read, which saves a read that would only block.
  // The reads below still try the socket first, whatever this wait said.
  (void)co_await stream.wait_ready(true, deadline);
  net::TimedStream<Connection> in(stream, deadline);
  auto read = net::read_frame(in, limits.request_frame_limit);
  auto frame = co_await std::move(read);
  if (frame) co_return std::move(*frame);  // a body, or nullopt at a clean end of stream
  if (in.timed_out()) {
    if (first_request) {
      auto sent = send_error(stream, "request_timeout",
                             "request frame was not complete within " + std::to_string(limit.count()) + "ms", 0,
                             limits);
      (void)co_await std::move(sent);  // the connection ends either way
    }
    co_return std::nullopt;
  }
  const FrameError& failure = frame.error();
  auto sent = send_error(stream, frame_error_code(failure), failure.display(), 0, limits);
  (void)co_await std::move(sent);  // the connection ends either way
  co_return std::nullopt;
}

asio::awaitable<SendResult> serve_connection(Socket stream, std::chrono::milliseconds idle,
                                             std::shared_ptr<Registry> registry,
                                             std::shared_ptr<ServerStats> stats, Permit permit, Limits limits) {
  std::error_code ec;
  stream.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    std::error_code ignored;
    stream.close(ignored);
    permit.release();
    co_return err("cannot enable TCP_NODELAY: " + net::io_error_text(ec));
  }
  // Every read and write below tries the socket first and waits for
  // readiness only when it would block.
  stream.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    stream.close(ignored);
    permit.release();
    co_return err("cannot make the socket non-blocking: " + net::io_error_text(ec));
  }

  Connection connection(std::move(stream));
  auto requests = serve_requests(connection, idle, std::move(registry), std::move(stats), limits);
  SendResult result = co_await std::move(requests);
  connection.close();  // the sending direction is shut down first
  permit.release();
  co_return result;
}

asio::awaitable<void> serve(Acceptor listener, std::shared_ptr<Registry> registry, ServeOptions options) {
  const std::shared_ptr<ServerStats> stats = options.stats ? options.stats : std::make_shared<ServerStats>();
  const std::chrono::milliseconds idle = options.idle;
  const Limits limits = options.limits;
  ConnectionPermits permits(kConnectionPermits);
  // On a runtime loop, each connection is accepted straight onto the next
  // loop in turn (its socket registered with that loop's reactor) and its
  // task runs there, from accept to close. Elsewhere (a shared io_context
  // run by several threads) it gets a strand of its own on the listener's.
  core::Loop* const here = core::Loop::current();
  auto& context = static_cast<asio::io_context&>(asio::query(listener.get_executor(), asio::execution::context));
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    core::Loop* const target = here != nullptr ? &here->next_loop() : nullptr;
    const asio::any_io_executor home =
        target != nullptr ? asio::any_io_executor(target->executor()) : asio::make_strand(context.get_executor());
    auto accept = net::accept_cloexec(listener, home);  // close-on-exec from the first instant
    auto [ec, stream] = co_await std::move(accept);
    if (ec) {
      // Every failure pauses and retries: a listener that stays readable
      // (out of descriptors) must not spin the loop. Repeats of the line are
      // collapsed by write_stderr_line.
      core::write_stderr_line("corvane registry accept failed: " + net::io_error_text(ec));
      pause.expires_after(net::kAcceptRetryPause);
      auto wait = pause.async_wait(kTuple);
      (void)co_await std::move(wait);
      continue;
    }
    std::optional<Permit> permit = permits.try_acquire();
    if (!permit) {
      std::error_code ignored;
      stream.close(ignored);
      continue;
    }
    stats->connections_accepted.fetch_add(1, std::memory_order_acq_rel);
    stats->connections_active.fetch_add(1, std::memory_order_acq_rel);
    auto executor = stream.get_executor();
    core::spawn(executor, connection_task(std::move(stream), idle, registry, stats, std::move(*permit), limits),
                "corvane registry connection");
  }
}

}  // namespace corvane::registry::server
