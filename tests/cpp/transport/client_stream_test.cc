// The RPC client's byte stream over real sockets on 127.0.0.1, against
// scripted peers that shape it as a real server would not on purpose:
// replies packed several to a segment or torn at awkward places, a close
// inside a frame, a peer that stops reading while requests queue up, and
// a synchronous caller sharing the connection's reading with its loop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_peer.h"
#include "client_support.h"
#include "core/runtime.h"
#include "net/input_buffer.h"
#include "proto/wire.h"
#include "transport/client/client.h"
#include "transport/client/limits.h"
#include "transport/client/pool.h"

namespace corvane::transport::client {
namespace {

using namespace std::chrono_literals;
using proto::rpc::RpcRequest;
using testing::ScriptedPeer;
using Bytes = std::vector<std::uint8_t>;

RpcRequest request(std::string id, std::size_t body_bytes = 64, std::uint8_t fill = 0x5a) {
  RpcRequest r;
  r.id = std::move(id);
  r.from = "test";
  r.to = "peer";
  r.method = "echo";
  r.body.bytes.assign(body_bytes, fill);
  return r;
}

Bytes reply_frame(const RpcRequest& req) { return testing::frame_of(testing::reply_bytes(testing::echo_reply(req))); }

// A peer that writes a frame in pieces sends each at once: without this,
// a piece held back for the acknowledgement of the one before (which the
// client may delay) would arrive joined to the next, or tens of
// milliseconds late.
void send_pieces_at_once(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The body of a request `id` whose echo reply frame (prefix included) is
// exactly `frame` bytes.
std::size_t body_for_reply_frame(const std::string& id, std::size_t frame) {
  for (std::size_t body = frame > 512 ? frame - 512 : 0; body < frame; ++body) {
    if (reply_frame(request(id, body)).size() == frame) return body;
  }
  ADD_FAILURE() << "no body gives a " << frame << "-byte reply frame";
  return 0;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using testing::describe;
using testing::eventually;
using testing::make_client;

// The call's echo came back: its id and its body, byte for byte.
void expect_echo(const std::optional<CallResult>& r, const RpcRequest& sent) {
  ASSERT_TRUE(r.has_value()) << sent.id;
  ASSERT_TRUE(r->ok()) << sent.id << ": " << describe(*r);
  EXPECT_EQ(r->value().reply.id, sent.id);
  EXPECT_TRUE(r->value().reply.body.bytes == sent.body.bytes) << sent.id << ": body differs";
}

// A peer that echoes its first `warm` requests one at a time, then reads
// `held` more and hands them to `answer`, which writes whatever the case
// needs; then it keeps the connection until released. Every request read
// is recorded.
ScriptedPeer::Script answer_held(int warm, int held,
                                 std::function<void(int fd, const std::vector<RpcRequest>&)> answer) {
  return [=](int fd, ScriptedPeer& p) {
    for (int i = 0; i < warm; ++i) {
      auto req = testing::read_request(fd);
      if (!req) return;
      const Bytes reply = reply_frame(*req);
      p.record(fd, std::move(*req));  // before its reply: seen once the call returns
      if (!testing::write_all(fd, reply)) return;
    }
    std::vector<RpcRequest> reqs;
    for (int i = 0; i < held; ++i) {
      auto req = testing::read_request(fd);
      if (!req) return;
      reqs.push_back(*req);
      p.record(fd, std::move(*req));
    }
    answer(fd, reqs);
    p.wait_released();
  };
}

// Which thread reads the second call's reply: the loop's reader (both
// calls awaited) or a synchronous caller on a warm connection reading for
// its own reply (the second call).
enum class Reader { loop, caller };

const char* name_of(Reader r) { return r == Reader::loop ? "loop reads" : "caller reads"; }

// The outcomes of ClientStream::run_two_calls.
struct TwoCalls {
  std::optional<CallResult> x;
  std::optional<CallResult> y;
};

class ClientStream : public ::testing::Test {
 protected:
  core::Runtime runtime{"client-stream-test", 2};
  Client client = runtime.block_on(make_client()).value();

  CallResult call(const std::string& endpoint, RpcRequest req, std::chrono::nanoseconds timeout = 30s) {
    return client.request_delivery(std::move(req), endpoint, timeout, {});
  }

  // An awaited call, run on the runtime from a thread of its own.
  std::thread call_async(const std::string& endpoint, RpcRequest req, std::shared_ptr<std::optional<CallResult>> out,
                         std::chrono::nanoseconds timeout = 30s) {
    return std::thread([this, endpoint, req = std::move(req), out, timeout]() mutable {
      auto task = client.request_delivery_cancellable_async(std::move(req), endpoint, timeout, {},
                                                            CallCancellation::create());
      *out = runtime.block_on(std::move(task));
    });
  }

  std::vector<std::shared_ptr<ClientConnection>> connections(const std::string& endpoint) {
    return client.inner()->pool(endpoint)->open_connections();
  }

  // Two calls on one connection: `x` awaited and sent first, then `y`,
  // awaited or synchronous as `reader` says; the peer's script answers
  // both.
  TwoCalls run_two_calls(ScriptedPeer& peer, Reader reader, const RpcRequest& x, const RpcRequest& y) {
    TwoCalls out;
    if (reader == Reader::caller) {
      // Warm: a synchronous call on it from now on reads its own reply.
      auto warm = call(peer.endpoint(), request("warm"));
      EXPECT_TRUE(warm.ok()) << describe(warm);
    }
    const std::size_t before = peer.wait_seen(0).size();
    auto xo = std::make_shared<std::optional<CallResult>>();
    auto xt = call_async(peer.endpoint(), x, xo);
    peer.wait_seen(before + 1);  // x is on the connection: y joins it
    if (reader == Reader::caller) {
      out.y = call(peer.endpoint(), y);
    } else {
      auto yo = std::make_shared<std::optional<CallResult>>();
      call_async(peer.endpoint(), y, yo).join();
      out.y = std::move(*yo);
    }
    xt.join();
    out.x = std::move(*xo);
    EXPECT_EQ(peer.accepted(), 1u) << "both calls on one connection";
    return out;
  }

  // run_two_calls against a peer whose `write` sends the two echo replies
  // (x's and y's frames) as the case shapes them: both calls get their echo.
  void expect_both_echoed(Reader reader, const RpcRequest& x, const RpcRequest& y,
                          std::function<void(int fd, const Bytes& rx, const Bytes& ry)> write) {
    ScriptedPeer peer(answer_held(reader == Reader::caller ? 1 : 0, 2, [write](int fd, const auto& reqs) {
      write(fd, reply_frame(reqs[0]), reply_frame(reqs[1]));
    }));
    TwoCalls got = run_two_calls(peer, reader, x, y);
    expect_echo(got.x, x);
    expect_echo(got.y, y);
    client.clear_pools();
    peer.release();
  }
};

// Replies that arrive together, in one write, all reach their calls before
// anyone waits for the socket again (no readiness wait reports bytes that
// were already taken off it): small and large, the reader's own first or
// behind another's.
TEST_F(ClientStream, RepliesArrivingTogetherAllReachTheirCalls) {
  constexpr std::size_t kSmall = 64;
  constexpr std::size_t kLarge = 100 * 1024;  // well over the read-ahead
  // Replies that fill the read-ahead exactly, and one byte more.
  const std::size_t fits = body_for_reply_frame("y", net::InputBuffer::kBytes);
  const std::size_t over = body_for_reply_frame("y", net::InputBuffer::kBytes + 1);
  struct Case {
    const char* name;
    Reader reader;
    std::size_t x_body;
    std::size_t y_body;
    bool y_first;
  };
  const std::vector<Case> cases = {
      {"two small", Reader::loop, kSmall, kSmall, false},
      {"a large behind a small", Reader::loop, kSmall, kLarge, false},
      {"one the read-ahead's size behind a small", Reader::loop, kSmall, fits, false},
      {"one a byte over the read-ahead behind a small", Reader::loop, kSmall, over, false},
      {"the caller's own first, another's behind it", Reader::caller, kSmall, kSmall, true},
      {"another's first, the caller's behind it", Reader::caller, kSmall, kSmall, false},
      {"the caller's own large behind another's small", Reader::caller, kSmall, kLarge, false},
      {"another's large behind the caller's own small", Reader::caller, kLarge, kSmall, true},
      {"the caller's own, the read-ahead's size, behind another's small", Reader::caller, kSmall, fits, false},
      {"the caller's own, a byte over the read-ahead, behind another's small", Reader::caller, kSmall, over, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.reader)) + ": " + c.name);
    const RpcRequest x = request("x", c.x_body, 0x11);
    const RpcRequest y = request("y", c.y_body, 0x22);
    const bool y_first = c.y_first;
    expect_both_echoed(c.reader, x, y, [y_first](int fd, const Bytes& rx, const Bytes& ry) {
      testing::write_all(fd, y_first ? joined({ry, rx}) : joined({rx, ry}));
    });
  }
}

// A synchronous caller's reply and the start of another call's in one
// write, the rest of the other's later: the caller leaves once it has its
// own, in the middle of the other's frame, and the loop's reader goes on
// from where it stopped, whether the frame's start sat in the read-ahead
// or a large body was being read in place.
TEST_F(ClientStream, LoopReaderFinishesTheFrameACallerLeftHalfRead) {
  constexpr std::size_t kPrefix = proto::wire::kPrefixBytes;
  struct Case {
    const char* name;
    std::size_t x_body;
    std::size_t cut;  // bytes of x's reply in the first write
  };
  const std::vector<Case> cases = {
      {"inside the prefix", 64, 2},
      {"inside a small body", 64, kPrefix + 10},
      {"inside a large body, within the read-ahead", 100 * 1024, kPrefix + 1000},
      {"inside a large body, past the read-ahead", 100 * 1024, kPrefix + 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RpcRequest x = request("x", c.x_body, 0x11);
    const RpcRequest y = request("y", 64, 0x22);
    const std::size_t cut = c.cut;
    expect_both_echoed(Reader::caller, x, y, [cut](int fd, const Bytes& rx, const Bytes& ry) {
      send_pieces_at_once(fd);
      const auto at = static_cast<std::ptrdiff_t>(cut);
      if (!testing::write_all(fd, joined({ry, Bytes(rx.begin(), rx.begin() + at)}))) return;
      std::this_thread::sleep_for(2ms);  // shapes the stream only
      testing::write_all(fd, Bytes(rx.begin() + at, rx.end()));
    });
  }
}

// One reply torn into pieces, with a pause after each so that the reader
// meets each piece on its own: inside the prefix, right after it, inside
// the body, at the read-ahead's size; small and large; whoever reads.
TEST_F(ClientStream, ReplyTornAtAwkwardPlacesArrivesWhole) {
  constexpr std::size_t kPrefix = proto::wire::kPrefixBytes;
  struct Split {
    const char* name;
    std::function<std::vector<std::size_t>(std::size_t)> cuts;  // offsets into a frame of n bytes
  };
  const std::vector<Split> splits = {
      {"inside the prefix", [](std::size_t) { return std::vector<std::size_t>{2}; }},
      {"byte by byte through the prefix", [](std::size_t) { return std::vector<std::size_t>{1, 2, 3, 4}; }},
      {"right after the prefix", [](std::size_t) { return std::vector<std::size_t>{kPrefix}; }},
      {"after the first body byte", [](std::size_t) { return std::vector<std::size_t>{kPrefix + 1}; }},
      {"mid body", [](std::size_t n) { return std::vector<std::size_t>{n / 2}; }},
      {"before the last byte", [](std::size_t n) { return std::vector<std::size_t>{n - 1}; }},
      {"around the read-ahead's size", [](std::size_t) { return std::vector<std::size_t>{4095, 4096, 4097}; }},
      {"everywhere at once",
       [](std::size_t n) { return std::vector<std::size_t>{1, 3, kPrefix, kPrefix + 1, 4096, n / 2, n - 1}; }},
  };
  for (const Reader reader : {Reader::loop, Reader::caller}) {
    const std::size_t fits = body_for_reply_frame("torn", net::InputBuffer::kBytes);
    for (const std::size_t body : {std::size_t{64}, fits, fits + 1, std::size_t{100 * 1024}}) {
      for (const Split& split : splits) {
        SCOPED_TRACE(std::string(name_of(reader)) + ", " + std::to_string(body) + "-byte body, torn " + split.name);
        const RpcRequest sent = request("torn", body, 0x33);
        ScriptedPeer peer(answer_held(reader == Reader::caller ? 1 : 0, 1, [&split](int fd, const auto& reqs) {
          send_pieces_at_once(fd);
          const Bytes frame = reply_frame(reqs[0]);
          std::vector<std::size_t> cuts = split.cuts(frame.size());
          cuts.erase(std::remove_if(cuts.begin(), cuts.end(), [&](std::size_t c) { return c == 0 || c >= frame.size(); }),
                     cuts.end());
          cuts.push_back(frame.size());
          std::size_t at = 0;
          for (const std::size_t cut : cuts) {
            if (cut <= at) continue;
            if (!testing::write_all(fd, Bytes(frame.begin() + at, frame.begin() + cut))) return;
            at = cut;
            // Shapes the stream only; the outcome does not depend on it.
            std::this_thread::sleep_for(2ms);
          }
        }));
        if (reader == Reader::caller) {
          ASSERT_TRUE(call(peer.endpoint(), request("warm")).ok());
        }
        std::optional<CallResult> r = call(peer.endpoint(), sent);
        expect_echo(r, sent);
        client.clear_pools();
        peer.release();
      }
    }
  }
}

// The peer ends the stream inside a frame, right behind a whole reply in
// the same write: the whole one reaches its call, the torn one's call
// gets the frame error's own text, whoever reads.
TEST_F(ClientStream, PeerClosingInsideAFrameFailsTheCallWithTheTruncationText) {
  constexpr std::size_t kPrefix = proto::wire::kPrefixBytes;
  using proto::wire::FrameError;
  struct Case {
    const char* name;
    std::size_t body;
    std::size_t keep;  // bytes of the torn frame sent before the close
  };
  const std::vector<Case> cases = {
      {"inside the prefix", 64, 2},
      {"right after the prefix", 64, kPrefix},
      {"inside a small body", 64, kPrefix + 3},
      {"inside a large body, within the read-ahead", 100 * 1024, kPrefix + 3000},
      {"inside a large body, past the read-ahead", 100 * 1024, kPrefix + 50000},
  };
  for (const Reader reader : {Reader::loop, Reader::caller}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(reader)) + ": closed " + c.name);
      const RpcRequest x = request("x", 64, 0x11);
      const RpcRequest y = request("y", c.body, 0x22);
      const std::size_t keep = c.keep;
      ScriptedPeer peer(answer_held(reader == Reader::caller ? 1 : 0, 2, [keep](int fd, const auto& reqs) {
        const Bytes rx = reply_frame(reqs[0]);
        const Bytes ry = reply_frame(reqs[1]);
        testing::write_all(fd, joined({rx, Bytes(ry.begin(), ry.begin() + keep)}));
        ::shutdown(fd, SHUT_WR);
      }));
      const std::size_t y_length = reply_frame(y).size() - kPrefix;
      const std::string text = keep < kPrefix ? FrameError::truncated_length(keep).display()
                                              : FrameError::truncated_body(y_length, keep - kPrefix).display();
      TwoCalls got = run_two_calls(peer, reader, x, y);
      expect_echo(got.x, x);
      ASSERT_TRUE(got.y.has_value());
      ASSERT_FALSE(got.y->ok());
      EXPECT_EQ(got.y->error().kind(), CallError::Kind::OutcomeUnknown);
      EXPECT_EQ(got.y->error().text(), text);
      EXPECT_TRUE(eventually([&] { return client.stats().connections == 0; })) << "the connection ended";
      peer.release();
    }
  }
}

// Writes `frame` in two pieces with a pause between: on a connection that
// a synchronous caller and the loop's reader share, the loop's reader
// finds the socket readable while the caller holds the read role, and
// steps aside.
bool write_in_two(int fd, const Bytes& frame) {
  const auto cut = static_cast<std::ptrdiff_t>(proto::wire::kPrefixBytes + 2);
  if (!testing::write_all(fd, Bytes(frame.begin(), frame.begin() + cut))) return false;
  std::this_thread::sleep_for(2ms);  // shapes the stream only
  return testing::write_all(fd, Bytes(frame.begin() + cut, frame.end()));
}

// Echoes each request that way, except one whose id starts with "late":
// that one it only records (the test answers it with answer_late).
void echo_in_two_writes(int fd, ScriptedPeer& p) {
  send_pieces_at_once(fd);
  while (auto req = testing::read_request(fd)) {
    const Bytes reply = reply_frame(*req);
    const bool late = req->id.rfind("late", 0) == 0;
    p.record(fd, std::move(*req));
    if (!late && !write_in_two(fd, reply)) return;
  }
}

// Echoes the recorded request `id` from the test's thread (nothing else is
// being answered meanwhile).
void answer_late(ScriptedPeer& peer, const std::string& id) {
  for (const auto& seen : peer.wait_seen(0)) {
    if (seen.request.id == id) {
      ASSERT_TRUE(testing::write_all(seen.fd, reply_frame(seen.request)));
      return;
    }
  }
  ADD_FAILURE() << id << " was never seen";
}

TEST_F(ClientStream, AwaitedCallsAreReadForWhileASynchronousCallerComesAndGoes) {
  ScriptedPeer peer(echo_in_two_writes);
  // Synchronous calls reading their own replies on the warm connection:
  // the loop's reader steps aside while they read, and nobody wakes it as
  // each leaves with nothing else to read for.
  for (int i = 0; i < 20; ++i) {
    auto r = call(peer.endpoint(), request("s" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << describe(r);
  }
  // Now an awaited call, with no caller reading: the loop's reader must
  // be asked back.
  {
    const RpcRequest sent = request("a0");
    auto out = std::make_shared<std::optional<CallResult>>();
    call_async(peer.endpoint(), sent, out, 10s).join();
    expect_echo(*out, sent);
  }
  // Interleaved: a caller loops making calls while awaited calls come and
  // go on the same connection; none of them hangs.
  std::atomic<bool> stop{false};
  std::atomic<int> sync_calls{0};
  std::atomic<int> sync_failures{0};
  std::thread caller([&] {
    while (!stop.load()) {
      auto r = call(peer.endpoint(), request("t" + std::to_string(sync_calls.fetch_add(1))), 10s);
      if (!r.ok()) {
        ADD_FAILURE() << describe(r);
        sync_failures.fetch_add(1);
      }
    }
  });
  for (int i = 1; i <= 10; ++i) {
    const RpcRequest sent = request("a" + std::to_string(i));
    auto out = std::make_shared<std::optional<CallResult>>();
    call_async(peer.endpoint(), sent, out, 10s).join();
    expect_echo(*out, sent);
  }
  stop.store(true);
  caller.join();
  EXPECT_EQ(sync_failures.load(), 0);
  EXPECT_GT(sync_calls.load(), 0);
  EXPECT_EQ(peer.accepted(), 1u) << "every call on the one connection";
  client.clear_pools();
}

// A synchronous call that times out after its request went out leaves its
// id waiting for the late reply; the caller reads no more, so the loop's
// reader must take that reply, with nobody making another call to bring
// it in: whether the caller gave up holding the read role itself or
// waiting behind another caller, who then leaves with nothing pending.
TEST_F(ClientStream, LateReplyToATimedOutSynchronousCallIsReadByTheLoop) {
  for (const bool behind_another : {false, true}) {
    SCOPED_TRACE(behind_another ? "behind another caller" : "alone");
    ScriptedPeer peer(echo_in_two_writes);
    // Synchronous calls reading their own replies: the loop's reader steps
    // aside and is left asleep.
    std::size_t seen = 0;
    for (; seen < 20; ++seen) {
      auto r = call(peer.endpoint(), request("s" + std::to_string(seen)));
      ASSERT_TRUE(r.ok()) << describe(r);
    }
    std::optional<CallResult> other;
    std::jthread other_caller;  // joined on any way out
    if (behind_another) {
      other_caller = std::jthread([&] { other = call(peer.endpoint(), request("late-other")); });
      peer.wait_seen(++seen);  // it holds the read role, waiting for its reply
    }
    auto r = call(peer.endpoint(), request("late"), 300ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CallError::Kind::OutcomeUnknown);
    EXPECT_EQ(r.error().text(), peer.endpoint() + " did not answer before the call timeout");
    ASSERT_EQ(peer.wait_seen(++seen).size(), seen);  // the request did go out
    auto open = connections(peer.endpoint());
    ASSERT_EQ(open.size(), 1u);
    const std::shared_ptr<ClientConnection> conn = open.front();
    EXPECT_EQ(conn->snapshot().abandoned, 1u);
    if (behind_another) {
      answer_late(peer, "late-other");
      other_caller.join();
      ASSERT_TRUE(other.has_value());
      EXPECT_TRUE(other->ok()) << describe(*other);
    }
    answer_late(peer, "late");
    // (Left unread, the reply would wait until the idle connection expired
    // and closed, which also forgets the id.)
    ASSERT_TRUE(eventually([&] {
      const ConnectionSnapshot now = conn->snapshot();
      return now.abandoned == 0 || now.closed;
    }));
    EXPECT_FALSE(conn->closed()) << "the late reply was never read";
    auto next = call(peer.endpoint(), request("next"));
    ASSERT_TRUE(next.ok()) << describe(next);
    EXPECT_EQ(peer.accepted(), 1u);
    client.clear_pools();
  }
}

// Once synchronous callers are done with a warm connection, its loop's
// reader watches the socket again: a peer that then closes the idle
// connection retires it, and the next call goes to a fresh one rather than
// onto the dead one (where it would end "outcome unknown").
TEST_F(ClientStream, PeerClosingAConnectionAfterSynchronousCallsIsNoticed) {
  constexpr int kServed = 20;
  std::atomic<int> connections_seen{0};
  ScriptedPeer peer([&](int fd, ScriptedPeer& p) {
    if (connections_seen.fetch_add(1) > 0) return testing::echo_script(fd, p);
    send_pieces_at_once(fd);
    for (int i = 0; i < kServed; ++i) {
      auto req = testing::read_request(fd);
      if (!req) return;
      const Bytes reply = reply_frame(*req);
      p.record(fd, std::move(*req));
      if (!write_in_two(fd, reply)) return;
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  client.inner()->set_idle_expiry(std::chrono::minutes(10));  // the peer's close alone must retire it
  // The first call connects (read by the loop); the rest read their own
  // replies, the loop's reader stepping aside.
  for (int i = 0; i < kServed; ++i) {
    auto r = call(peer.endpoint(), request("s" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << describe(r);
  }
  EXPECT_TRUE(eventually([&] { return client.stats().connections == 0; })) << "the peer's close went unnoticed";
  auto next = call(peer.endpoint(), request("next"));
  EXPECT_TRUE(next.ok()) << describe(next);
  EXPECT_EQ(peer.accepted(), 2u);
  client.clear_pools();
}

// The largest send buffer the kernel grows a TCP socket's to.
std::size_t largest_send_buffer() {
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r");
  unsigned long low = 0, initial = 0, high = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu %lu", &low, &initial, &high) != 3) high = 0;
    std::fclose(f);
  }
  return high > 0 ? high : std::size_t{4} << 20;
}

// A peer that reads nothing for a while: requests queue behind the frame
// each connection's writer is stuck on. One that times out there never
// began, so it is not delivered and its connection carries on; once the
// peer reads, the writer sends the rest in batches the socket takes only
// in part, and every request arrives whole, once, in its order.
TEST_F(ClientStream, RequestsQueuedBehindAStalledPeerKeepTheirOrderAndState) {
  constexpr int kPeerReceive = 65536;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Two such requests open each connection: more than the socket holds
  // (its send buffer at the largest and the peer's fixed receive buffer),
  // so the writer is stuck on the first and the second stays queued.
  const std::size_t head_body = largest_send_buffer() + 2 * kMiB;
  if (2 * kEndpointConnections * (head_body + kMiB) > kEndpointBulkBytes) {
    GTEST_SKIP() << "the send buffers here are too large to stall " << kEndpointConnections
                 << " connections within the endpoint's byte budget";
  }
  std::atomic<int> finished{0};
  ScriptedPeer peer(
      [&](int fd, ScriptedPeer& p) {
        p.wait_released();
        testing::echo_script(fd, p);
        finished.fetch_add(1);
      },
      kPeerReceive);
  const std::string endpoint = peer.endpoint();
  auto sum = [&](auto field) {
    std::size_t n = 0;
    for (const auto& c : connections(endpoint)) n += field(c->snapshot());
    return n;
  };
  auto pending = [&] { return sum([](const ConnectionSnapshot& s) { return s.pending; }); };
  auto queued = [&] { return sum([](const ConnectionSnapshot& s) { return s.queued_writes; }); };

  struct Issued {
    RpcRequest sent;
    bool short_timeout;
    std::shared_ptr<std::optional<CallResult>> out;
    std::thread thread;
  };
  std::vector<Issued> calls;
  struct JoinAll {  // on any way out: nothing left waiting on the peer
    ScriptedPeer& peer;
    std::vector<Issued>& calls;
    ~JoinAll() {
      peer.release();
      for (Issued& c : calls) {
        if (c.thread.joinable()) c.thread.join();
      }
    }
  } join_all{peer, calls};
  auto issue = [&](RpcRequest req, std::chrono::nanoseconds timeout) {
    auto out = std::make_shared<std::optional<CallResult>>();
    std::thread t = call_async(endpoint, req, out, timeout);
    calls.push_back(Issued{std::move(req), timeout < 60s, out, std::move(t)});
  };
  // One at a time, so that the pool spreads them two to a connection.
  const std::size_t heads = 2 * kEndpointConnections;
  for (std::size_t i = 0; i < heads; ++i) {
    issue(request("h" + std::to_string(i), head_body, 0xe0), 60s);
    ASSERT_TRUE(eventually([&] { return pending() == i + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return connections(endpoint).size() == kEndpointConnections && queued() == heads / 2; }))
      << "queued " << queued();
  // Behind them, one at a time (each seen in its queue before the next),
  // 64 KiB requests, every fourth with a timeout that ends it there.
  constexpr int kQueued = 24;
  for (int i = 0; i < kQueued; ++i) {
    const std::string id = (i < 10 ? "q0" : "q") + std::to_string(i);
    issue(request(id, 64 * 1024, static_cast<std::uint8_t>(i + 1)), i % 4 == 3 ? 300ms : 60s);
    ASSERT_TRUE(eventually([&] { return queued() == heads / 2 + static_cast<std::size_t>(i) + 1; }));
  }
  const std::string not_written = "the request was not completely written to " + endpoint + " before timeout";
  for (Issued& c : calls) {
    if (!c.short_timeout) continue;
    c.thread.join();
    SCOPED_TRACE(c.sent.id);
    ASSERT_TRUE(c.out->has_value());
    ASSERT_FALSE((*c.out)->ok());
    EXPECT_EQ((*c.out)->error().kind(), CallError::Kind::NotDelivered);
    EXPECT_EQ((*c.out)->error().text(), not_written);
  }
  EXPECT_EQ(connections(endpoint).size(), kEndpointConnections) << "a timeout closed a connection";
  for (const auto& c : connections(endpoint)) EXPECT_FALSE(c->closed());

  peer.release();
  for (Issued& c : calls) {
    if (c.short_timeout) continue;
    c.thread.join();
    expect_echo(*c.out, c.sent);
  }
  // Everything the peer will ever read: the connections end, it reads to
  // the end of each.
  const std::size_t accepted = peer.accepted();
  client.clear_pools();
  ASSERT_TRUE(eventually([&] { return finished.load() == static_cast<int>(accepted); }));
  std::map<std::size_t, std::vector<std::string>> by_connection;
  std::multiset<std::string> arrived;
  for (const auto& seen : peer.wait_seen(0)) {
    arrived.insert(seen.request.id);
    if (seen.request.id[0] == 'q') by_connection[seen.connection].push_back(seen.request.id);
  }
  for (const Issued& c : calls) {
    EXPECT_EQ(arrived.count(c.sent.id), c.short_timeout ? 0u : 1u) << c.sent.id;
  }
  for (const auto& [connection, ids] : by_connection) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "connection " << connection << " took them out of order";
  }
}

}  // namespace
}  // namespace corvane::transport::client
