// Awaited calls against peers that misbehave on purpose, many at once:
// a peer that never answers while the endpoint is at its caps, one that
// closes mid-frame under 128 calls, one that stops reading while small
// frames queue up in reused buffers (and calls behind it time out, or are
// retried under their ids), request ids used again and used twice at
// once, and a burst of calls waiting for a slow connect. Each call must
// end with its own outcome, what the peer reads must agree with it, and
// afterwards nothing is held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "client_peer.h"
#include "client_support.h"
#include "core/coroutine_warnings.h"
#include "core/deadline.h"
#include "core/notification.h"
#include "core/runtime.h"
#include "net/watched_socket.h"
#include "transport/client/client.h"
#include "transport/client/exchange.h"
#include "transport/client/limits.h"
#include "transport/client/tasks.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::transport::client {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::eventually;
using testing::make_client;
using testing::ScriptedPeer;

proto::rpc::RpcRequest request(std::string id, std::vector<std::uint8_t> body = std::vector<std::uint8_t>(32, 0x5a)) {
  proto::rpc::RpcRequest r;
  r.id = std::move(id);
  r.from = "test";
  r.to = "peer";
  r.method = "echo";
  r.body.bytes = std::move(body);
  return r;
}

// The outcomes of a batch of awaited calls running on the runtime: a slot
// per call, filled when the call ends (nullopt: its awaiting task was
// dropped before it had one).
struct Flight {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<std::optional<CallResult>>> slots;

  explicit Flight(std::size_t n) : slots(n) {}
  void finish(std::size_t i, std::optional<CallResult> out) {
    {
      std::lock_guard<std::mutex> lock(m);
      slots[i].emplace(std::move(out));
    }
    cv.notify_all();
  }
  bool ended(std::size_t i) {
    std::lock_guard<std::mutex> lock(m);
    return slots[i].has_value();
  }
  // Waits until the calls [from, to) ended; the bound is only reached by a
  // call that hangs.
  bool wait(std::size_t from, std::size_t to) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 120s, [&] {
      for (std::size_t i = from; i < to; ++i) {
        if (!slots[i]) return false;
      }
      return true;
    });
  }
  const std::optional<CallResult>& result(std::size_t i) {
    std::lock_guard<std::mutex> lock(m);
    return *slots[i];
  }
};

asio::awaitable<void> run_call(const Client* client, proto::rpc::RpcRequest req, std::string endpoint,
                               std::chrono::nanoseconds timeout, std::shared_ptr<CallCancellation> token,
                               std::shared_ptr<core::Notification> drop, std::shared_ptr<Flight> flight,
                               std::size_t slot) {
  std::optional<CallResult> out;
  auto call = client->request_delivery_cancellable_async(std::move(req), std::move(endpoint), timeout, {}, token);
  if (drop) {
    // notify_one stores its wake-up, so a drop asked for before this wait
    // began still drops the task.
    auto stop = drop->wait();
    auto raced = co_await core::run_unless(std::move(call), std::move(stop));
    if (raced) out.emplace(std::move(*raced));
  } else {
    CallResult got = co_await std::move(call);
    out.emplace(std::move(got));
  }
  flight->finish(slot, std::move(out));
}

class ClientHostilePeer : public ::testing::Test {
 protected:
  core::Runtime runtime{"client-hostile", 3};
  Client client = runtime.block_on(make_client()).value();

  void launch(const std::shared_ptr<Flight>& flight, std::size_t slot, proto::rpc::RpcRequest req,
              const std::string& endpoint, std::chrono::nanoseconds timeout,
              std::shared_ptr<CallCancellation> token = CallCancellation::create(),
              std::shared_ptr<core::Notification> drop = nullptr) {
    runtime.loop(slot % runtime.loop_count())
        .spawn(run_call(&client, std::move(req), endpoint, timeout, std::move(token), std::move(drop), flight, slot));
  }

  // No call holds anything any more: the process's and the endpoint's
  // in-flight permits are all back, and so is every permit of every open
  // connection of the endpoint.
  bool all_permits_back(const std::string& endpoint) {
    auto pool = client.inner()->pool(endpoint);
    if (client.inner()->in_flight()->available() != kProcessInFlight) return false;
    if (pool->in_flight()->available() != kEndpointInFlight) return false;
    for (const auto& conn : pool->open_connections()) {
      if (conn->calls_carried() != 0) return false;
    }
    return true;
  }

  // Enters a call on `conn` as an awaited call enters it: checked,
  // registered and queued under the connection's lock, read for by the
  // loop. Its reply's receiver; none when the connection has no permit
  // left or refuses the call.
  std::optional<ReplyReceiver> enter_by_hand(const std::shared_ptr<ClientConnection>& conn,
                                              const std::shared_ptr<ConnectionPool>& pool, const std::string& id,
                                              proto::Bytes bytes) {
    auto permit = conn->take_permit();
    if (!permit) return std::nullopt;
    auto base = try_admit_client(*client.inner(), *pool, bytes.size());
    if (!base) {
      ADD_FAILURE() << "the client refused " << id;
      return std::nullopt;
    }
    auto [tx, rx] = make_one_shot<CallResult>();
    ClientAdmission admission{std::move(*base), std::move(*permit)};
    blob::RpcBlobOwners owners;
    if (conn->enter_call(id, tx, admission, owners, bytes, core::TimePoint::max()).result != EnterResult::entered) {
      return std::nullopt;
    }
    conn->want_loop_reader();
    return std::move(rx);
  }

  // A new call finds a connection with room at once: the pool's first look
  // grants a permit (given back here).
  void expect_room_at_once(const std::string& endpoint) {
    auto pool = client.inner()->pool(endpoint);
    ReserveStep step = pool->reserve_permit_step("room-check", {});
    ASSERT_EQ(step.kind, ReserveStep::Kind::reserved);
    step.reservation->connection->give_back(std::move(step.reservation->permit));
  }
};

std::string text_of(const std::optional<CallResult>& r) { return r ? describe(*r) : "<dropped>"; }

TEST_F(ClientHostilePeer, SilentPeerAtTheCapsEveryCallEndsAndEveryPermitComesBack) {
  ScriptedPeer peer(testing::hold_script);
  const std::string ep = peer.endpoint();

  // Phase 1: the endpoint's whole in-flight budget on calls that only a
  // cancellation ends: even ones by their token, odd ones by dropping the
  // awaiting task.
  constexpr std::size_t kHeld = kEndpointInFlight;
  constexpr std::size_t kOver = 8;
  constexpr std::size_t kShort = 100;
  auto flight = std::make_shared<Flight>(kHeld + kOver + kShort);
  std::vector<std::shared_ptr<CallCancellation>> tokens;
  std::vector<std::shared_ptr<core::Notification>> drops;
  for (std::size_t i = 0; i < kHeld; ++i) {
    tokens.push_back(CallCancellation::create());
    drops.push_back(i % 2 == 1 ? std::make_shared<core::Notification>() : nullptr);
    launch(flight, i, request("held-" + std::to_string(i)), ep, 600s, tokens.back(), drops.back());
  }
  ASSERT_EQ(peer.wait_seen(kHeld).size(), kHeld);
  EXPECT_LE(peer.accepted(), kEndpointConnections);
  EXPECT_EQ(client.stats().in_flight, kHeld);

  // Over the endpoint's cap: refused at once, without waiting.
  for (std::size_t i = kHeld; i < kHeld + kOver; ++i) launch(flight, i, request("over-" + std::to_string(i)), ep, 600s);
  ASSERT_TRUE(flight->wait(kHeld, kHeld + kOver));
  for (std::size_t i = kHeld; i < kHeld + kOver; ++i) {
    const auto& r = flight->result(i);
    ASSERT_TRUE(r && !r->ok()) << text_of(r);
    EXPECT_EQ(r->error().kind(), CallError::Kind::NotDelivered);
    EXPECT_EQ(r->error().text(), ep + " is at the local native RPC in-flight or byte limit");
  }

  for (std::size_t i = 0; i < kHeld; ++i) {
    if (drops[i]) {
      drops[i]->notify_one();
    } else {
      tokens[i]->cancel();
    }
  }
  ASSERT_TRUE(flight->wait(0, kHeld)) << "a cancelled or dropped call hangs";
  for (std::size_t i = 0; i < kHeld; ++i) {
    const auto& r = flight->result(i);
    if (drops[i]) {
      EXPECT_FALSE(r.has_value()) << i << ": " << text_of(r);
      EXPECT_TRUE(tokens[i]->cancelled()) << "dropping the awaiting task cancels its call";
    } else {
      ASSERT_TRUE(r && !r->ok()) << i << ": " << text_of(r);
      EXPECT_EQ(r->error().kind(), CallError::Kind::OutcomeUnknown) << i;
      EXPECT_EQ(r->error().text(), "the native RPC connection ended without an outcome") << i;
    }
  }
  EXPECT_TRUE(eventually([&] { return all_permits_back(ep); }));
  expect_room_at_once(ep);

  // Phase 2: calls with a short deadline to the same silent peer, every
  // fourth also cancelled at once by its token. Each ends by its deadline
  // with an outcome its state allows.
  const std::set<std::string> timed_out = {
      "OutcomeUnknown: " + ep + " did not answer before the call timeout",
      "NotDelivered: the request was not completely written to " + ep + " before timeout",
      "NotDelivered: connection admission exceeded the call timeout",
  };
  const std::set<std::string> cancelled = {
      "NotDelivered: local call was cancelled",
      "OutcomeUnknown: the native RPC connection ended without an outcome",
  };
  std::vector<std::shared_ptr<CallCancellation>> short_tokens;
  const std::size_t first = kHeld + kOver;
  for (std::size_t k = 0; k < kShort; ++k) {
    short_tokens.push_back(CallCancellation::create());
    launch(flight, first + k, request("short-" + std::to_string(k)), ep, 300ms, short_tokens.back());
    if (k % 4 == 0) short_tokens.back()->cancel();
  }
  ASSERT_TRUE(flight->wait(first, first + kShort)) << "a call outlived its deadline";
  for (std::size_t k = 0; k < kShort; ++k) {
    const auto& r = flight->result(first + k);
    ASSERT_TRUE(r && !r->ok()) << k << ": " << text_of(r);
    const std::string seen = std::string(r->error().kind() == CallError::Kind::NotDelivered ? "NotDelivered"
                                                                                             : "OutcomeUnknown") +
                             ": " + r->error().text();
    const bool allowed = timed_out.contains(seen) || (k % 4 == 0 && cancelled.contains(seen));
    EXPECT_TRUE(allowed) << k << ": " << seen;
  }
  EXPECT_TRUE(eventually([&] { return all_permits_back(ep); }));
  expect_room_at_once(ep);
  client.clear_pools();
}

// One reply frame cut short: `keep` bytes of its framed form (prefix
// included) reach the client, then the peer closes.
std::vector<std::uint8_t> cut_reply(const proto::rpc::RpcRequest& req, std::size_t keep) {
  auto framed = testing::frame_of(testing::reply_bytes(testing::echo_reply(req)));
  framed.resize(std::min(keep, framed.size()));
  return framed;
}

TEST_F(ClientHostilePeer, PeerClosingMidFrameUnder128CallsEndsEveryCallAndThePoolRecovers) {
  std::atomic<bool> hostile{true};
  ScriptedPeer peer([&](int fd, ScriptedPeer& p) {
    if (hostile.load()) {
      testing::hold_script(fd, p);
    } else {
      testing::echo_script(fd, p);
    }
  });
  const std::string ep = peer.endpoint();
  constexpr std::size_t kCalls = 128;
  auto flight = std::make_shared<Flight>(kCalls + 32);
  for (std::size_t i = 0; i < kCalls; ++i) launch(flight, i, request("m-" + std::to_string(i)), ep, 600s);
  const auto seen = peer.wait_seen(kCalls);
  ASSERT_EQ(seen.size(), kCalls);
  hostile = false;

  // Each connection ends its own way: inside a reply's length prefix, after
  // the prefix, or after one whole reply and half of the next.
  std::map<int, std::vector<proto::rpc::RpcRequest>> by_fd;
  for (const auto& s : seen) by_fd[s.fd].push_back(s.request);
  std::set<std::string> answered;
  std::size_t k = 0;
  for (auto& [fd, reqs] : by_fd) {
    std::vector<std::uint8_t> bytes;
    switch (k++ % 3) {
      case 0:
        bytes = cut_reply(reqs.front(), 2);
        break;
      case 1:
        bytes = cut_reply(reqs.front(), proto::wire::kPrefixBytes);
        break;
      default: {
        bytes = testing::frame_of(testing::reply_bytes(testing::echo_reply(reqs.front())));
        answered.insert(reqs.front().id);
        if (reqs.size() > 1) {
          const auto half = cut_reply(reqs[1], (proto::wire::kPrefixBytes + 40) / 2 + 2);
          bytes.insert(bytes.end(), half.begin(), half.end());
        }
      }
    }
    ASSERT_TRUE(testing::write_all(fd, bytes));
    ::shutdown(fd, SHUT_RDWR);
  }
  ASSERT_TRUE(flight->wait(0, kCalls)) << "a call hangs after its connection broke";
  for (std::size_t i = 0; i < kCalls; ++i) {
    const auto& r = flight->result(i);
    ASSERT_TRUE(r.has_value());
    const std::string id = "m-" + std::to_string(i);
    if (answered.contains(id)) {
      EXPECT_TRUE(r->ok()) << id << ": " << describe(*r);
      continue;
    }
    // Every request was read by the peer: a broken reply leaves the
    // outcome unknown, with the reason the stream ended.
    ASSERT_FALSE(r->ok()) << id;
    EXPECT_EQ(r->error().kind(), CallError::Kind::OutcomeUnknown) << id << ": " << describe(*r);
    const std::string& text = r->error().text();
    EXPECT_TRUE(text.starts_with("length prefix ended after") || text.starts_with("frame body ended after") ||
                text == "peer closed after delivery")
        << id << ": " << text;
  }
  EXPECT_TRUE(eventually([&] { return all_permits_back(ep) && client.stats().connections == 0; }));

  // The same endpoint, now answering: the pool opens new connections.
  for (std::size_t i = kCalls; i < kCalls + 32; ++i) launch(flight, i, request("after-" + std::to_string(i)), ep, 600s);
  ASSERT_TRUE(flight->wait(kCalls, kCalls + 32));
  for (std::size_t i = kCalls; i < kCalls + 32; ++i) {
    const auto& r = flight->result(i);
    ASSERT_TRUE(r && r->ok()) << i << ": " << text_of(r);
    EXPECT_EQ(r->value().reply.id, "after-" + std::to_string(i));
  }
  client.clear_pools();
}

TEST_F(ClientHostilePeer, RequestIdUsedAgainAndUsedTwiceAtOnce) {
  {  // Again right after its answer, on the node the answer freed, with
     // bodies of other sizes each time.
    ScriptedPeer echo(testing::echo_script);
    auto flight = std::make_shared<Flight>(24);
    for (std::size_t i = 0; i < 24; ++i) {
      const std::string id = i % 3 == 2 ? "other" : "again";
      const std::vector<std::uint8_t> body(1 + (i * 37) % 300, static_cast<std::uint8_t>(i));
      launch(flight, i, request(id, body), echo.endpoint(), 600s);
      ASSERT_TRUE(flight->wait(i, i + 1));
      const auto& r = flight->result(i);
      ASSERT_TRUE(r && r->ok()) << i << ": " << text_of(r);
      EXPECT_EQ(r->value().reply.id, id);
      EXPECT_EQ(r->value().reply.body.bytes, body) << i;
    }
    client.clear_pools();
  }

  // At once: a connection that carries the id passes the call on to
  // another one, until every connection the endpoint may have carries it.
  ScriptedPeer peer(testing::hold_script);
  const std::string ep = peer.endpoint();
  auto flight = std::make_shared<Flight>(kEndpointConnections + 2);
  for (std::size_t i = 0; i < kEndpointConnections; ++i) {
    launch(flight, i, request("dup", {static_cast<std::uint8_t>(i)}), ep, 600s);
    ASSERT_EQ(peer.wait_seen(i + 1).size(), i + 1);
  }
  EXPECT_EQ(peer.accepted(), kEndpointConnections);
  launch(flight, kEndpointConnections, request("dup"), ep, 600s);
  ASSERT_TRUE(flight->wait(kEndpointConnections, kEndpointConnections + 1));
  const auto& refused = flight->result(kEndpointConnections);
  ASSERT_TRUE(refused && !refused->ok()) << text_of(refused);
  EXPECT_EQ(refused->error().kind(), CallError::Kind::NotDelivered);
  EXPECT_EQ(refused->error().text(), "endpoint multiplexing admission is full");
  // The refused call's looks took a permit of each connection and gave
  // each back: one call apiece.
  auto pool = client.inner()->pool(ep);
  for (const auto& conn : pool->open_connections()) EXPECT_EQ(conn->calls_carried(), 1u);
  EXPECT_EQ(client.stats().in_flight, kEndpointConnections);

  // The first calls are unharmed: each gets the answer to its own request.
  peer.answer_seen();
  ASSERT_TRUE(flight->wait(0, kEndpointConnections));
  for (std::size_t i = 0; i < kEndpointConnections; ++i) {
    const auto& r = flight->result(i);
    ASSERT_TRUE(r && r->ok()) << i << ": " << text_of(r);
    EXPECT_EQ(r->value().reply.body.bytes, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
  EXPECT_TRUE(eventually([&] { return all_permits_back(ep); }));
  client.clear_pools();
}

TEST_F(ClientHostilePeer, CallsWaitingForASlowConnectAllProceed) {
  // The name lookup of the endpoint's first connect is held until every
  // call has been admitted: all but the connecting one wait for the pool,
  // and connect after connect must wake every one of them.
  ScriptedPeer peer(testing::hold_script);
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(peer.endpoint().substr(10)));
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::size_t lookups = 0;
    void let_through() {
      {
        std::lock_guard<std::mutex> lock(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  // However the test ends, the held lookup goes on and the hook goes.
  struct Restore {
    std::shared_ptr<Gate> gate;
    ~Restore() {
      gate->let_through();
      set_host_lookup_for_testing({});
    }
  } restore{gate};
  set_host_lookup_for_testing([gate](const std::string&, std::uint16_t p, std::vector<asio::ip::tcp::endpoint>& out) {
    std::unique_lock<std::mutex> lock(gate->m);
    ++gate->lookups;
    gate->cv.wait(lock, [&] { return gate->open; });
    out.emplace_back(asio::ip::address_v4::loopback(), p);
    return std::error_code();
  });
  const std::string ep = "slow-connect.test:" + std::to_string(port);
  constexpr std::size_t kCalls = 200;
  auto flight = std::make_shared<Flight>(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) launch(flight, i, request("w-" + std::to_string(i)), ep, 600s);
  // Every call admitted (holding its in-flight permit) while the one
  // lookup is held: the others wait for the pool.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(gate->m);
    return gate->lookups == 1 && client.inner()->in_flight()->available() == kProcessInFlight - kCalls;
  }));
  gate->let_through();
  // A call left waiting while there is room would sit out its deadline.
  ASSERT_EQ(peer.wait_seen(kCalls).size(), kCalls);
  EXPECT_LE(peer.accepted(), kEndpointConnections);
  peer.answer_seen();
  ASSERT_TRUE(flight->wait(0, kCalls));
  for (std::size_t i = 0; i < kCalls; ++i) {
    const auto& r = flight->result(i);
    EXPECT_TRUE(r && r->ok()) << i << ": " << text_of(r);
  }
  EXPECT_TRUE(eventually([&] { return all_permits_back(ep); }));
  client.clear_pools();
}


// A connection made by hand to `port`, listed in `pool` and driven by its
// own tasks on `loop`, with a small send buffer so that a peer that stops
// reading stalls its writer after a few frames.
std::shared_ptr<ClientConnection> stalling_connection(const Client& client, const std::shared_ptr<ConnectionPool>& pool,
                                                      core::Loop& loop, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::error_code ec;
  auto watched = net::WatchedSocket::adopt(loop.executor(), fd, ec);
  EXPECT_TRUE(watched.has_value()) << ec.message();
  auto conn = ClientConnection::create(pool, client.inner(), std::nullopt, std::nullopt);
  ConnectAttempt(pool).finish(conn);
  start_connection_tasks(conn, std::move(*watched));
  return conn;
}

TEST_F(ClientHostilePeer, StalledWriterDeliversEveryQueuedFrameExactlyAndInOrder) {
  // The peer answers the first frames (so that their buffers are kept for
  // reuse), then stops reading until released; it keeps every frame's
  // body as it arrived.
  constexpr std::size_t kWarm = 40;
  constexpr std::size_t kStalled = 120;
  std::mutex m;
  std::vector<std::vector<std::uint8_t>> arrived;
  ScriptedPeer peer(
      [&](int fd, ScriptedPeer& p) {
        for (std::size_t n = 0;; ++n) {
          if (n == kWarm) p.wait_released();
          std::uint8_t prefix[4];
          if (!testing::read_exact(fd, prefix, 4)) return;
          std::vector<std::uint8_t> body(proto::wire::prefix_length(prefix));
          if (!testing::read_exact(fd, body.data(), body.size())) return;
          {
            std::lock_guard<std::mutex> lock(m);
            arrived.push_back(body);
          }
          auto req = proto::wire::decode_message<proto::rpc::RpcRequest>(proto::ByteView(body));
          if (!req) return;
          if (!testing::write_all(fd, testing::frame_of(testing::reply_bytes(testing::echo_reply(*req))))) return;
        }
      },
      4096);
  const std::string ep = peer.endpoint();
  auto pool = client.inner()->pool(ep);
  auto conn = stalling_connection(client, pool, runtime.loop(0), static_cast<std::uint16_t>(std::stoi(ep.substr(10))));

  // Awaited calls enter as exchange enters them: checked, registered and
  // queued under the connection's lock, read for by the loop.
  std::vector<proto::Bytes> sent;
  std::vector<ReplyReceiver> replies;
  auto enter = [&](std::size_t i) {
    // Sizes from a few bytes to near the reused buffers' bound, shrinking
    // and growing, so that a kept buffer often holds a smaller frame.
    const std::size_t size = 1 + (i * 997) % 3900;
    std::vector<std::uint8_t> body(size);
    for (std::size_t b = 0; b < size; ++b) body[b] = static_cast<std::uint8_t>(i * 31 + b);
    proto::Bytes bytes = proto::wire::encode_message(request("s-" + std::to_string(i), body), kMaxFrameBytes).value();
    sent.push_back(bytes);
    auto rx = enter_by_hand(conn, pool, "s-" + std::to_string(i), bytes);
    ASSERT_TRUE(rx.has_value());
    replies.push_back(std::move(*rx));
  };
  auto expect_echoed = [&](std::size_t i) {
    auto got = replies[i].receive_blocking();
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_TRUE(got->ok()) << i << ": " << describe(*got);
    EXPECT_EQ(got->value().reply.id, "s-" + std::to_string(i));
  };
  for (std::size_t i = 0; i < kWarm; ++i) {
    enter(i);
    expect_echoed(i);
  }
  for (std::size_t i = kWarm; i < kWarm + kStalled; ++i) enter(i);
  EXPECT_NE(conn->write_state("s-" + std::to_string(kWarm + kStalled - 1)), WriteState::written)
      << "the writer never blocked: the probe shows nothing";
  peer.release();

  for (std::size_t i = kWarm; i < replies.size(); ++i) expect_echoed(i);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(arrived.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(arrived[i], std::vector<std::uint8_t>(sent[i].begin(), sent[i].end())) << "frame " << i;
  }
  EXPECT_TRUE(eventually([&] { return all_permits_back(ep); }));
  client.clear_pools();
}


TEST_F(ClientHostilePeer, CallsOfAStalledWriterTimedOutNoneReportedNotDeliveredReachesThePeer) {
  // The peer reads nothing until released, then everything to the end of
  // the stream. Each call's deadline passes in turn while its frame is
  // queued, half out or out; the connection breaks at the first half-out
  // one. Whatever a call was told, the peer's bytes must agree: whole
  // frames, in order, each exactly as sent, then at most a partial one,
  // and no call told "not delivered" among the whole ones.
  std::mutex m;
  std::vector<std::uint8_t> stream;
  ScriptedPeer peer(
      [&](int fd, ScriptedPeer& p) {
        p.wait_released();
        std::uint8_t buf[65536];
        for (;;) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          std::lock_guard<std::mutex> lock(m);
          stream.insert(stream.end(), buf, buf + n);
        }
        std::lock_guard<std::mutex> lock(m);
        p.record(fd, proto::rpc::RpcRequest{});  // the end of the stream
      },
      4096);
  const std::string ep = peer.endpoint();
  auto pool = client.inner()->pool(ep);
  auto conn = stalling_connection(client, pool, runtime.loop(0), static_cast<std::uint16_t>(std::stoi(ep.substr(10))));

  constexpr std::size_t kCalls = 120;
  std::vector<proto::Bytes> sent;
  std::vector<ReplyReceiver> replies;
  for (std::size_t i = 0; i < kCalls; ++i) {
    const std::size_t size = 1 + (i * 997) % 3900;
    proto::Bytes bytes =
        proto::wire::encode_message(request("t-" + std::to_string(i), std::vector<std::uint8_t>(size, 0x33)),
                                    kMaxFrameBytes)
            .value();
    sent.push_back(bytes);
    auto rx = enter_by_hand(conn, pool, "t-" + std::to_string(i), bytes);
    ASSERT_TRUE(rx.has_value());
    replies.push_back(std::move(*rx));
  }
  // The writer has begun; it blocks once the buffers are full, usually
  // with a frame half out.
  ASSERT_TRUE(eventually([&] { return conn->write_state("t-0") == WriteState::written; }));

  // Deadlines pass, the newest call's first, so that the looks reach the
  // writer's frame from behind while it is stuck there.
  std::vector<std::optional<CallError>> told(kCalls);
  for (std::size_t i = kCalls; i-- > 0;) {
    if (auto decided = conn->timed_out_error_if_pending("t-" + std::to_string(i), conn->serial_of("t-" + std::to_string(i)))) {
      told[i] = std::move(*decided);
      continue;
    }
    CallResult r = outcome_of(replies[i].receive_blocking());
    ASSERT_FALSE(r.ok()) << i;
    told[i] = r.error();
  }
  // Every call has its outcome; the stream ends now if no half-out frame
  // ended it already.
  conn->poison(CallError::not_delivered("test over"), CallError::outcome_unknown("test over"), true);
  peer.release();
  peer.wait_seen(1);  // the stream ended

  std::lock_guard<std::mutex> lock(m);
  std::size_t at = 0;
  std::size_t whole = 0;
  while (stream.size() - at >= proto::wire::kPrefixBytes) {
    const std::size_t length = proto::wire::prefix_length(stream.data() + at);
    if (stream.size() - at - proto::wire::kPrefixBytes < length) break;
    ASSERT_LT(whole, kCalls);
    const std::vector<std::uint8_t> body(stream.begin() + static_cast<std::ptrdiff_t>(at + proto::wire::kPrefixBytes),
                                         stream.begin() + static_cast<std::ptrdiff_t>(at + proto::wire::kPrefixBytes + length));
    EXPECT_EQ(body, std::vector<std::uint8_t>(sent[whole].begin(), sent[whole].end())) << "frame " << whole;
    EXPECT_EQ(told[whole]->kind(), CallError::Kind::OutcomeUnknown)
        << "call " << whole << " reached the peer but was told " << told[whole]->display();
    at += proto::wire::kPrefixBytes + length;
    ++whole;
  }
  for (std::size_t i = whole; i < kCalls; ++i) {
    EXPECT_TRUE(told[i].has_value()) << i;
  }
  EXPECT_GT(whole, 0u);
  EXPECT_LT(whole, kCalls);
  EXPECT_TRUE(eventually([&] { return all_permits_back(ep); }));
  client.clear_pools();
}

TEST_F(ClientHostilePeer, CallsThatLeaveWhileQueuedAreNeverWrittenAndMakeRoom) {
  // The peer stops reading while a full connection's calls queue up
  // behind the writer. The newest calls leave while still queued: they
  // time out (not delivered). Their frames must never reach the peer: not
  // even when a new call registers the newest one's id again, with another
  // body. Their
  // permits go to new calls, whose frames must find room in the writer's
  // queue without breaking the connection for the calls already written.
  struct Case {
    const char* name;
    std::size_t timed_out;  // the newest calls that time out
  };
  const Case cases[] = {
      {"one timed out", 1},
      {"half timed out", kConnectionInFlight / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<proto::rpc::RpcRequest> arrived;
    ScriptedPeer peer(
        [&](int fd, ScriptedPeer& p) {
          p.wait_released();
          while (auto req = testing::read_request(fd)) {
            std::lock_guard<std::mutex> lock(m);
            arrived.push_back(std::move(*req));
          }
          p.record(fd, proto::rpc::RpcRequest{});  // the end of the stream
        },
        4096);
    const std::string ep = peer.endpoint();
    auto pool = client.inner()->pool(ep);
    auto conn =
        stalling_connection(client, pool, runtime.loop(0), static_cast<std::uint16_t>(std::stoi(ep.substr(10))));
    std::map<std::string, ReplyReceiver> replies;
    auto enter = [&](const std::string& id, std::uint8_t fill) {
      proto::Bytes bytes =
          proto::wire::encode_message(request(id, std::vector<std::uint8_t>(2000, fill)), kMaxFrameBytes).value();
      auto rx = enter_by_hand(conn, pool, id, bytes);
      if (!rx) return false;
      replies.insert_or_assign(id, std::move(*rx));
      return true;
    };
    for (std::size_t i = 0; i < kConnectionInFlight; ++i) ASSERT_TRUE(enter("q-" + std::to_string(i), 0x01));
    ASSERT_TRUE(eventually([&] { return conn->write_state("q-0") == WriteState::written; }));
    const std::string newest = "q-" + std::to_string(kConnectionInFlight - 1);
    for (std::size_t i = kConnectionInFlight; i-- > kConnectionInFlight - c.timed_out;) {
      auto decided = conn->timed_out_error_if_pending("q-" + std::to_string(i), conn->serial_of("q-" + std::to_string(i)));
      ASSERT_TRUE(decided.has_value());
      ASSERT_EQ(decided->kind(), CallError::Kind::NotDelivered) << decided->display();
    }
    ASSERT_FALSE(conn->closed());
    ASSERT_TRUE(enter(newest, 0x02));
    for (std::size_t i = 1; i < c.timed_out; ++i) EXPECT_TRUE(enter("n-" + std::to_string(i), 0x03)) << i;
    EXPECT_FALSE(conn->closed()) << "new calls in the departed calls' place broke the connection";
    if (replies.at("q-0").ready()) ADD_FAILURE() << describe(outcome_of(replies.at("q-0").receive_blocking()));

    peer.release();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(m);
      return arrived.size() >= kConnectionInFlight;
    }));
    conn->poison(CallError::not_delivered("test over"), CallError::outcome_unknown("test over"), true);
    peer.wait_seen(1);
    std::lock_guard<std::mutex> lock(m);
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> bodies;
    for (const auto& req : arrived) bodies[req.id].push_back(req.body.bytes);
    for (std::size_t i = kConnectionInFlight - c.timed_out; i + 1 < kConnectionInFlight; ++i) {
      EXPECT_FALSE(bodies.contains("q-" + std::to_string(i))) << "q-" << i << " was told not delivered";
    }
    EXPECT_EQ(bodies[newest], std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(2000, 0x02)})
        << "the departed call's frame went out under the new call's id " << bodies[newest].size();
    EXPECT_EQ(arrived.size(), kConnectionInFlight);
    client.clear_pools();
  }
}

// A peer answers a call twice. By then a new call under the same id waits
// on the same connection with none of its request written (a large request
// ahead of it is stuck half out). The repeated answer cannot be the new
// call's: the peer never read its request. It is an unknown id: the new
// call is not delivered and its frame never leaves, and the large one,
// part of which the peer has, is outcome unknown.
TEST_F(ClientHostilePeer, AReplySentTwiceIsNotTakenForALaterCallOfItsIdThatHasNotGoneOut) {
  std::atomic<int> peer_fd{-1};
  std::mutex m;
  std::vector<std::string> arrived;
  ScriptedPeer peer(
      [&](int fd, ScriptedPeer& p) {
        auto first = testing::read_request(fd);
        if (!first) return;
        peer_fd = fd;  // before the reply, which the test waits for
        testing::write_all(fd, testing::frame_of(testing::reply_bytes(testing::echo_reply(*first))));
        p.wait_released();  // reads nothing more meanwhile: the large request stalls
        while (auto req = testing::read_request(fd)) {
          std::lock_guard<std::mutex> lock(m);
          arrived.push_back(req->id);
        }
        p.record(fd, proto::rpc::RpcRequest{});  // the end of the stream
      },
      4096);
  const std::string ep = peer.endpoint();

  CallResult first = client.request_delivery(request("dup", std::vector<std::uint8_t>(5, 0x01)), ep, 30s, {});
  ASSERT_TRUE(first.ok()) << describe(first);
  auto open = client.inner()->pool(ep)->open_connections();
  ASSERT_EQ(open.size(), 1u);
  auto conn = open.front();

  std::optional<CallResult> big;
  std::thread big_caller(
      [&] { big.emplace(client.request_delivery(request("big", std::vector<std::uint8_t>(8u << 20, 0x5a)), ep, 30s, {})); });
  ASSERT_TRUE(eventually([&] { return conn->write_state("big") == WriteState::writing; }));
  std::optional<CallResult> second;
  std::thread second_caller(
      [&] { second.emplace(client.request_delivery(request("dup", std::vector<std::uint8_t>(5, 0x02)), ep, 30s, {})); });
  ASSERT_TRUE(eventually([&] { return conn->write_state("dup") == WriteState::queued; }));

  // The first call's answer, once more.
  proto::rpc::RpcRequest again = request("dup", std::vector<std::uint8_t>(5, 0x01));
  ASSERT_TRUE(testing::write_all(peer_fd, testing::frame_of(testing::reply_bytes(testing::echo_reply(again)))));
  second_caller.join();
  big_caller.join();
  ASSERT_TRUE(second.has_value() && big.has_value());
  EXPECT_EQ(describe(*second), "not delivered: unknown reply id");
  ASSERT_FALSE(big->ok());
  EXPECT_EQ(big->error().kind(), CallError::Kind::OutcomeUnknown) << describe(*big);
  EXPECT_TRUE(conn->closed());

  peer.release();
  peer.wait_seen(1);  // the stream ended
  std::lock_guard<std::mutex> lock(m);
  EXPECT_TRUE(std::find(arrived.begin(), arrived.end(), "dup") == arrived.end())
      << "the second call's frame reached the peer after it was told not delivered";
  EXPECT_TRUE(eventually([&] { return all_permits_back(ep); }));
  client.clear_pools();
}

}  // namespace
}  // namespace corvane::transport::client
