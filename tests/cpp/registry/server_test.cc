// The registry's TCP server, driven over real sockets on 127.0.0.1: a
// registry served by the accept loop on a runtime of its own, and a plain
// blocking socket as the peer, speaking through the project's codec.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "proto/beat.h"
#include "proto/envelope.h"
#include "net/io_error.h"
#include "net/listener.h"
#include "proto/wire.h"
#include "registry/hold.h"
#include "registry/run.h"
#include "registry/server.h"
#include "resident_memory.h"

namespace corvane::registry::server {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using proto::ByteView;
using proto::wire::RegistryEnvelope;

// ---- a blocking peer ---------------------------------------------------------

using corvane::proto::wire::framed;

class Peer {
 public:
  // `rcvbuf` > 0 shrinks the receive buffer before connecting.
  explicit Peer(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{10, 0};  // a test never hangs on a silent server
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  void send_raw(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void send_frame(ByteView body) { send_raw(framed(body)); }
  template <class M>
  void send_message(const M& m) {
    auto body = proto::wire::encode_message(m, proto::wire::kMaxFrameLength);
    ASSERT_TRUE(body.ok());
    send_frame(*body);
  }

  // The next frame's body; nullopt at end of stream (or a reset).
  std::optional<Bytes> read_frame() {
    std::uint8_t prefix[4];
    if (!read_exact(prefix, 4)) return std::nullopt;
    const std::uint32_t n = proto::wire::prefix_length(prefix);
    Bytes body(n);
    if (!read_exact(body.data(), n)) return std::nullopt;
    return body;
  }
  // True when the server closed its side: the next read sees end of stream.
  bool at_eof() {
    std::uint8_t b;
    const ssize_t n = ::recv(fd_, &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  int fd() const { return fd_; }

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// ---- fixed bytes, written out by hand rather than by the writer under test

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A string of at most 31 bytes in its one-byte-header form.
Bytes fixstr(std::string_view s) {
  Bytes out(1 + s.size());
  out[0] = static_cast<std::uint8_t>(0xa0 | s.size());
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}

// A value of 2^32 or more: 0xcf and eight bytes, big-endian.
Bytes uint64_form(std::uint64_t v) {
  EXPECT_GE(v, std::uint64_t{1} << 32);
  Bytes out(9);
  out[0] = 0xcf;
  for (std::size_t k = 1; k < 9; ++k) out[k] = static_cast<std::uint8_t>(v >> (8 * (8 - k)));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size();
  Bytes out(size);
  auto at = out.begin();
  for (const auto& part : parts) at = std::copy(part.begin(), part.end(), at);
  return out;
}

// ---- the server under test ------------------------------------------------

struct Server {
  explicit Server(std::uint64_t ttl_ms = 5000, std::chrono::milliseconds idle = kConnectionIdle, Limits limits = {})
      : runtime("srv-test", 4), registry(std::make_shared<Registry>(ttl_ms)) {
    auto fd = net::bind_tcp_listener("127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    Acceptor listener(runtime.context());
    listener.assign(asio::ip::tcp::v4(), *fd);
    port = listener.local_endpoint().port();
    runtime.spawn(serve(std::move(listener), registry, ServeOptions{stats, idle, limits}), "test accept");
  }

  // Waits (briefly) until `n` connections were accepted.
  bool accepted(std::uint64_t n) {
    for (int k = 0; k < 500; ++k) {
      if (stats->connections_accepted.load() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until `n` held beats are parked on the registry.
  bool parked(std::size_t n) {
    for (int k = 0; k < 1000; ++k) {
      if (registry->parked_beats() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits (briefly) for every connection task to have ended.
  bool settles() {
    for (int k = 0; k < 500; ++k) {
      if (stats->connections_active.load() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  core::Runtime runtime;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<ServerStats> stats = std::make_shared<ServerStats>();
  std::uint16_t port = 0;
};

// ---- requests and replies ---------------------------------------------------

proto::Beat member(std::string pool, std::uint64_t id, std::uint64_t incarnation = 1) {
  proto::Beat b;
  b.pool = std::move(pool);
  b.id = id;
  b.incarnation = incarnation;
  b.policy = "fifo";
  return b;
}

// A member of "watchers" that watches `pool`, holding its replies up to
// `hold_ms` when nothing is new past `seen`.
proto::Beat watcher(std::string pool, std::optional<std::uint64_t> seen, std::uint64_t hold_ms,
                    std::uint64_t id = 500) {
  proto::Beat b = member("watchers", id);
  b.watch.push_back(pool);
  if (seen) b.seen[pool] = *seen;
  b.hold_ms = hold_ms;
  return b;
}

RegistryEnvelope<proto::Beat> beat_request(std::uint64_t request_id, proto::Beat b) {
  return {request_id, "beat", std::move(b)};
}

template <class P>
RegistryEnvelope<P> decode_reply(const std::optional<Bytes>& frame, std::string_view operation) {
  RegistryEnvelope<P> out;
  EXPECT_TRUE(frame.has_value()) << "no reply";
  if (!frame) return out;
  auto env = proto::wire::decode_message<RegistryEnvelope<P>>(*frame);
  EXPECT_TRUE(env.ok()) << env.error().display();
  if (!env) return out;
  EXPECT_EQ(env->operation, operation);
  return std::move(env).value();
}

RegistryEnvelope<proto::BeatAck> read_ack(Peer& peer) {
  return decode_reply<proto::BeatAck>(peer.read_frame(), "beat_ack");
}

RegistryEnvelope<proto::wire::RegistryProtocolError> read_error(Peer& peer) {
  return decode_reply<proto::wire::RegistryProtocolError>(peer.read_frame(), "error");
}

// Raw MessagePack for requests the codec would never write.
struct Raw {
  Bytes bytes;
  proto::Writer w{bytes};
};

Bytes map_request(std::uint64_t id, const std::string& operation, bool nil_payload = true) {
  Raw r;
  r.w.map_header(3);
  r.w.str("request_id");
  r.w.uint(id);
  r.w.str("operation");
  r.w.str(operation);
  r.w.str("payload");
  if (nil_payload) {
    r.w.nil();
  } else {
    r.w.map_header(0);
  }
  return r.bytes;
}

proto::Value nested(int levels) {
  proto::Value v = 1;
  for (int k = 0; k < levels; ++k) v = proto::Value::array({v});
  return v;
}

// ---- error replies -------------------------------------------------------------

struct ErrorCase {
  const char* name;
  Bytes sent;           // raw bytes, the stream's whole content
  bool close_after;     // the peer shuts its sending side after them
  std::uint64_t request_id;
  std::string code;
  std::string message;  // exact, or the prefix when `prefix` is set
  bool prefix = false;
};

std::vector<ErrorCase> error_cases() {
  std::vector<ErrorCase> cases;
  cases.push_back({"empty frame", {0, 0, 0, 0}, false, 0, "empty_frame",
                   "a zero-length frame is not a MessagePack envelope"});
  cases.push_back({"over the frame limit", {0x00, 0x08, 0x00, 0x01}, false, 0, "frame_too_large",
                   "frame declares 524289 bytes, over the 524288-byte limit"});
  cases.push_back({"prefix cut short", {0, 0}, true, 0, "truncated_frame", "length prefix ended after 2 of 4 bytes"});
  {
    Bytes b(14, 0xc0);  // a prefix declaring 100 bytes, then 10 of them
    b[0] = b[1] = b[2] = 0;
    b[3] = 100;
    cases.push_back({"body cut short", b, true, 0, "truncated_frame", "frame body ended after 10 of 100 bytes"});
  }
  {
    Bytes body = map_request(7, "health");
    body.push_back(0xc0);
    body.push_back(0xc0);
    cases.push_back({"trailing bytes", framed(body), false, 0, "malformed_frame",
                     "cannot decode MessagePack: 2 trailing byte(s) after the envelope"});
  }
  {
    Raw r;
    r.w.array_header(3);
    r.w.uint(7);
    r.w.str("health");
    r.w.nil();
    cases.push_back({"array-form envelope", framed(r.bytes), false, 0, "malformed_frame",
                     "cannot decode MessagePack: ", true});
  }
  {
    // A whole, valid beat in array form: the typed envelope would read it,
    // the header views do not, and they decide.
    Raw r;
    r.w.array_header(3);
    r.w.uint(8);
    r.w.str("beat");
    proto::write_value(r.w, member("arrays", 1));
    cases.push_back({"array-form beat", framed(r.bytes), false, 0, "malformed_frame",
                     "cannot decode MessagePack: ", true});
  }
  {
    Raw r;
    r.w.map_header(3);
    r.w.str("request_id");
    r.w.uint(9);
    r.w.str("operation");
    r.w.uint(5);
    r.w.str("payload");
    r.w.nil();
    cases.push_back({"operation not a string", framed(r.bytes), false, 9, "malformed_request",
                     "cannot decode MessagePack: invalid type: ", true});
  }
  cases.push_back({"unknown operation", framed(map_request(11, "Health")), false, 11, "unknown_operation",
                   "unknown registry operation \"Health\""});
  cases.push_back({"unknown operation, escaped", framed(map_request(12, "a\"b\\c\nd\te\x01")), false, 12,
                   "unknown_operation", "unknown registry operation \"a\\\"b\\\\c\\nd\\te\\u{1}\""});
  cases.push_back({"health with a map payload", framed(map_request(13, "health", false)), false, 13,
                   "malformed_request", "health: cannot decode MessagePack: invalid type: ", true});
  cases.push_back({"debug_pools with a map payload", framed(map_request(14, "debug_pools", false)), false, 14,
                   "malformed_request", "debug_pools: cannot decode MessagePack: ", true});
  {
    Raw r;  // a beat without its pool
    r.w.map_header(3);
    r.w.str("request_id");
    r.w.uint(15);
    r.w.str("operation");
    r.w.str("beat");
    r.w.str("payload");
    r.w.map_header(2);
    r.w.str("id");
    r.w.uint(1);
    r.w.str("incarnation");
    r.w.uint(1);
    cases.push_back({"beat without pool", framed(r.bytes), false, 15, "malformed_request",
                     "beat: cannot decode MessagePack: missing field `pool`"});
  }
  {
    proto::Beat b = member("deep", 1);
    b.state = nested(129);
    auto body = proto::wire::encode_message(beat_request(16, b), proto::wire::kMaxFrameLength);
    cases.push_back({"beat state too deep", framed(*body), false, 16, "malformed_request",
                     "beat state exceeds the recursion limit"});
  }
  return cases;
}

TEST(RegistryServerErrors, EachMalformedInputGetsItsErrorReplyAndTheConnectionCloses) {
  Server server;
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.name);
    Peer peer(server.port);
    ASSERT_TRUE(peer.connected());
    peer.send_raw(c.sent);
    if (c.close_after) peer.shutdown_write();
    auto reply = read_error(peer);
    EXPECT_EQ(reply.request_id, c.request_id);
    EXPECT_EQ(reply.payload.code, c.code);
    if (c.prefix) {
      EXPECT_EQ(reply.payload.message.rfind(c.message, 0), 0u) << reply.payload.message;
    } else {
      EXPECT_EQ(reply.payload.message, c.message);
    }
    EXPECT_TRUE(peer.at_eof());
  }
  // None of them reached the registry state: the beats' pools do not exist.
  EXPECT_EQ(server.registry->snapshot().count("deep"), 0u);
  EXPECT_EQ(server.registry->snapshot().count("arrays"), 0u);
  EXPECT_TRUE(server.settles());
  EXPECT_EQ(server.stats->connections_accepted.load(), error_cases().size());
}

TEST(RegistryServerErrors, ErrorReplyIsByteExact) {
  Server server;
  Peer peer(server.port);
  peer.send_raw(Bytes{0, 0, 0, 0});
  auto frame = peer.read_frame();
  ASSERT_TRUE(frame);
  const Bytes expected = concat({
      {0x83},
      fixstr("request_id"), {0x00},
      fixstr("operation"), fixstr("error"),
      fixstr("payload"), {0x82},
      fixstr("code"), fixstr("empty_frame"),
      fixstr("message"), {0xd9, 49}, text("a zero-length frame is not a MessagePack envelope"),
  });
  EXPECT_EQ(*frame, expected);
}

TEST(RegistryServerErrors, FrameOfExactlyTheLimitIsRead) {
  Server server;
  // A health request padded with an unknown key up to 524288 bytes.
  Raw r;
  r.w.map_header(4);
  r.w.str("request_id");
  r.w.uint(3);
  r.w.str("operation");
  r.w.str("health");
  r.w.str("payload");
  r.w.nil();
  r.w.str("pad");
  const std::size_t pad = kRequestFrameLimit - r.bytes.size() - 5;  // bin 32 header: 5 bytes
  r.w.bin(Bytes(pad, 0));
  ASSERT_EQ(r.bytes.size(), kRequestFrameLimit);
  Peer peer(server.port);
  peer.send_frame(r.bytes);
  auto reply = decode_reply<proto::wire::RegistryHealth>(peer.read_frame(), "health_ack");
  EXPECT_EQ(reply.request_id, 3u);
}

TEST(RegistryServerErrors, FirstRequestTimesOutWithAReply) {
  Limits limits;
  limits.first_request = 200ms;
  Server server(5000, kConnectionIdle, limits);
  // Taken before connecting: the registry's clock starts at its accept,
  // which can come before connect() returns here.
  const auto start = std::chrono::steady_clock::now();
  Peer peer(server.port);
  auto reply = read_error(peer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(reply.request_id, 0u);
  EXPECT_EQ(reply.payload.code, "request_timeout");
  EXPECT_EQ(reply.payload.message, "request frame was not complete within 200ms");
  EXPECT_TRUE(peer.at_eof());
}

TEST(RegistryServerErrors, FirstRequestDeadlineCoversASlowBody) {
  Limits limits;
  limits.first_request = 300ms;
  Server server(5000, kConnectionIdle, limits);
  Peer peer(server.port);
  // A prefix, then bytes trickling in: the frame is still incomplete at the
  // deadline, however busy the peer looks.
  peer.send_raw(Bytes{0, 0, 0, 50});
  for (int k = 0; k < 5; ++k) {
    std::this_thread::sleep_for(100ms);
    peer.send_raw(Bytes{0xc0});
  }
  auto reply = read_error(peer);
  EXPECT_EQ(reply.payload.code, "request_timeout");
}

TEST(RegistryServerErrors, IdleConnectionIsClosedWithoutAReply) {
  Server server(5000, 200ms);
  Peer peer(server.port);
  peer.send_message(beat_request(1, member("p", 1)));
  EXPECT_EQ(read_ack(peer).request_id, 1u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer.at_eof());  // no error frame first: at_eof reads one byte
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(RegistryServerErrors, ReplyOverTheLimitIsReplacedAndABeatConnectionStaysOpen) {
  Limits limits;
  limits.reply_limit = 2000;
  Server server(5000, kConnectionIdle, limits);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    proto::Beat b = member("big", id);
    b.state = std::string(900, 'x');
    ASSERT_TRUE(server.registry->beat_shared(b).accepted);
  }
  Peer peer(server.port);
  peer.send_message(beat_request(21, watcher("big", std::nullopt, 0)));
  auto frame = peer.read_frame();
  auto reply = decode_reply<proto::wire::RegistryProtocolError>(frame, "error");
  EXPECT_EQ(reply.request_id, 21u);
  EXPECT_EQ(reply.payload.code, "response_too_large");
  EXPECT_EQ(reply.payload.message.rfind("frame declares ", 0), 0u);
  EXPECT_NE(reply.payload.message.find("bytes, over the 2000-byte limit"), std::string::npos);

  // The same connection serves the next beat.
  peer.send_message(beat_request(22, member("small", 9)));
  EXPECT_EQ(read_ack(peer).request_id, 22u);
}

// Waits until the one connection of the test was accepted and has ended.
void served_and_closed(Server& server) {
  EXPECT_TRUE(server.accepted(1));
  EXPECT_TRUE(server.settles());
}

// A peer that asks for a large reply and never reads it holds the reply
// until the write deadline, and the reply's bytes are counted with the
// frame bodies meanwhile (so that the sweeper's trim gives a burst of them
// back to the system once they are gone).
TEST(RegistryServerErrors, StalledReaderHitsTheWriteDeadline) {
  Limits limits;
  limits.write_deadline = 1000ms;
  Server server(60000, kConnectionIdle, limits);
  // A pool whose full delta is far larger than both socket buffers.
  constexpr std::uint64_t kMembers = 400;
  constexpr std::size_t kState = 16000;
  for (std::uint64_t id = 1; id <= kMembers; ++id) {
    proto::Beat b = member("huge", id);
    b.state = std::string(kState, 'x');
    ASSERT_TRUE(server.registry->beat_shared(b).accepted);
  }
  const std::uint64_t before = proto::wire::frame_body_bytes();
  testing::internal::CaptureStderr();
  {
    Peer peer(server.port, 4096);
    peer.send_message(beat_request(31, watcher("huge", std::nullopt, 0)));
    // Never read: the registry gives up a second into the write.
    const auto ended = [&] {
      return server.stats->connections_accepted.load() == 1 && server.stats->connections_active.load() == 0;
    };
    bool counted = false;
    while (!counted && !ended()) {
      counted = proto::wire::frame_body_bytes() >= before + kMembers * kState;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(counted) << "the reply held for the peer is not counted";
    served_and_closed(server);
  }
  EXPECT_EQ(proto::wire::frame_body_bytes(), before);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvane registry connection failed: beat_ack reply exceeded its 1000ms write deadline\n"),
            std::string::npos)
      << err;
}

// A beat watches up to 64 pools, and their deltas are shared, so the reply
// it asks for can encode to 64 times a pool's delta and far past the reply
// limit. The refusal must still name the exact length, and the encoding
// must stop holding bytes at the limit: built in full first, 64 deltas of
// big pools came to gigabytes per beat before it was refused.
TEST(RegistryServerErrors, AReplyOverTheLimitIsMeasuredWithoutBeingHeld) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory means little under a sanitizer";
#endif
  auto delta = std::make_shared<proto::PoolDelta>();
  delta->full = true;
  for (std::uint64_t id = 1; id <= 200; ++id) {
    proto::Member m;
    m.id = id;
    m.incarnation = 1;
    m.state = std::string(10000, 'x');
    delta->changed.push_back(std::move(m));
  }
  const auto ack_of = [&](int names) {
    SharedBeatAck ack;
    for (int k = 0; k < names; ++k) ack.pools.emplace("p" + std::to_string(100 + k), delta);
    return ack;
  };
  constexpr std::uint64_t kNoLimit = proto::wire::kMaxFrameLength;
  const auto one = detail::encode_reply("beat_ack", ack_of(1), 7, kNoLimit);
  const auto two = detail::encode_reply("beat_ack", ack_of(2), 7, kNoLimit);
  ASSERT_TRUE(one.ok() && two.ok());
  // 64 entries of one size, under a map header 2 bytes longer than a fixmap's.
  const std::size_t expected = one->size() + 63 * (two->size() - one->size()) + 2;
  ASSERT_GT(expected, std::size_t{120} << 20);
  const SharedBeatAck ack = ack_of(64);

  constexpr std::uint64_t kLimit = 4 << 20;
  if (!resident::reset_peak()) GTEST_SKIP() << "the peak resident memory cannot be reset here";
  const std::size_t before = resident::peak_bytes();
  const auto refused = detail::encode_reply("beat_ack", ack, 7, kLimit);
  const std::size_t grown = resident::peak_bytes() - std::min(before, resident::peak_bytes());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), proto::wire::FrameError::Kind::TooLarge);
  EXPECT_EQ(refused.error().display(), "frame declares " + std::to_string(expected) + " bytes, over the " +
                                           std::to_string(kLimit) + "-byte limit");
  EXPECT_LT(grown, std::size_t{48} << 20) << "refusing a reply of " << expected << " bytes held " << grown;

  // At the limit exactly, the whole reply is kept and written as before.
  const auto fits = detail::encode_reply("beat_ack", ack_of(1), 7, one->size());
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(*fits, *one);
  EXPECT_FALSE(detail::encode_reply("beat_ack", ack_of(1), 7, one->size() - 1).ok());
}

// ---- beats, health, debug -----------------------------------------------------

TEST(RegistryServerBeats, AcknowledgementIsByteExact) {
  Server server(5000);
  Peer peer(server.port);
  peer.send_message(beat_request(7, member("p", 1)));
  auto frame = peer.read_frame();
  ASSERT_TRUE(frame);
  const Bytes expected = concat({
      {0x83},
      fixstr("request_id"), {0x07},
      fixstr("operation"), fixstr("beat_ack"),
      fixstr("payload"), {0x86},
      fixstr("epoch"), uint64_form(server.registry->epoch()),
      fixstr("protocol"), {0x03},
      fixstr("version"), fixstr("0.18.0"),
      fixstr("ttl_ms"), {0xcd, 0x13, 0x88},
      fixstr("accepted"), {0xc3},
      fixstr("pools"), {0x80},
  });
  EXPECT_EQ(*frame, expected);
}

TEST(RegistryServerBeats, BeatsFollowOneAnotherOnOneConnection) {
  Server server;
  Peer peer(server.port);
  peer.send_message(beat_request(1, member("p", 1, 5)));
  EXPECT_TRUE(read_ack(peer).payload.accepted);
  peer.send_message(beat_request(2, member("p", 1, 5)));
  auto second = read_ack(peer);
  EXPECT_EQ(second.request_id, 2u);
  EXPECT_TRUE(second.payload.accepted);
  // A stale incarnation is refused, answered at once (never held) and the
  // connection stays open.
  proto::Beat stale = member("p", 1, 4);
  stale.watch = {"p"};
  stale.seen["p"] = 1;
  stale.hold_ms = 10000;
  peer.send_message(beat_request(3, stale));
  auto refused = read_ack(peer);
  EXPECT_EQ(refused.request_id, 3u);
  EXPECT_FALSE(refused.payload.accepted);
  EXPECT_FALSE(refused.payload.refused.has_value());
  // A shape refusal carries its text.
  proto::Beat lifo = member("p", 2);
  lifo.policy = "lifo";
  peer.send_message(beat_request(4, lifo));
  auto shaped = read_ack(peer);
  EXPECT_FALSE(shaped.payload.accepted);
  EXPECT_EQ(shaped.payload.refused.value_or(""), "pool \"p\" is running as \"fifo\", this member says \"lifo\"");
  peer.send_message(beat_request(5, member("p", 1, 5)));
  EXPECT_TRUE(read_ack(peer).payload.accepted);
}

TEST(RegistryServerBeats, DeltasAreFullThenIncremental) {
  Server server;
  Peer a(server.port);
  proto::Beat first = member("p", 1);
  first.watch = {"p"};
  a.send_message(beat_request(1, first));
  auto full = read_ack(a);
  ASSERT_EQ(full.payload.pools.count("p"), 1u);
  const proto::PoolDelta& d1 = full.payload.pools.at("p");
  EXPECT_TRUE(d1.full);
  EXPECT_EQ(d1.version, 1u);
  ASSERT_EQ(d1.changed.size(), 1u);
  EXPECT_EQ(d1.changed[0].id, 1u);

  ASSERT_TRUE(server.registry->beat_shared(member("p", 2)).accepted);
  proto::Beat again = first;
  again.seen["p"] = 1;
  a.send_message(beat_request(2, again));
  auto inc = read_ack(a);
  ASSERT_EQ(inc.payload.pools.count("p"), 1u);
  const proto::PoolDelta& d2 = inc.payload.pools.at("p");
  EXPECT_FALSE(d2.full);
  EXPECT_EQ(d2.version, 2u);
  ASSERT_EQ(d2.changed.size(), 1u);
  EXPECT_EQ(d2.changed[0].id, 2u);
  EXPECT_EQ(d2.roster, proto::member_fingerprint(1, 1) ^ proto::member_fingerprint(2, 1));
}

TEST(RegistryServerBeats, HealthCountsThisConnectionAndFrameThenCloses) {
  Server server;
  {
    Peer earlier(server.port);
    earlier.send_message(beat_request(1, member("p", 1)));
    read_ack(earlier);
  }
  ASSERT_TRUE(server.settles());
  Peer peer(server.port);
  peer.send_frame(map_request(5, "health"));
  auto health = decode_reply<proto::wire::RegistryHealth>(peer.read_frame(), "health_ack");
  EXPECT_EQ(health.request_id, 5u);
  EXPECT_EQ(health.payload.status, "ok");
  EXPECT_EQ(health.payload.version, "0.18.0");
  EXPECT_EQ(health.payload.protocol, 3u);
  EXPECT_EQ(health.payload.connections_accepted, 2u);
  EXPECT_EQ(health.payload.connections_active, 1u);
  EXPECT_EQ(health.payload.frames_received, 2u);
  EXPECT_TRUE(peer.at_eof());
  EXPECT_TRUE(server.settles());
}

TEST(RegistryServerBeats, DebugPoolsListsEveryPoolThenCloses) {
  Server server;
  {
    Peer empty(server.port);
    empty.send_frame(map_request(1, "debug_pools"));
    auto reply = decode_reply<proto::wire::DebugPools>(empty.read_frame(), "debug_pools_ack");
    EXPECT_TRUE(reply.payload.pools.empty());
    EXPECT_TRUE(empty.at_eof());
  }
  ASSERT_TRUE(server.registry->beat_shared(member("p", 1)).accepted);
  ASSERT_TRUE(server.registry->beat_shared(member("p", 2)).accepted);
  Peer peer(server.port);
  peer.send_frame(map_request(2, "debug_pools"));
  auto reply = decode_reply<proto::wire::DebugPools>(peer.read_frame(), "debug_pools_ack");
  ASSERT_EQ(reply.payload.pools.count("p"), 1u);
  const auto& p = reply.payload.pools.at("p");
  EXPECT_EQ(p.version, 2u);
  EXPECT_EQ(p.members, 2u);
  EXPECT_EQ(p.roster, proto::member_fingerprint(1, 1) ^ proto::member_fingerprint(2, 1));
}

// A peer that sent more after its request than the registry reads, and
// reads nothing until the connection has ended there: the reply must still
// arrive whole, then the end of the stream. A close over unread bytes
// resets the stream, and the reset discards the part of the reply still
// waiting in the registry's send queue (the peer's small receive window
// keeps it there).
TEST(RegistryServerBeats, AReplyReachesAPeerWhoseLastBytesWereNeverRead) {
  Server server;
  for (std::uint64_t k = 0; k < 150; ++k) {
    ASSERT_TRUE(server.registry->beat_shared(member("pool-" + std::to_string(k), 1)).accepted);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Peer peer(server.port, 2048);
    ASSERT_TRUE(server.accepted(static_cast<std::uint64_t>(round) + 1));
    Bytes all = framed(map_request(1, "debug_pools"));
    all.insert(all.end(), 4096, 'x');
    peer.send_raw(all);
    for (int k = 0; k < 1000 && server.stats->connections_active.load() != 0; ++k) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.stats->connections_active.load(), 0u);
    auto body = peer.read_frame();
    ASSERT_TRUE(body.has_value()) << "the reply was lost";
    auto reply = decode_reply<proto::wire::DebugPools>(*body, "debug_pools_ack");
    EXPECT_EQ(reply.payload.pools.size(), 150u);
    EXPECT_TRUE(peer.at_eof());
  }
}

// ---- the long-poll hold ------------------------------------------------------

TEST(RegistryServerHold, HeldBeatIsReleasedByAJoin) {
  Server server(10000);
  ASSERT_TRUE(server.registry->beat_shared(member("p", 1)).accepted);  // revision 1
  Peer held(server.port);
  held.send_message(beat_request(40, watcher("p", 1, 5000)));
  ASSERT_TRUE(server.parked(1));
  Peer joiner(server.port);
  joiner.send_message(beat_request(1, member("p", 2)));
  read_ack(joiner);
  const auto joined = std::chrono::steady_clock::now();
  auto ack = read_ack(held);
  EXPECT_LT(std::chrono::steady_clock::now() - joined, 2s);  // long before the 5 s hold
  EXPECT_EQ(ack.request_id, 40u);
  ASSERT_EQ(ack.payload.pools.count("p"), 1u);
  const auto& delta = ack.payload.pools.at("p");
  EXPECT_FALSE(delta.full);
  EXPECT_EQ(delta.version, 2u);
  ASSERT_EQ(delta.changed.size(), 1u);
  EXPECT_EQ(delta.changed[0].id, 2u);
}

TEST(RegistryServerHold, HeldBeatIsReleasedByAnExpiry) {
  // Through run(): its sweeper expires the member that stops beating.
  core::Runtime runtime("srv-run", 4);
  std::promise<std::string> bound;
  runtime.spawn(
      [](std::promise<std::string>* bound) -> asio::awaitable<void> {
        auto serving = run("127.0.0.1:0", 400, [bound](const std::string& a) { bound->set_value(a); });
        std::error_code ec = co_await std::move(serving);
        ADD_FAILURE() << "run returned " << ec.message();
      }(&bound));
  const std::string address = bound.get_future().get();
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  Peer leaver(port);
  leaver.send_message(beat_request(1, member("p", 7)));
  read_ack(leaver);
  Peer held(port);
  held.send_message(beat_request(2, watcher("p", 1, 100000)));  // hold = 200 ms
  // The watcher renews itself while it waits; the leaver does not.
  std::vector<std::uint64_t> removed;
  for (std::uint64_t k = 3; k < 20 && removed.empty(); ++k) {
    auto ack = read_ack(held);
    if (ack.payload.pools.count("p")) removed = ack.payload.pools.at("p").removed;
    held.send_message(beat_request(k, watcher("p", 1, 100000)));
  }
  EXPECT_EQ(removed, std::vector<std::uint64_t>{7});
}

TEST(RegistryServerHold, HoldEndsAtItsDeadlineWithoutPools) {
  Server server(400);  // hold = min(100000, 200) = 200 ms; id 25 adds 25 mod 26 = 25 ms
  ASSERT_TRUE(server.registry->beat_shared(member("p", 1)).accepted);
  Peer held(server.port);
  const auto start = std::chrono::steady_clock::now();
  held.send_message(beat_request(50, watcher("p", 1, 100000, 25)));
  auto ack = read_ack(held);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 225ms);
  EXPECT_TRUE(ack.payload.accepted);
  EXPECT_TRUE(ack.payload.pools.empty());
}

TEST(RegistryServerHold, WatchingAMissingPoolAnswersAtOnceWithAnEmptyFullDelta) {
  Server server(10000);
  Peer peer(server.port);
  proto::Beat b = watcher("nowhere", std::nullopt, 5000);
  b.watch.insert(b.watch.begin(), "watchers");
  b.seen["watchers"] = 1;  // its own pool, already current after its join
  const auto start = std::chrono::steady_clock::now();
  peer.send_message(beat_request(60, b));
  auto ack = read_ack(peer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(ack.payload.pools.count("nowhere"), 1u);
  EXPECT_TRUE(ack.payload.pools.at("nowhere").full);
  EXPECT_TRUE(ack.payload.pools.at("nowhere").changed.empty());
}

TEST(RegistryServerHold, SecondRequestDuringAHoldIsRefusedAndNotApplied) {
  Server server(10000);
  ASSERT_TRUE(server.registry->beat_shared(member("p", 1)).accepted);
  Peer peer(server.port);
  peer.send_message(beat_request(70, watcher("p", 1, 5000)));
  ASSERT_TRUE(server.parked(1));
  peer.send_message(beat_request(71, member("second", 2)));
  auto reply = read_error(peer);
  EXPECT_EQ(reply.request_id, 70u);
  EXPECT_EQ(reply.payload.code, "multiple_requests");
  EXPECT_EQ(reply.payload.message, "registry connections carry one request at a time");
  EXPECT_TRUE(peer.at_eof());
  EXPECT_EQ(server.registry->snapshot().count("second"), 0u);
}

TEST(RegistryServerHold, PeerLeavingDuringAHoldEndsQuietly) {
  Server server(10000);
  ASSERT_TRUE(server.registry->beat_shared(member("p", 1)).accepted);
  testing::internal::CaptureStderr();
  {
    Peer peer(server.port);
    peer.send_message(beat_request(80, watcher("p", 1, 5000)));
    ASSERT_TRUE(server.parked(1));
    EXPECT_EQ(server.stats->connections_active.load(), 1u);
  }
  EXPECT_TRUE(server.settles());  // long before the 5 s hold would end
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The abandoned wait left only a dead reference behind; a join still
  // works and the next sweep drops it.
  ASSERT_TRUE(server.registry->beat_shared(member("p", 2)).accepted);
}

TEST(RegistryServerHold, ShuttingDownWithHeldBeatsReleasesThem) {
  // Under AddressSanitizer this is a leak check: a held beat's coroutine is
  // owned only by its pending waits, which the runtime destroys.
  auto server = std::make_unique<Server>(10000);
  ASSERT_TRUE(server->registry->beat_shared(member("p", 1)).accepted);
  Peer a(server->port);
  Peer b(server->port);
  a.send_message(beat_request(1, watcher("p", 1, 5000, 11)));
  b.send_message(beat_request(2, watcher("p", 1, 5000, 12)));
  ASSERT_TRUE(server->parked(2));
  EXPECT_EQ(server->stats->connections_active.load(), 2u);
  std::weak_ptr<Registry> registry = server->registry;
  server.reset();
  EXPECT_TRUE(registry.expired());  // no task kept it
  EXPECT_TRUE(a.at_eof());
}

TEST(RegistryServerHold, HeldBeatsKeepOnlyWhatTheirWaitUses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // AddressSanitizer's quarantine keeps freed memory resident, and
  // ThreadSanitizer's shadow multiplies it (and decodes too slowly for the
  // wait below).
  GTEST_SKIP() << "resident memory means little under a sanitizer";
#endif
  // `seen` has no size limit: a frame of 70000 revisions for pools the beat
  // does not watch decodes to some 5 MB, and a held beat needs only those
  // of its watched pools. 40 such holds must not keep 40 such maps.
  constexpr int kHeld = 40;
  Server server(60000);  // holds of up to 30 s
  ASSERT_TRUE(server.registry->beat_shared(member("p", 1)).accepted);  // revision 1
  proto::Beat b = watcher("p", 1, 30000);
  for (int k = 0; k < 70000; ++k) b.seen.emplace(std::to_string(k), 0);
  auto body = proto::wire::encode_message(beat_request(1, b), proto::wire::kMaxFrameLength);
  ASSERT_TRUE(body.ok());
  ASSERT_LE(body->size(), kRequestFrameLimit);
  const Bytes frame = framed(*body);
  const std::size_t before = resident::bytes();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int k = 0; k < kHeld; ++k) {
    peers.push_back(std::make_unique<Peer>(server.port));
    peers.back()->send_raw(frame);
  }
  ASSERT_TRUE(server.parked(kHeld));
  const std::size_t grown = resident::bytes() - std::min(before, resident::bytes());
  EXPECT_LT(grown, std::size_t{100} << 20) << "held beats keep " << grown / kHeld << " bytes each";
}

// ---- the runner ------------------------------------------------------------------

TEST(RegistryRun, AnnouncesItsAddressOnceAndServes) {
  core::Runtime runtime("srv-run", 2);
  std::promise<std::string> bound;
  std::atomic<int> calls{0};
  runtime.spawn(
      [](std::promise<std::string>* bound, std::atomic<int>* calls) -> asio::awaitable<void> {
        auto serving = run("127.0.0.1:0", 5000, [bound, calls](const std::string& a) {
          if (calls->fetch_add(1) == 0) bound->set_value(a);
        });
        (void)co_await std::move(serving);
      }(&bound, &calls));
  const std::string address = bound.get_future().get();
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(10)));
  EXPECT_NE(port, 0);
  Peer peer(port);
  peer.send_frame(map_request(1, "health"));
  auto health = decode_reply<proto::wire::RegistryHealth>(peer.read_frame(), "health_ack");
  EXPECT_EQ(health.payload.connections_accepted, 1u);
  EXPECT_EQ(calls.load(), 1);
}

TEST(RegistryRun, ReturnsTheSetupError) {
  auto taken = net::bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  auto in_use = net::local_address_text(*taken);
  ASSERT_TRUE(in_use.ok());
  struct Case {
    std::string listen;
    std::error_code expected;  // empty: any error
  };
  const Case cases[] = {
      {*in_use, std::error_code(EADDRINUSE, std::system_category())},
      {"no-port-here", {}},
      {"127.0.0.1:99999", {}},
  };
  core::Runtime runtime("srv-run", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    bool announced = false;
    auto result = runtime.block_on(run(c.listen, 5000, [&](const std::string&) { announced = true; }));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    if (c.expected) {
      EXPECT_EQ(*result, c.expected);
      EXPECT_NE(net::io_error_text(*result).find("(os error 98)"), std::string::npos);
    }
    EXPECT_FALSE(announced);
  }
  ::close(*taken);
}

// ---- small rules ----------------------------------------------------------------------

TEST(RegistryRules, SweepPeriodIsAQuarterLeaseWithinBounds) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 50}, {200, 50}, {1000, 250}, {4000, 1000}, {10000, 1000}, {~0ull, 1000}};
  for (auto [ttl, period] : cases) EXPECT_EQ(sweep_period(ttl).count(), period) << ttl;
}

TEST(RegistryRules, HoldTimeAndDeadline) {
  EXPECT_EQ(hold_time_ms(30000, 10000), 5000u);
  EXPECT_EQ(hold_time_ms(0, 10000), 0u);
  EXPECT_EQ(hold_time_ms(100, 10000), 100u);
  const TimePoint t0 = Clock::now();
  EXPECT_EQ(hold_deadline(t0, 5000, 1234) - t0, 5608ms);
  EXPECT_EQ(hold_deadline(t0, 7, 999) - t0, 7ms);  // 999 mod 1 = 0
  EXPECT_EQ(hold_deadline(t0, hold_time_ms(~0ull, ~0ull), ~0ull), TimePoint::max());
}

TEST(RegistryRules, PermitsAreTakenWithoutWaitingAndGivenBack) {
  ConnectionPermits permits(2);
  auto a = permits.try_acquire();
  auto b = permits.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(permits.try_acquire().has_value());
  a->release();
  a->release();  // once only
  EXPECT_EQ(permits.available(), 1u);
  { Permit moved = std::move(*b); }
  EXPECT_EQ(permits.available(), 2u);
}

}  // namespace
}  // namespace corvane::registry::server
