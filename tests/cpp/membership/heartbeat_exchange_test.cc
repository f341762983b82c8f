// One beat exchange against a scripted registry: each way a reply can go
// wrong gives its own text, and every failure leaves no descriptor behind.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "heartbeat_fake_registry.h"
#include "membership/connection.h"

namespace corvane::membership {
namespace {

using namespace testing;
using heartbeat::Exchange;
using heartbeat::RegistryConnection;

// One budget covers connect and reply together; it is the 300ms in the timeout texts below.
constexpr auto kBudget = std::chrono::milliseconds(300);
// Added to each failure where a peer accepted the connection but spoke something other than the
// registry protocol.
constexpr std::string_view kSpeakNative =
    "; whatever answered must speak the native length-prefixed MessagePack protocol";

using Outcome = Result<Exchange, std::string>;

// Each test owns a two-thread runtime, named hb-exchange, that runs the asynchronous post to
// completion.
class MembershipExchange : public ::testing::Test {
 protected:
  // One exchange of a freshly composed beat, run on the test runtime.
  Outcome post(const std::shared_ptr<Shared>& shared, std::optional<RegistryConnection> kept = std::nullopt,
               core::Clock::duration budget = kBudget) {
    // Composes a fresh beat from the member's shared state, so each call carries a new request id.
    proto::Beat beat = shared->compose().beat;
    // A kept connection, when given, is moved in and reused instead of dialling again.
    auto done = runtime_.block_on(heartbeat::post(std::move(kept), budget, shared, std::move(beat)));
    EXPECT_TRUE(done.has_value());
    // An empty result means the runtime stopped; it is recorded as a failure and also returned as
    // an error.
    if (!done) return err(std::string("runtime stopped"));
    return std::move(*done);
  }

  core::Runtime runtime_{"hb-exchange", 2};
};

// Gives printable text for assertion messages, since an acknowledged outcome has no error.
std::string text_of(const Outcome& o) { return o.ok() ? "(acknowledged)" : o.error(); }

struct ReplyCase {
  const char* name;
  // Reads the beat, then misbehaves; gets the beat's request id.
  std::function<void(FakeConn&, std::uint64_t)> reply;
  // The failure text, given the beat's request id.
  std::function<std::string(std::uint64_t)> expected;
};

TEST_F(MembershipExchange, EachBadReplyHasItsOwnText) {
  // In each case the fake registry reads one beat request and then misbehaves in a single way;
  // some expected texts depend on that beat's request id.
  const std::vector<ReplyCase> cases = {
      {"silence",
       [](FakeConn& c, std::uint64_t) { c.wait_closed(); },
       [](std::uint64_t) { return std::string("no reply within 300ms"); }},
      {"closed without a reply",
       [](FakeConn&, std::uint64_t) {},
       [](std::uint64_t) { return "the connection came up but closed without a reply" + std::string(kSpeakNative); }},
      {"plain text",
       [](FakeConn& c, std::uint64_t) { c.send_raw("HTTP/1.1 400 Bad Request\r\n\r\n"); },
       [](std::uint64_t) {
         // The first four bytes, "HTTP", read as a big-endian length prefix give 1213486160, far
         // over the 67108864-byte frame limit.
         return "the connection came up but the reply was not a bounded registry frame: frame declares 1213486160 "
                "bytes, over the 67108864-byte limit" +
                std::string(kSpeakNative);
       }},
      {"prefix cut short",
       [](FakeConn& c, std::uint64_t) { c.send_raw(std::string_view("\0\0", 2)); },
       [](std::uint64_t) {
         // Two zero bytes and then a close, so the four-byte length prefix ends early.
         return "the connection came up but the reply was not a bounded registry frame: length prefix ended after 2 "
                "of 4 bytes" +
                std::string(kSpeakNative);
       }},
      {"zero length",
       [](FakeConn& c, std::uint64_t) { c.send_prefix(0); },
       [](std::uint64_t) {
         // A zero-length frame passes the size check but holds no envelope.
         return "the connection came up but the reply was not a bounded registry frame: a zero-length frame is not a "
                "MessagePack envelope" +
                std::string(kSpeakNative);
       }},
      {"body cut short",
       [](FakeConn& c, std::uint64_t) {
         // Ten body bytes are promised but only three arrive before the handler returns and the
         // peer closes.
         c.send_prefix(10);
         c.send_raw("abc");
       },
       [](std::uint64_t) { return std::string("reply body broke off: frame body ended after 3 of 10 bytes"); }},
      {"body stalls",
       [](FakeConn& c, std::uint64_t) {
         // The same short body, but the peer keeps the connection open, so the budget runs out
         // while reading the body.
         c.send_prefix(10);
         c.send_raw("abc");
         c.wait_closed();
       },
       [](std::uint64_t) { return std::string("reply body stalled past 300ms"); }},
      {"not an envelope",
       [](FakeConn& c, std::uint64_t) { c.send_frame(proto::Bytes{0x05}); },
       [](std::uint64_t) {
         return "the reply is not a registry envelope: cannot decode MessagePack: invalid type: integer `5`, expected "
                "struct RegistryEnvelopeHeader" +
                std::string(kSpeakNative);
       }},
      {"trailing bytes",
       [](FakeConn& c, std::uint64_t id) {
         // A valid acknowledgement followed by two nil bytes is rejected for the trailing bytes,
         // not accepted.
         proto::Bytes body = envelope(id, "beat_ack", accepted_ack());
         body.push_back(0xc0);
         body.push_back(0xc0);
         c.send_frame(body);
       },
       [](std::uint64_t) {
         return "the reply is not a registry envelope: cannot decode MessagePack: 2 trailing byte(s) after the "
                "envelope" +
                std::string(kSpeakNative);
       }},
      {"another request's reply",
       [](FakeConn& c, std::uint64_t id) { c.send_ack(id + 1000); },
       [](std::uint64_t id) {
         // A reply with any other request id is rejected, and the text names both ids.
         return "the registry replied to request " + std::to_string(id + 1000) + " while this beat was request " +
                std::to_string(id);
       }},
      {"error about the frame (request id 0)",
       [](FakeConn& c, std::uint64_t) {
         c.send_frame(envelope(0, "error", proto::wire::RegistryProtocolError{"frame_too_large", "too big"}));
       },
       [](std::uint64_t id) {
         // An error sent for request 0 is still treated as another request's reply, not read for
         // its error code.
         return "the registry replied to request 0 while this beat was request " + std::to_string(id);
       }},
      {"protocol error",
       [](FakeConn& c, std::uint64_t id) {
         c.send_frame(envelope(id, "error",
                               proto::wire::RegistryProtocolError{"malformed_request",
                                                                  "beat state exceeds the recursion limit"}));
       },
       [](std::uint64_t) {
         // An error that carries the beat's own id is reported with its code and message.
         return std::string("registry protocol error malformed_request: beat state exceeds the recursion limit");
       }},
      {"malformed protocol error",
       [](FakeConn& c, std::uint64_t id) { c.send_frame(envelope(id, "error", proto::Nil{})); },
       [](std::uint64_t) {
         // A nil body under "error" cannot be decoded as a protocol error.
         return std::string(
             "the registry's protocol error was malformed: cannot decode MessagePack: invalid type: unit value, "
             "expected struct RegistryProtocolError");
       }},
      {"acknowledgement without a lease",
       [](FakeConn& c, std::uint64_t id) {
         c.send_frame(envelope(id, "beat_ack", proto::wire::RegistryProtocolError{"x", "y"}));
       },
       [](std::uint64_t) {
         // A beat_ack whose body lacks ttl_ms fails to decode as an acknowledgement.
         return std::string(
             "the reply is not a BeatAck envelope: cannot decode MessagePack: missing field `ttl_ms`");
       }},
      {"another operation",
       [](FakeConn& c, std::uint64_t id) {
         c.send_frame(envelope(id, "health_ack", proto::wire::RegistryHealth{"ok", "0.18.0", 3, 1, 1, 1}));
       },
       [](std::uint64_t) { return std::string("the registry answered operation \"health_ack\", not \"beat_ack\""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry for each case; it replies only if a request was read.
    FakeRegistry registry([&](FakeConn& conn) {
      if (auto request = conn.read_request()) c.reply(conn, request->request_id);
    });
    auto shared = make_member(registry.endpoint(), "p", 1);
    const Outcome outcome = post(shared);
    ASSERT_FALSE(outcome.ok());
    // Exactly one beat reached the registry in every case.
    ASSERT_EQ(registry.seen().size(), 1u);
    EXPECT_EQ(outcome.error(), c.expected(registry.seen()[0].request_id));
    // Every failing case connected exactly once, and the failed connection's descriptor was
    // removed from the record.
    EXPECT_EQ(shared->connections.load(), 1u);
    EXPECT_TRUE(shared->registry_fds.snapshot().empty()) << "the failed connection is still recorded";
  }
}

TEST_F(MembershipExchange, KeptConnectionIsReusedUntilAStaleFrameBreaksIt) {
  // Two good replies on one connection; after the second the peer leaves an
  // extra frame behind, which the third exchange reads first.
  FakeRegistry registry([&](FakeConn& conn) {
    // k counts requests on this one connection; on the second one the peer sends one extra
    // acknowledgement, which stays in the buffer.
    for (int k = 1; auto request = conn.read_request(); ++k) {
      conn.send_ack(request->request_id);
      if (k == 2) conn.send_ack(request->request_id);
    }
  });
  auto shared = make_member(registry.endpoint(), "p", 1);

  Outcome first = post(shared);
  ASSERT_TRUE(first.ok()) << text_of(first);
  EXPECT_EQ(first->ack.ttl_ms, 5000u);
  const int fd = first->connection.fd();
  // While a connection is kept, its descriptor stays recorded; the first exchange counts one
  // connection and no reuse.
  EXPECT_EQ(shared->registry_fds.snapshot(), std::vector<int>{fd});
  EXPECT_EQ(shared->connections.load(), 1u);
  EXPECT_EQ(shared->reuses.load(), 0u);

  Outcome second = post(shared, std::move(first->connection));
  ASSERT_TRUE(second.ok()) << text_of(second);
  // Passing the kept connection back in reuses the same descriptor, with no new connect.
  EXPECT_EQ(second->connection.fd(), fd);
  EXPECT_EQ(shared->connections.load(), 1u);
  EXPECT_EQ(shared->reuses.load(), 1u);

  Outcome third = post(shared, std::move(second->connection));
  ASSERT_FALSE(third.ok());
  ASSERT_TRUE(registry.wait_beats(3));  // the reply came from the socket's buffer, maybe before the peer read
  const auto seen = registry.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(third.error(), "the registry replied to request " + std::to_string(seen[1].request_id) +
                               " while this beat was request " + std::to_string(seen[2].request_id));
  EXPECT_EQ(shared->reuses.load(), 2u);
  // The failed exchange still counts a reuse, but its connection is dropped from the record, and
  // the registry only ever accepted one.
  EXPECT_TRUE(shared->registry_fds.snapshot().empty());
  EXPECT_EQ(registry.accepted(), 1u);
}

TEST_F(MembershipExchange, RequestIdsComeFromOneCounterForEveryClient) {
  FakeRegistry registry([&](FakeConn& conn) {
    while (auto request = conn.read_request()) conn.send_ack(request->request_id);
  });
  auto a = make_member(registry.endpoint(), "p", 1);
  auto b = make_member(registry.endpoint(), "p", 2);
  ASSERT_TRUE(post(a).ok());
  ASSERT_TRUE(post(b).ok());
  ASSERT_TRUE(post(a).ok());
  const auto seen = registry.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].request_id, 0u);
  EXPECT_EQ(seen[1].request_id, seen[0].request_id + 1);
  EXPECT_EQ(seen[2].request_id, seen[1].request_id + 1);
}

TEST_F(MembershipExchange, OversizedBeatIsNeverSentAndClosesEvenAKeptConnection) {
  // The handler counts frames read; after answering the first, it waits for a second frame and
  // records when the connection closes.
  std::atomic<int> frames_read{0};
  std::atomic<bool> closed{false};
  std::optional<FakeRegistry> registry;
  registry.emplace([&](FakeConn& conn) {
    auto request = conn.read_request();
    if (!request) return;
    ++frames_read;
    conn.send_ack(request->request_id);
    if (conn.read_request()) ++frames_read;
    closed = true;
  });
  auto shared = make_member(registry->endpoint(), "p", 1);
  Outcome first = post(shared);
  ASSERT_TRUE(first.ok()) << text_of(first);

  // A state of 600 × 1024 = 614400 bytes pushes the encoded beat over the 524288-byte limit.
  ASSERT_TRUE(shared->set_state_only(proto::Value::object({{"blob", std::string(600 * 1024, 'x')}})));
  Outcome second = post(shared, std::move(first->connection));
  ASSERT_FALSE(second.ok());
  // Encoding fails before anything is written, and the error names the declared size and the
  // limit.
  EXPECT_TRUE(second.error().starts_with("cannot encode the beat: frame declares ")) << second.error();
  EXPECT_TRUE(second.error().ends_with(" bytes, over the 524288-byte limit")) << second.error();
  // The kept connection is closed and forgotten instead of being handed back.
  EXPECT_TRUE(shared->registry_fds.snapshot().empty());
  // The peer sees the kept connection close, without a second frame.
  for (int k = 0; k < 500 && !closed.load(); ++k) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed.load());
  // Only the first beat's frame ever reached the peer.
  EXPECT_EQ(frames_read.load(), 1);
}

TEST_F(MembershipExchange, NoListenerMeansCannotReachIt) {
  // A port that was just bound and released: nothing listens there.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel pick a free port; closing the socket afterwards leaves nothing
  // listening there.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  auto shared = make_member("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "p", 1);

  const Outcome outcome = post(shared);
  ASSERT_FALSE(outcome.ok());
  // The OS error text is passed through, and since no connect succeeded, none is counted.
  EXPECT_EQ(outcome.error(), "cannot reach it: Connection refused (os error 111)");
  EXPECT_EQ(shared->connections.load(), 0u);
  EXPECT_TRUE(shared->registry_fds.snapshot().empty());
}

TEST_F(MembershipExchange, ConnectThatNeverCompletesRunsOutOfTheSameBudget) {
  // A listener that never accepts, its queue already full: the kernel drops
  // further handshakes, so the connect hangs.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Backlog 0 leaves room for almost no pending handshakes, so the connects below fill the queue.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int k = 0; k < 4; ++k) {
    // Non-blocking connects return at once; their result is ignored, and they are left open to
    // hold the queue full.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // A short pause lets those handshakes settle before the member tries to connect.
  std::this_thread::sleep_for(50ms);
  auto shared = make_member("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "p", 1);

  const Outcome outcome = post(shared);
  ASSERT_FALSE(outcome.ok());
  // A connect that never completes uses up the same budget and gives the same text as a silent
  // peer, with no connection counted.
  EXPECT_EQ(outcome.error(), "no reply within 300ms");
  EXPECT_EQ(shared->connections.load(), 0u);
  EXPECT_TRUE(shared->registry_fds.snapshot().empty());
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(MembershipExchange, EndpointTextsThatNameNoAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"localhost", "cannot reach it: invalid socket address"},
      {"127.0.0.1:http", "cannot reach it: invalid port value"},
      {"127.0.0.1:70000", "cannot reach it: invalid port value"},
  };
  // Each endpoint fails while being parsed, before any connect: no port, a named port, and a port
  // above 65535.
  for (const auto& [endpoint, text] : cases) {
    SCOPED_TRACE(endpoint);
    const Outcome outcome = post(make_member(endpoint, "p", 1));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), text);
  }
}


}  // namespace
}  // namespace corvane::membership
