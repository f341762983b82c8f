#include "membership/connection.h"

#include <algorithm>
#include <new>
#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "membership/shared.h"
#include "net/connect.h"
#include "net/io_error.h"
#include "net/timed_stream.h"
#include "net/wire_io.h"
#include "proto/envelope.h"
#include "proto/text.h"
#include "proto/wire.h"

namespace corvane::membership::heartbeat {

namespace {

using asio::ip::tcp;

// The process-wide request counter. Relaxed is enough: only uniqueness and
// growth matter, not ordering with other memory.
std::atomic<std::uint64_t> g_next_request_id{1};

std::string stalled(std::string_view what, RegistryConnection::Duration budget) {
  return std::string(what) + std::to_string(budget_ms(budget)) + "ms";
}

constexpr std::string_view kSpeakNative =
    "; whatever answered must speak the native length-prefixed MessagePack protocol";

}  // namespace

std::uint64_t next_request_id() {
  for (;;) {
    const std::uint64_t id = g_next_request_id.fetch_add(1, std::memory_order_relaxed);
    if (id != 0) return id;
  }
}

std::uint64_t budget_ms(RegistryConnection::Duration budget) {
  if (budget <= RegistryConnection::Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count());
}


Status<std::error_code> configure_registry_stream(tcp::socket& stream) {
  std::error_code ec;
  stream.set_option(tcp::no_delay(true), ec);
  if (ec) return err(ec);
  return Unit{};
}

// ---- RegistryConnection ---------------------------------------------------------

RegistryConnection::RegistryConnection(tcp::socket stream, std::shared_ptr<Shared> shared, int fd)
    : stream_(std::move(stream)), shared_(std::move(shared)), fd_(fd) {}

RegistryConnection::RegistryConnection(RegistryConnection&& other) noexcept
    : stream_(std::move(other.stream_)), shared_(std::move(other.shared_)), fd_(std::exchange(other.fd_, -1)) {}

RegistryConnection& RegistryConnection::operator=(RegistryConnection&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::move(other.stream_);
    shared_ = std::move(other.shared_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RegistryConnection::~RegistryConnection() { release(); }

void RegistryConnection::release() noexcept {
  // Untrack before closing: once closed, the number may be handed out again.
  // A slot that close_all emptied first means the descriptor is closed
  // already (abandon, or a forked child): let go of it unclosed.
  std::error_code ignored;
  if (shared_ && fd_ >= 0 && !shared_->registry_fds.untrack(fd_)) (void)stream_.release(ignored);
  fd_ = -1;
  stream_.close(ignored);
  shared_.reset();
}

asio::awaitable<Result<RegistryConnection, std::string>> RegistryConnection::connect(std::shared_ptr<Shared> shared,
                                                                                    core::TimePoint deadline,
                                                                                    Duration budget) {
  auto strand = co_await asio::this_coro::executor;
  // Recorded in registry_fds from the moment the socket exists, before the
  // connect starts: a child forked during the connect finds it there.
  auto opening = net::connect_tcp(shared->endpoint, &shared->registry_fds);
  auto opened = co_await core::with_deadline(strand, deadline, std::move(opening));
  if (!opened) co_return err(stalled("no reply within ", budget));
  if (!*opened) co_return err("cannot reach it: " + net::io_error_text(opened->error()));
  // Owned (and released, untracked first) by the connection from here on,
  // whatever follows.
  const int fd = (*opened)->native_handle();
  RegistryConnection connection(std::move(**opened), shared, fd);
  if (auto configured = configure_registry_stream(connection.stream()); !configured) {
    co_return err("the connection came up but TCP_NODELAY failed: " +
                  net::io_error_text(configured.error()));
  }
  // Replies are read without blocking (net::TimedStream); the flag only
  // changes what synchronous reads do, not Asio's asynchronous operations.
  std::error_code nb_ec;
  connection.stream().non_blocking(true, nb_ec);
  if (nb_ec) co_return err("cannot reach it: " + net::io_error_text(nb_ec));
  shared->connections.fetch_add(1, std::memory_order_relaxed);
  co_return std::move(connection);
}

// ---- post ---------------------------------------------------------------------

// Failure texts, step by step (each returned without a prefix):
//   connect   "no reply within {budget}ms" | "cannot reach it: {io}" |
//             "the connection came up but TCP_NODELAY failed: {io}"
//   request   "cannot encode the beat: {frame}" |
//             "request write stalled past {budget}ms" |
//             "the connection came up but the beat write broke off: {frame}"
//   length    "no reply within {budget}ms" | the closed-without-a-reply text |
//             "the connection came up but the reply was not a bounded
//              registry frame: {frame}" + kSpeakNative
//   body      "reply body stalled past {budget}ms" | "reply body broke off: {frame}"
//   header    "the reply is not a registry envelope: {frame}" + kSpeakNative
//   id        "the registry replied to request {theirs} while this beat was request {ours}"
//   operation "the reply is not a BeatAck envelope: {frame}" |
//             "the registry's protocol error was malformed: {frame}" |
//             "registry protocol error {code}: {message}" |
//             "the registry answered operation {quoted}, not \"beat_ack\""
//   any step  "the exchange ran out of memory" (post)
//
// Reads are never cancelled mid-frame (net::TimedStream); a write cut off by
// the deadline, or any other failure, closes the connection (it goes out of
// scope with the failure), so a stream is never used again from the middle
// of a frame.
namespace {

asio::awaitable<Result<Exchange, std::string>> post_unguarded(std::optional<RegistryConnection> kept,
                                                              RegistryConnection::Duration budget,
                                                              std::shared_ptr<Shared> shared, proto::Beat beat) {
  const std::uint64_t request_id = next_request_id();
  const core::TimePoint deadline =
      core::saturating_add(core::Clock::now(), std::max(budget, RegistryConnection::Duration::zero()));
  auto strand = co_await asio::this_coro::executor;

  std::optional<RegistryConnection> connection;
  if (kept) {
    shared->reuses.fetch_add(1, std::memory_order_relaxed);
    connection.emplace(std::move(*kept));
    kept.reset();
  } else {
    auto connecting = RegistryConnection::connect(shared, deadline, budget);
    auto opened = co_await std::move(connecting);
    if (!opened) co_return err(std::move(opened).error());
    connection.emplace(std::move(*opened));
  }
  tcp::socket& stream = connection->stream();

  // Request: encoded in full (and checked against the limit) before any
  // byte is written.
  proto::wire::RegistryEnvelope<proto::Ref<proto::Beat>> envelope;
  envelope.request_id = request_id;
  envelope.operation = "beat";
  envelope.payload = proto::Ref<proto::Beat>{&beat};
  auto request = proto::wire::encode_message(envelope, kRequestFrameLimit);
  if (!request) co_return err("cannot encode the beat: " + request.error().display());
  auto writing = net::write_frame_bytes(stream, proto::ByteView(*request), kRequestFrameLimit);
  auto wrote = co_await core::with_deadline(strand, deadline, std::move(writing));
  if (!wrote) co_return err(stalled("request write stalled past ", budget));
  if (!*wrote) co_return err("the connection came up but the beat write broke off: " + wrote->error().display());

  // Reply length, checked against the limit before any body buffer exists.
  // Each read takes whatever bytes are already there and only when there
  // are none waits for readability, raced against the exchange's deadline.
  net::RacedSocket raced(stream, strand);
  net::TimedStream<net::RacedSocket> reader(raced, deadline);
  auto reading_length = net::read_frame_length(reader, kReplyFrameLimit);
  auto length = co_await std::move(reading_length);
  if (reader.timed_out()) co_return err(stalled("no reply within ", budget));
  if (!length) {
    co_return err("the connection came up but the reply was not a bounded registry frame: " +
                  length.error().display() + std::string(kSpeakNative));
  }
  if (!length->has_value()) {
    co_return err("the connection came up but closed without a reply" + std::string(kSpeakNative));
  }

  // Reply body: one buffer of exactly the declared length.
  auto reading_body = net::read_frame_body(reader, **length);
  auto body = co_await std::move(reading_body);
  if (reader.timed_out()) co_return err(stalled("reply body stalled past ", budget));
  if (!body) co_return err("reply body broke off: " + body.error().display());
  const proto::ByteView reply(*body);

  // From here on nothing waits: no deadline applies.
  auto header = proto::wire::decode_message<proto::wire::RegistryEnvelopeHeader>(reply);
  if (!header) {
    co_return err("the reply is not a registry envelope: " + header.error().display() + std::string(kSpeakNative));
  }
  if (header->request_id != request_id) {
    co_return err("the registry replied to request " + std::to_string(header->request_id) +
                  " while this beat was request " + std::to_string(request_id));
  }
  if (header->operation == "beat_ack") {
    auto ack = proto::wire::decode_message<proto::wire::RegistryEnvelope<proto::BeatAck>>(reply);
    if (!ack) co_return err("the reply is not a BeatAck envelope: " + ack.error().display());
    Exchange done{std::move(ack->payload), std::move(*connection)};
    co_return std::move(done);
  }
  if (header->operation == "error") {
    auto protocol_error =
        proto::wire::decode_message<proto::wire::RegistryEnvelope<proto::wire::RegistryProtocolError>>(reply);
    if (!protocol_error) {
      co_return err("the registry's protocol error was malformed: " + protocol_error.error().display());
    }
    co_return err("registry protocol error " + protocol_error->payload.code + ": " +
                  protocol_error->payload.message);
  }
  co_return err("the registry answered operation " + proto::debug_quoted(header->operation) + ", not " + proto::debug_quoted("beat_ack"));
}

}  // namespace

// A failure to allocate (a reply of up to 64 MiB, the records decoded from
// it) fails this beat like any other failure: escaping, it would end the
// heartbeat for good, and the member's lease would run out with nobody told.
asio::awaitable<Result<Exchange, std::string>> post(std::optional<RegistryConnection> kept,
                                                    RegistryConnection::Duration budget,
                                                    std::shared_ptr<Shared> shared, proto::Beat beat) {
  try {
    auto exchange = post_unguarded(std::move(kept), budget, std::move(shared), std::move(beat));
    co_return co_await std::move(exchange);
  } catch (const std::bad_alloc&) {
    // The exchange's connection, if any, went with its frame.
  }
  co_return err(std::string("the exchange ran out of memory"));
}

}  // namespace corvane::membership::heartbeat
