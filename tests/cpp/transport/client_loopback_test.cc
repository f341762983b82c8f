// The RPC client over real sockets on 127.0.0.1 against scripted peers:
// every way a connection can fail, each with its outcome kind and text,
// and afterwards no connection, descriptor slot or permit left behind;
// pooling, cancellation at each stage and idle expiry.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_peer.h"
#include "client_support.h"
#include "core/runtime.h"
#include "net/io_error.h"
#include "transport/client/client.h"
#include "transport/client/exchange.h"
#include "transport/client/limits.h"

namespace corvane::transport::client {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;

proto::rpc::RpcRequest request(std::string id, std::size_t body_bytes = 64) {
  proto::rpc::RpcRequest r;
  r.id = std::move(id);
  r.from = "test";
  r.to = "peer";
  r.method = "echo";
  r.body.bytes.assign(body_bytes, 0x5a);
  return r;
}

using testing::describe;
using testing::eventually;
using testing::make_client;

class ClientLoopback : public ::testing::Test {
 protected:
  core::Runtime runtime{"client-test", 2};
  Client client = runtime.block_on(make_client()).value();

  CallResult call(const std::string& endpoint, proto::rpc::RpcRequest req, std::chrono::nanoseconds timeout = 30s) {
    return client.request_delivery(std::move(req), endpoint, timeout, {});
  }

  // An awaited call, run on the runtime from a thread of its own.
  std::thread call_async(const std::string& endpoint, proto::rpc::RpcRequest req, std::shared_ptr<CallCancellation> token,
                         std::shared_ptr<std::optional<CallResult>> out, std::chrono::nanoseconds timeout = 30s) {
    return std::thread([this, endpoint, req = std::move(req), token, out, timeout]() mutable {
      auto task = client.request_delivery_cancellable_async(std::move(req), endpoint, timeout, {}, token);
      *out = runtime.block_on(std::move(task));
    });
  }

  // Nothing left behind: no open connection, no descriptor in the table,
  // every connection permit back, no call in flight.
  void expect_all_released() {
    auto& inner = *client.inner();
    EXPECT_TRUE(eventually([&] {
      auto s = client.stats();
      return s.connections == 0 && s.tracked_connections == 0 && s.in_flight == 0 &&
             inner.connection_permits()->available() == kProcessConnections &&
             inner.in_flight()->available() == kProcessInFlight && inner.fds().snapshot().empty();
    })) << "tracked=" << client.stats().tracked_connections
        << " permits=" << inner.connection_permits()->available();
  }
};

TEST_F(ClientLoopback, EchoRoundTripAndReuse) {
  ScriptedPeer peer(testing::echo_script);
  for (int i = 0; i < 3; ++i) {
    auto r = call(peer.endpoint(), request("id-" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r.value().reply.id, "id-" + std::to_string(i));
    EXPECT_EQ(r.value().reply.body.bytes, std::vector<std::uint8_t>(64, 0x5a));
  }
  EXPECT_EQ(peer.accepted(), 1u);
  auto s = client.stats();
  EXPECT_EQ(s.pools, 1u);
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(s.tracked_connections, 1u);
  EXPECT_EQ(s.connections_opened, 1u);
  client.clear_pools();
  expect_all_released();
}

// A connection that closes between a call's choice of it and the call's
// entry there (its peer closed it, or a poison) is passed over, on either
// road: the call goes on to a new connection and is answered, where it was
// told its id was already in flight.
TEST_F(ClientLoopback, AConnectionClosedAsACallEntersIsPassedOver) {
  ScriptedPeer peer(testing::echo_script);
  for (const bool awaited : {false, true}) {
    SCOPED_TRACE(awaited ? "awaited" : "blocking");
    ASSERT_TRUE(call(peer.endpoint(), request("warm")).ok());  // one connection, free
    std::atomic<int> chosen{0};
    set_reserved_hook_for_testing([&](ClientConnection& conn) {
      if (chosen.fetch_add(1) == 0) {
        conn.poison(CallError::not_delivered("closed"), CallError::outcome_unknown("closed"), false);
      }
    });
    std::optional<CallResult> r;
    if (awaited) {
      auto out = std::make_shared<std::optional<CallResult>>();
      call_async(peer.endpoint(), request("x"), nullptr, out).join();
      r = std::move(*out);
    } else {
      r = call(peer.endpoint(), request("x"));
    }
    set_reserved_hook_for_testing({});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << describe(*r);
    EXPECT_EQ(r->value().reply.id, "x");
    EXPECT_EQ(chosen.load(), 2);  // the closed connection, then a new one
  }
  client.clear_pools();
  expect_all_released();
}

TEST_F(ClientLoopback, HostNameIsLookedUpAndEachAddressTried) {
  // "localhost" may give ::1 first, where nothing listens: the next
  // address is tried.
  ScriptedPeer peer(testing::echo_script);
  const std::string endpoint = "localhost:" + peer.endpoint().substr(peer.endpoint().rfind(':') + 1);
  auto r = call(endpoint, request("named"));
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(r.value().reply.id, "named");
  client.clear_pools();
  expect_all_released();
}

// The lookup threads are made by the first host-name call of a process; a
// forked child has none of its parent's, so its own first lookup must not
// be queued for them (it would wait for its deadline, however long).
TEST_F(ClientLoopback, AForkedChildLooksUpHostNamesOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  // The child starts threads (its runtime's, its lookups'), which
  // ThreadSanitizer refuses after a fork of a process with threads.
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in a forked child";
#endif
  ScriptedPeer peer(testing::echo_script);
  const std::string endpoint = "localhost:" + peer.endpoint().substr(peer.endpoint().rfind(':') + 1);
  ASSERT_TRUE(call(endpoint, request("parent")).ok());  // the parent's lookup threads exist now
  const int status = testing::exit_of_forked([&] {
    core::Runtime own{"child-test", 1};
    Client child = own.block_on(make_client()).value();
    const CallResult r = child.request_delivery(request("child"), endpoint, 30s, {});
    return r.ok() && r.value().reply.id == "child" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  client.clear_pools();
  expect_all_released();
}

TEST_F(ClientLoopback, ConnectionRefused) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto r = call(endpoint, request("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CallError::Kind::NotDelivered);
  EXPECT_EQ(r.error().text(), net::io_error_text(std::make_error_code(std::errc::connection_refused)));
  expect_all_released();
}

TEST_F(ClientLoopback, EndpointTextErrors) {
  auto r = call("no-port-here", request("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CallError::Kind::NotDelivered);
  EXPECT_EQ(r.error().text(), "invalid socket address");
  expect_all_released();
}

// A peer that echoes its first `echoed` requests, then reads one more and
// answers it with `bytes` (raw, prefix included) and closes.
ScriptedPeer::Script answer_raw(std::function<std::vector<std::uint8_t>(const proto::rpc::RpcRequest&)> bytes,
                                int echoed = 0) {
  return [bytes, echoed](int fd, ScriptedPeer& peer) {
    for (int i = 0; i < echoed; ++i) {
      auto req = testing::read_request(fd);
      if (!req || !testing::write_all(fd, testing::frame_of(testing::reply_bytes(testing::echo_reply(*req))))) return;
    }
    auto req = testing::read_request(fd);
    if (!req) return;
    testing::write_all(fd, bytes(*req));
    ::shutdown(fd, SHUT_WR);
    peer.record(fd, std::move(*req));
    peer.wait_released();
  };
}

std::vector<std::uint8_t> prefix(std::uint32_t n) {
  auto p = proto::wire::length_prefix(n);
  return {p.begin(), p.end()};
}

TEST_F(ClientLoopback, PeerFaultsAfterTheRequestWasWritten) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(const proto::rpc::RpcRequest&)> answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"close after reading", [](const auto&) { return std::vector<std::uint8_t>{}; }, "peer closed after delivery"},
      {"truncated prefix", [](const auto&) { return std::vector<std::uint8_t>{0, 0}; },
       "length prefix ended after 2 of 4 bytes"},
      {"truncated body",
       [](const auto&) {
         std::vector<std::uint8_t> b = {0, 0, 0, 10, 1, 2, 3};
         return b;
       },
       "frame body ended after 3 of 10 bytes"},
      {"oversized", [](const auto&) { return prefix(33554433); },
       "frame declares 33554433 bytes, over the 33554432-byte limit"},
      {"zero length", [](const auto&) { return prefix(0); }, "a zero-length frame is not a MessagePack envelope"},
      {"trailing bytes",
       [](const proto::rpc::RpcRequest& req) {
         auto body = testing::reply_bytes(testing::echo_reply(req));
         body.push_back(0xc0);
         return testing::frame_of(std::move(body));
       },
       "cannot decode MessagePack: 1 trailing byte(s) after the envelope"},
      {"wrong version",
       [](const proto::rpc::RpcRequest& req) {
         auto reply = testing::echo_reply(req);
         reply.v = 2;
         return testing::frame_of(testing::reply_bytes(reply));
       },
       "reply protocol mismatch"},
  };
  // On a fresh connection the loop's reader meets the fault; on a warm one
  // the calling thread, reading its own reply, does: the same outcome.
  for (const bool warm : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (warm ? ", warm" : ", fresh"));
      ScriptedPeer peer(answer_raw(c.answer, warm ? 1 : 0));
      if (warm) {
        ASSERT_TRUE(call(peer.endpoint(), request("w")).ok());
      }
      auto r = call(peer.endpoint(), request("a"));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), CallError::Kind::OutcomeUnknown);
      EXPECT_EQ(r.error().text(), c.text);
      expect_all_released();
      peer.release();
    }
  }
}

// A synchronous caller reading the socket routes every reply it meets, and
// the connection's own reader takes the socket back once it leaves: an
// awaited call's reply that comes before the caller's, or after the caller
// is gone, arrives either way.
TEST_F(ClientLoopback, RepliesReachTheirCallsWhoeverReadsThem) {
  for (const bool awaited_first : {true, false}) {
    SCOPED_TRACE(awaited_first ? "awaited reply first" : "awaited reply after the caller left");
    std::atomic<bool> sync_done{false};
    ScriptedPeer peer([&](int fd, ScriptedPeer& p) {
      auto awaited = testing::read_request(fd);  // sent first
      if (!awaited) return;
      p.record(fd, *awaited);
      auto sync = testing::read_request(fd);
      if (!sync) return;
      p.record(fd, *sync);
      auto answer = [&](const proto::rpc::RpcRequest& r) {
        return testing::write_all(fd, testing::frame_of(testing::reply_bytes(testing::echo_reply(r))));
      };
      if (awaited_first) {
        if (!answer(*awaited) || !answer(*sync)) return;
      } else {
        if (!answer(*sync)) return;
        while (!sync_done.load()) std::this_thread::sleep_for(1ms);
        if (!answer(*awaited)) return;
      }
      testing::echo_script(fd, p);
    });
    const std::size_t opened = client.stats().connections_opened;
    auto out = std::make_shared<std::optional<CallResult>>();
    auto t = call_async(peer.endpoint(), request("awaited"), CallCancellation::create(), out);
    peer.wait_seen(1);
    auto r = call(peer.endpoint(), request("sync"));
    sync_done.store(true);
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r.value().reply.id, "sync");
    t.join();
    ASSERT_TRUE(out->has_value());
    ASSERT_TRUE((*out)->ok()) << describe(**out);
    EXPECT_EQ((*out)->value().reply.id, "awaited");
    EXPECT_EQ(client.stats().connections_opened - opened, 1u);  // both calls on one connection
    client.clear_pools();
    expect_all_released();
    peer.release();
  }
}

// After a calling thread read its own reply and left, the connection's
// reader watches the socket again: a peer that closes the idle connection
// retires it, and the next call opens a fresh one rather than failing on
// the dead one.
TEST_F(ClientLoopback, PeerClosingAConnectionAfterACallerReadIsNoticed) {
  std::atomic<int> connections{0};
  ScriptedPeer peer([&](int fd, ScriptedPeer& p) {
    const int served = connections.fetch_add(1) == 0 ? 50 : 1000;
    for (int i = 0; i < served; ++i) {
      auto req = testing::read_request(fd);
      if (!req || !testing::write_all(fd, testing::frame_of(testing::reply_bytes(testing::echo_reply(*req))))) return;
      p.record(fd, std::move(*req));
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  client.inner()->set_idle_expiry(std::chrono::minutes(10));  // the peer's close alone must retire it
  ASSERT_TRUE(call(peer.endpoint(), request("fresh")).ok());
  for (int i = 0; i < 49; ++i) {  // read by the calling thread, the loop's reader mostly set aside
    ASSERT_TRUE(call(peer.endpoint(), request("warm" + std::to_string(i))).ok());
  }
  EXPECT_TRUE(eventually([&] { return client.stats().connections == 0; }));
  auto r = call(peer.endpoint(), request("next"));
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(peer.accepted(), 2u);
  client.clear_pools();
  expect_all_released();
  peer.release();
}

// A caller asleep in the socket's read learns of a close it did not see on
// the socket (another thread ended the connection) and ends with the
// poison's outcome, not its timeout.
TEST_F(ClientLoopback, CallerReadingItsReplyLeavesWhenTheConnectionCloses) {
  ScriptedPeer peer([](int fd, ScriptedPeer& p) {
    auto first = testing::read_request(fd);
    if (!first || !testing::write_all(fd, testing::frame_of(testing::reply_bytes(testing::echo_reply(*first))))) {
      return;
    }
    testing::hold_script(fd, p);
  });
  ASSERT_TRUE(call(peer.endpoint(), request("w")).ok());
  std::optional<CallResult> r;
  std::thread t([&] { r = call(peer.endpoint(), request("held")); });
  peer.wait_seen(1);
  for (const auto& conn : client.inner()->pool(peer.endpoint())->open_connections()) {
    conn->poison(CallError::not_delivered("closed by the test"), CallError::outcome_unknown("closed by the test"),
                 true);
  }
  t.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind(), CallError::Kind::OutcomeUnknown);
  EXPECT_EQ(r->error().text(), "closed by the test");
  client.clear_pools();
  expect_all_released();
  peer.release();
}

// A connection closed by another thread while its writer waits for room
// (the peer reads nothing, the call's deadline is far off): only the
// connection's end can end that wait, so the writer must be told of it,
// and the connection then lets go of everything. The call ends with the
// close's outcome.
TEST_F(ClientLoopback, AWriterWaitingForRoomEndsWithItsConnection) {
  ScriptedPeer peer([](int, ScriptedPeer& p) { p.wait_released(); }, 4096);  // no room ever comes
  auto out = std::make_shared<std::optional<CallResult>>();
  auto t = call_async(peer.endpoint(), request("big", 30u << 20), CallCancellation::create(), out, 600s);
  std::shared_ptr<ClientConnection> conn;
  // Begun, and the socket has no room: the writer waits (or is about to,
  // in the same loop step as the write that found it full).
  ASSERT_TRUE(eventually([&] {
    auto open = client.inner()->pool(peer.endpoint())->open_connections();
    if (open.empty()) return false;
    conn = open.front();
    pollfd room{conn->socket_fd(), POLLOUT, 0};
    return conn->write_state("big") == WriteState::writing && ::poll(&room, 1, 0) == 0;
  }));
  conn->poison(CallError::not_delivered("closed by the test"), CallError::outcome_unknown("closed by the test"), true);
  conn.reset();
  t.join();
  ASSERT_TRUE(out->has_value());
  ASSERT_FALSE((*out)->ok());
  EXPECT_EQ((*out)->error().kind(), CallError::Kind::OutcomeUnknown);
  EXPECT_EQ((*out)->error().text(), "closed by the test");
  client.clear_pools();
  expect_all_released();
  peer.release();
}

TEST_F(ClientLoopback, UnknownReplyIdPoisonsTheConnection) {
  ScriptedPeer peer(answer_raw([](const proto::rpc::RpcRequest& req) {
    auto reply = testing::echo_reply(req);
    reply.id = "somebody-else";
    return testing::frame_of(testing::reply_bytes(reply));
  }));
  auto r = call(peer.endpoint(), request("mine"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CallError::Kind::OutcomeUnknown);
  EXPECT_NE(r.error().text().find("unknown or duplicate reply id"), std::string::npos) << r.error().text();
  expect_all_released();
  peer.release();
}

TEST_F(ClientLoopback, ProtocolErrorReplyRetiresTheConnection) {
  // The first connection answers its one request with a protocol error and
  // then neither reads nor closes; later connections echo. The reader has
  // stopped there, so a later call must not be put on it (it would wait out
  // its timeout): it opens a fresh connection and gets its reply.
  std::atomic<int> connections{0};
  ScriptedPeer peer([&](int fd, ScriptedPeer& p) {
    if (connections.fetch_add(1) > 0) return testing::echo_script(fd, p);
    auto req = testing::read_request(fd);
    if (!req) return;
    auto reply = proto::rpc::RpcReply::protocol_error(req->id, "unreadable");
    testing::write_all(fd, testing::frame_of(testing::reply_bytes(reply)));
    p.wait_released();
  });
  auto first = call(peer.endpoint(), request("bad"));
  ASSERT_TRUE(first.ok()) << describe(first);
  EXPECT_EQ(first.value().reply.status, proto::rpc::RpcStatus::malformed_protocol);
  EXPECT_TRUE(eventually([&] { return client.stats().connections == 0; })) << "the retired connection left the pool";
  auto second = call(peer.endpoint(), request("next"), 20s);
  ASSERT_TRUE(second.ok()) << describe(second);
  EXPECT_EQ(second.value().reply.id, "next");
  EXPECT_EQ(peer.accepted(), 2u);
  client.clear_pools();
  expect_all_released();
  peer.release();
}

TEST_F(ClientLoopback, ProtocolErrorReadByTheCallerRetiresTheConnection) {
  // As above on a warm connection, where the calling thread reads the
  // protocol error itself while the loop's reader waits for the socket: the
  // connection must end there too, so the next call opens a fresh one.
  std::atomic<int> connections{0};
  ScriptedPeer peer([&](int fd, ScriptedPeer& p) {
    if (connections.fetch_add(1) > 0) return testing::echo_script(fd, p);
    auto warm = testing::read_request(fd);
    if (!warm) return;
    testing::write_all(fd, testing::frame_of(testing::reply_bytes(testing::echo_reply(*warm))));
    auto req = testing::read_request(fd);
    if (!req) return;
    auto reply = proto::rpc::RpcReply::protocol_error(req->id, "unreadable");
    testing::write_all(fd, testing::frame_of(testing::reply_bytes(reply)));
    p.wait_released();
  });
  ASSERT_TRUE(call(peer.endpoint(), request("warm")).ok());
  auto bad = call(peer.endpoint(), request("bad"));
  ASSERT_TRUE(bad.ok()) << describe(bad);
  EXPECT_EQ(bad.value().reply.status, proto::rpc::RpcStatus::malformed_protocol);
  auto next = call(peer.endpoint(), request("next"), 20s);
  ASSERT_TRUE(next.ok()) << describe(next);
  EXPECT_EQ(next.value().reply.id, "next");
  EXPECT_EQ(peer.accepted(), 2u);
  client.clear_pools();
  expect_all_released();
  peer.release();
}

std::vector<std::uint8_t> idless_busy_frame() {
  auto reply = proto::rpc::RpcReply::error_without_id(
      "Busy", "cannot admit a declared 64-byte RPC frame within the bounded connection and byte budgets",
      proto::rpc::RpcStatus::concurrency_refused);
  return testing::frame_of(testing::reply_bytes(reply));
}

TEST_F(ClientLoopback, IdlessBusyRefusalAtIntake) {
  // The peer admits the first request and keeps it running; it refuses the
  // next frame at intake (after its length prefix), answers "Busy" without
  // an id and ends the connection, as a server whose byte budget is spent
  // does. The refused call was never read; the running one may have run.
  ScriptedPeer peer([](int fd, ScriptedPeer& p) {
    auto first = testing::read_request(fd);
    if (!first) return;
    p.record(fd, std::move(*first));
    std::uint8_t prefix[4];
    if (!testing::read_exact(fd, prefix, 4)) return;
    testing::write_all(fd, idless_busy_frame());
    ::shutdown(fd, SHUT_RDWR);
  });
  CallResult running = err(CallError::not_delivered("unset"));
  std::thread first([&] { running = call(peer.endpoint(), request("running")); });
  peer.wait_seen(1);
  auto refused = call(peer.endpoint(), request("refused"));
  first.join();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), CallError::Kind::NotDelivered) << refused.error().display();
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(running.error().kind(), CallError::Kind::OutcomeUnknown) << running.error().display();
  EXPECT_EQ(peer.accepted(), 1u);
  expect_all_released();
}

// A listener that answers every connection with an id-less "Busy" and
// closes it at once with a reset (unread bytes, or a zero linger, make the
// close a reset), as a server at its connection cap may.
class ResettingBusyPeer {
 public:
  ResettingBusyPeer() {
    listen_fd_ = testing::listen_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        testing::write_all(fd, idless_busy_frame());
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
      }
    });
  }
  ~ResettingBusyPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ClientLoopback, FreshConnectionRefusedAtTheConnectionCap) {
  // A server at its connection cap says "Busy" without an id on the new
  // connection and ends it without reading anything. However the end, the
  // request's write and the reply's read interleave, the call was never
  // read: not delivered, every time; both with an orderly end and with a
  // reset (which can fail the request's write before the reply is read).
  ScriptedPeer orderly([](int fd, ScriptedPeer&) {
    testing::write_all(fd, idless_busy_frame());
    ::shutdown(fd, SHUT_RDWR);
  });
  ResettingBusyPeer resetting;
  for (const std::string& endpoint : {orderly.endpoint(), resetting.endpoint()}) {
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(endpoint + " call " + std::to_string(i));
      auto r = call(endpoint, request("capped-" + std::to_string(i)));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), CallError::Kind::NotDelivered) << r.error().display();
    }
  }
  expect_all_released();
}

TEST_F(ClientLoopback, PeerThatNeverAnswers) {
  ScriptedPeer peer(testing::hold_script);
  auto r = call(peer.endpoint(), request("a"), 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CallError::Kind::OutcomeUnknown);
  EXPECT_EQ(r.error().text(), peer.endpoint() + " did not answer before the call timeout");
  // The connection stays for later calls; dropping the pool closes it.
  client.clear_pools();
  expect_all_released();
}

TEST_F(ClientLoopback, PeerThatNeverReadsStallsALargeRequest) {
  // Accepts and never reads: the request fills both socket buffers.
  ScriptedPeer peer([](int, ScriptedPeer& p) { p.wait_released(); });
  auto r = call(peer.endpoint(), request("big", 30u << 20), 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CallError::Kind::NotDelivered);
  EXPECT_EQ(r.error().text(), "the request was not completely written to " + peer.endpoint() + " before timeout");
  expect_all_released();
  peer.release();
}

TEST_F(ClientLoopback, WarmConnectionPeerStopsReadingDuringALargeRequest) {
  // Answers one request, then never reads: the second call finds the
  // connection ready, begins its frame from the calling thread, and the
  // rest has to wait for room that never comes.
  ScriptedPeer peer([](int fd, ScriptedPeer& p) {
    if (auto req = testing::read_request(fd)) {
      (void)testing::write_all(fd, testing::frame_of(testing::reply_bytes(testing::echo_reply(*req))));
    }
    p.wait_released();
  });
  auto first = call(peer.endpoint(), request("small"));
  ASSERT_TRUE(first.ok()) << describe(first);
  auto r = call(peer.endpoint(), request("big", 30u << 20), 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CallError::Kind::NotDelivered);
  EXPECT_EQ(r.error().text(), "the request was not completely written to " + peer.endpoint() + " before timeout");
  EXPECT_EQ(peer.accepted(), 1u) << "the second call reused the first's connection";
  expect_all_released();
  peer.release();
}

TEST_F(ClientLoopback, PooledConnections) {
  ScriptedPeer peer(testing::hold_script);
  std::vector<std::thread> callers;
  std::vector<CallResult> results(3, CallResult(err(CallError::not_delivered("unset"))));
  // Staggered: each call starts once the peer has the one before.
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { results[i] = call(peer.endpoint(), request("p" + std::to_string(i))); });
    auto seen = peer.wait_seen(i + 1);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(i + 1));
  }
  auto seen = peer.wait_seen(3);
  EXPECT_EQ(seen[0].connection, seen[1].connection) << "the second call shares the first's connection";
  EXPECT_NE(seen[2].connection, seen[0].connection) << "the third opens another";
  EXPECT_EQ(peer.accepted(), 2u);
  EXPECT_EQ(client.stats().in_flight, 3u);
  peer.answer_seen();
  for (auto& t : callers) t.join();
  for (auto& r : results) EXPECT_TRUE(r.ok()) << describe(r);

  // A burst never opens more than 4 connections to one endpoint.
  constexpr int kBurst = 48;
  std::vector<CallResult> burst(kBurst, CallResult(err(CallError::not_delivered("unset"))));
  std::vector<std::thread> burst_callers;
  for (int i = 0; i < kBurst; ++i) {
    burst_callers.emplace_back([&, i] { burst[i] = call(peer.endpoint(), request("b" + std::to_string(i))); });
  }
  peer.wait_seen(3 + kBurst);
  EXPECT_LE(client.stats().connections, kEndpointConnections);
  EXPECT_LE(peer.accepted(), kEndpointConnections);
  peer.answer_seen();
  for (auto& t : burst_callers) t.join();
  for (auto& r : burst) EXPECT_TRUE(r.ok()) << describe(r);
  client.clear_pools();
  expect_all_released();
}

TEST_F(ClientLoopback, CancellationAtEachStage) {
  ScriptedPeer peer(testing::hold_script);
  // Cancelled before the call registers: not delivered, nothing sent.
  {
    auto token = CallCancellation::create();
    token->cancel();
    auto out = std::make_shared<std::optional<CallResult>>();
    call_async(peer.endpoint(), request("c0"), token, out).join();
    ASSERT_TRUE(out->has_value());
    ASSERT_FALSE((*out)->ok());
    EXPECT_EQ((*out)->error().kind(), CallError::Kind::NotDelivered);
    EXPECT_EQ((*out)->error().text(), "local call was cancelled");
    token->cancel();  // harmless twice
  }
  // Cancelled once the request was written: outcome unknown.
  {
    auto token = CallCancellation::create();
    auto out = std::make_shared<std::optional<CallResult>>();
    auto t = call_async(peer.endpoint(), request("c1"), token, out);
    peer.wait_seen(1);
    token->cancel();
    t.join();
    ASSERT_TRUE(out->has_value());
    ASSERT_FALSE((*out)->ok());
    EXPECT_EQ((*out)->error().kind(), CallError::Kind::OutcomeUnknown);
    EXPECT_EQ((*out)->error().text(), "the native RPC connection ended without an outcome");
  }
  // A late reply to the abandoned id is taken quietly: the connection
  // forgets the id and stays open for later calls.
  auto conn = client.inner()->pool(peer.endpoint())->open_connections().at(0);
  EXPECT_EQ(conn->snapshot().abandoned, 1u);
  peer.answer_seen();
  EXPECT_TRUE(eventually([&] { return conn->snapshot().abandoned == 0; }));
  EXPECT_FALSE(conn->closed());
  EXPECT_EQ(peer.accepted(), 1u);
  conn.reset();
  client.clear_pools();
  expect_all_released();
}

// A listener that never accepts, with its queue filled: a connect to it
// stays in progress (the kernel drops the SYNs it has no room for).
class StalledListener {
 public:
  StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 8; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(filler);
    }
  }
  ~StalledListener() {
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(ClientLoopback, CancellationBeforeRegistrationEndsTheCallAtOnce) {
  StalledListener stalled;
  auto& inner = *client.inner();
  auto pool = inner.pool(stalled.endpoint());
  auto connecting_token = CallCancellation::create();
  auto connecting_out = std::make_shared<std::optional<CallResult>>();
  auto connecting = call_async(stalled.endpoint(), request("connecting"), connecting_token, connecting_out);
  ASSERT_TRUE(eventually([&] { return pool->connecting(); }));
  // A second call to the endpoint waits for the first one's connect.
  auto waiting_token = CallCancellation::create();
  auto waiting_out = std::make_shared<std::optional<CallResult>>();
  auto waiting = call_async(stalled.endpoint(), request("waiting"), waiting_token, waiting_out);
  ASSERT_TRUE(eventually([&] { return inner.in_flight()->available() == kProcessInFlight - 2; }));

  // Each ends as soon as it is cancelled, long before its 30 s deadline,
  // with everything it held given back.
  waiting_token->cancel();
  waiting.join();
  ASSERT_TRUE(waiting_out->has_value());
  ASSERT_FALSE((*waiting_out)->ok());
  EXPECT_EQ((*waiting_out)->error().kind(), CallError::Kind::NotDelivered);
  EXPECT_EQ((*waiting_out)->error().text(), "local call was cancelled");
  EXPECT_EQ(inner.in_flight()->available(), kProcessInFlight - 1);
  EXPECT_TRUE(pool->connecting()) << "the first call is still connecting";

  connecting_token->cancel();
  connecting.join();
  ASSERT_TRUE(connecting_out->has_value());
  ASSERT_FALSE((*connecting_out)->ok());
  EXPECT_EQ((*connecting_out)->error().kind(), CallError::Kind::NotDelivered);
  EXPECT_EQ((*connecting_out)->error().text(), "local call was cancelled");
  EXPECT_FALSE(pool->connecting());
  pool.reset();

  expect_all_released();
}

TEST_F(ClientLoopback, SlowLookupsHoldUpNoOtherNameAndGivenUpOnesAreDropped) {
  // Lookups that block until released stand for a name service that is
  // slow for some names. While two of them hang, another name is still
  // looked up and its call goes through. Only with every lookup thread
  // blocked does a call wait for one, and a call that gave up meanwhile
  // has its lookup dropped, never run (a slow name service would otherwise
  // spend a thread on every lookup nobody waits for, ahead of the ones
  // somebody does).
  ScriptedPeer peer(testing::echo_script);
  const std::string port = peer.endpoint().substr(peer.endpoint().rfind(':') + 1);
  std::mutex m;
  std::condition_variable cv;
  std::size_t blocked = 0;
  bool released = false;
  std::vector<std::string> looked_up;
  struct Restore {
    ~Restore() { set_host_lookup_for_testing({}); }
  } restore;
  set_host_lookup_for_testing([&](const std::string& host, std::uint16_t p, std::vector<asio::ip::tcp::endpoint>& out) {
    std::unique_lock<std::mutex> lock(m);
    looked_up.push_back(host);
    if (host.rfind("blocker", 0) == 0) {
      ++blocked;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return std::make_error_code(std::errc::host_unreachable);
    }
    if (host == "peer.test") {
      out.emplace_back(asio::ip::make_address("127.0.0.1"), p);
      return std::error_code();
    }
    return std::make_error_code(std::errc::host_unreachable);
  });
  std::vector<std::thread> blockers;
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      released = true;
    }
    cv.notify_all();
    for (auto& b : blockers) {
      if (b.joinable()) b.join();
    }
  };
  struct Release {  // also when an assertion ends the test early
    std::function<void()> run;
    ~Release() { run(); }
  } release_at_end{release};
  const auto block_until = [&](std::size_t n) {
    while (blockers.size() < n) {
      const std::string name = "blocker-" + std::to_string(blockers.size()) + ".test:1";
      blockers.emplace_back([&, name] { (void)call(name, request("b"), 600s); });
    }
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 60s, [&] { return blocked == n; });
  };
  ASSERT_TRUE(block_until(2));
  auto named = call("peer.test:" + port, request("named"), 20s);
  ASSERT_TRUE(named.ok()) << describe(named);
  EXPECT_EQ(named.value().reply.id, "named");

  ASSERT_TRUE(block_until(kMaxLookupThreads));
  auto given_up = call("given-up.test:1", request("g"), 50ms);
  ASSERT_FALSE(given_up.ok());
  EXPECT_EQ(given_up.error().kind(), CallError::Kind::NotDelivered);
  EXPECT_EQ(given_up.error().text(), "connect timed out");
  release();
  // Queued after the given-up lookup: once it has run, the other was
  // taken off the queue before it.
  auto after = call("after.test:1", request("a"));
  ASSERT_FALSE(after.ok());
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(std::count(looked_up.begin(), looked_up.end(), "after.test"), 1);
  EXPECT_EQ(std::count(looked_up.begin(), looked_up.end(), "given-up.test"), 0);
  client.clear_pools();
  expect_all_released();
}

TEST_F(ClientLoopback, DroppingTheAwaitingTaskCancelsAndOnlyThat) {
  {  // a call that finishes leaves its token as it was
    ScriptedPeer echo(testing::echo_script);
    auto finished = CallCancellation::create();
    auto out = std::make_shared<std::optional<CallResult>>();
    call_async(echo.endpoint(), request("f"), finished, out).join();
    ASSERT_TRUE(out->has_value());
    EXPECT_TRUE((*out)->ok()) << describe(**out);
    EXPECT_FALSE(finished->cancelled());
    // A call is admitted when it is made; dropped unawaited, it gives its
    // admission back and leaves its token as it was.
    auto unawaited_token = CallCancellation::create();
    const std::uint64_t free_permits = client.inner()->in_flight()->available();
    {
      auto unawaited = client.request_delivery_cancellable_async(request("u"), echo.endpoint(), 30s, {}, unawaited_token);
      EXPECT_EQ(client.inner()->in_flight()->available(), free_permits - 1);
    }
    EXPECT_EQ(client.inner()->in_flight()->available(), free_permits);
    EXPECT_FALSE(unawaited_token->cancelled());
    // Nor does one that fails before it is sent (no connection).
    auto failed = CallCancellation::create();
    call_async("no port here", request("n"), failed, out).join();
    ASSERT_TRUE(out->has_value());
    EXPECT_FALSE((*out)->ok());
    EXPECT_FALSE(failed->cancelled());
    client.clear_pools();
  }
  ScriptedPeer peer(testing::hold_script);
  auto token = CallCancellation::create();
  // The awaiting task loses a race to a wake-up that the test gives once
  // the peer has the request: run_unless then destroys it mid-call.
  auto stop = std::make_shared<core::Notification>();
  auto run = [&]() -> asio::awaitable<bool> {
    auto call = client.request_delivery_cancellable_async(request("d"), peer.endpoint(), 30s, {}, token);
    auto stopper = stop->wait();
    auto raced = co_await core::run_unless(std::move(call), std::move(stopper));
    co_return raced.has_value();
  };
  std::thread t([&] { EXPECT_EQ(runtime.block_on(run()), std::optional<bool>(false)); });
  peer.wait_seen(1);
  stop->notify_one();
  t.join();
  EXPECT_TRUE(token->cancelled());
  EXPECT_TRUE(eventually([&] { return client.stats().in_flight == 0; }));
  client.clear_pools();
  expect_all_released();
}

TEST_F(ClientLoopback, IdleConnectionExpires) {
  client.inner()->set_idle_expiry(100ms);
  ScriptedPeer peer(testing::hold_script);
  auto token = CallCancellation::create();
  auto out = std::make_shared<std::optional<CallResult>>();
  auto t = call_async(peer.endpoint(), request("i"), token, out);
  peer.wait_seen(1);
  token->cancel();  // its last call abandoned: the idle period starts
  t.join();
  // Closed by the idle task, with the pool still holding it.
  expect_all_released();
  EXPECT_EQ(client.stats().pools, 1u);
}

TEST_F(ClientLoopback, FromCurrentOutsideTheRuntime) {
  auto r = Client::from_current();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "not delivered: Client::from_current() must be called from within the asynchronous runtime");
  auto s = client.stats();
  EXPECT_EQ(s.pools, 0u);
  EXPECT_EQ(s.connections, 0u);
  EXPECT_EQ(s.connection_limit, 256u);
  EXPECT_EQ(s.endpoint_connection_limit, 4u);
  EXPECT_EQ(s.connection_in_flight_limit, 128u);
  EXPECT_EQ(s.endpoint_in_flight_limit, 256u);
  EXPECT_EQ(s.process_in_flight_limit, 512u);
}

}  // namespace
}  // namespace corvane::transport::client
