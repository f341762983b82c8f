// Blocking calls (threads outside the runtime) on one warm connection,
// where each caller writes its own request and reads the socket itself
// while no other thread does, against peers that misbehave on purpose: a
// reply cut short while a caller reads, replies for ids nobody asked for
// or answered twice, many callers answered out of order in bursts cut at
// odd places, and a caller interrupted with part of a frame read. Each
// call must end with its own outcome by its deadline, and the stream must
// go on from where any reader left it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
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
#include "core/runtime.h"
#include "net/input_buffer.h"
#include "transport/client/client.h"
#include "transport/client/exchange.h"
#include "transport/client/limits.h"

namespace corvane::transport::client {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::eventually;
using testing::make_client;
using testing::ScriptedPeer;

proto::rpc::RpcRequest request(std::string id, std::string body = "payload") {
  proto::rpc::RpcRequest r;
  r.id = std::move(id);
  r.from = "test";
  r.to = "peer";
  r.method = "echo";
  r.body.bytes.assign(body.begin(), body.end());
  return r;
}

std::vector<std::uint8_t> echo_frame(const proto::rpc::RpcRequest& req) {
  return testing::frame_of(testing::reply_bytes(testing::echo_reply(req)));
}

std::string body_text(const CallResult& r) {
  const auto& b = r.value().reply.body.bytes;
  return std::string(b.begin(), b.end());
}

// Echoes every request until the stream ends.
void echo_rest(int fd) {
  while (auto req = testing::read_request(fd)) {
    if (!testing::write_all(fd, echo_frame(*req))) return;
  }
}

// Writes `bytes` up to `cut`, says so (`cut_out`), and writes the rest only
// once the test releases the peer; then echoes every request until the
// stream ends. Requests read meanwhile wait in the socket until the release.
void write_cut_then_echo(int fd, ScriptedPeer& p, const std::vector<std::uint8_t>& bytes, std::size_t cut,
                         const std::function<void()>& cut_out = [] {}) {
  const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(cut);
  if (!testing::write_all(fd, {bytes.begin(), at})) return;
  cut_out();
  p.wait_released();
  if (!testing::write_all(fd, {at, bytes.end()})) return;
  echo_rest(fd);
}

// Keeps every call of an endpoint on its one open connection: the pool is
// filled to its cap with connections that have no room (no socket, every
// permit held), so it neither opens another nor chooses one of them. When
// the real connection closes, the next call opens a new one.
class PinnedPool {
 public:
  PinnedPool(const Client& client, const std::string& endpoint) {
    auto pool = client.inner()->pool(endpoint);
    while (pool->open_connections().size() < kEndpointConnections) {
      auto conn = ClientConnection::create(pool, client.inner(), std::nullopt, std::nullopt);
      ConnectAttempt(pool).finish(conn);
      while (auto permit = conn->take_permit()) held_.push_back(std::move(*permit));
      fillers_.push_back(std::move(conn));
    }
  }
  ~PinnedPool() {
    held_.clear();
    for (auto& conn : fillers_) {
      conn->poison(CallError::not_delivered("test over"), CallError::outcome_unknown("test over"), true);
    }
  }
  PinnedPool(const PinnedPool&) = delete;
  PinnedPool& operator=(const PinnedPool&) = delete;

 private:
  std::vector<std::shared_ptr<ClientConnection>> fillers_;
  std::vector<SemaphorePermit> held_;
};

class ClientBlockingRoad : public ::testing::Test {
 protected:
  core::Runtime runtime{"client-blocking", 2};
  Client client = runtime.block_on(make_client()).value();

  CallResult call(const std::string& endpoint, proto::rpc::RpcRequest req, std::chrono::nanoseconds timeout = 30s,
                  const CallInterrupt& interrupted = {}) {
    return client.request_delivery(std::move(req), endpoint, timeout, {}, interrupted);
  }

  // An awaited call, run on the runtime from the calling thread.
  CallResult awaited_call(const std::string& endpoint, proto::rpc::RpcRequest req, std::chrono::nanoseconds timeout) {
    auto task = client.request_delivery_cancellable_async(std::move(req), endpoint, timeout, {},
                                                          CallCancellation::create());
    return runtime.block_on(std::move(task)).value_or(CallResult(err(CallError::not_delivered("runtime ended"))));
  }

  // A blocking call on a thread of its own; its outcome lands in `out`.
  std::thread call_on_thread(const std::string& endpoint, proto::rpc::RpcRequest req, std::chrono::nanoseconds timeout,
                             std::optional<CallResult>& out) {
    return std::thread([this, endpoint, req = std::move(req), timeout, &out]() mutable {
      out.emplace(call(endpoint, std::move(req), timeout));
    });
  }

  // Opens the endpoint's connection with one call the peer answers whole
  // (the first call of a connection runs on a loop; the ones after it, on
  // a connection with room, on their calling threads).
  void warm(const std::string& endpoint) {
    auto r = call(endpoint, request("warm"));
    ASSERT_TRUE(r.ok()) << describe(r);
  }

  // Connections the client made since the last new_baseline().
  std::size_t opened() { return client.inner()->connections_opened().load() - baseline_; }
  void new_baseline() { baseline_ = client.inner()->connections_opened().load(); }
  std::size_t baseline_ = 0;

  // The socket of the endpoint's one open connection (the fillers have
  // none), once a connection closed before it (clear_pools) has left the
  // descriptor table, which its reader's end does on its loop.
  int socket_of_connection() {
    std::vector<int> fds;
    EXPECT_TRUE(eventually([&] {
      fds = client.inner()->fds().snapshot();
      return fds.size() == 1;
    })) << fds.size() << " descriptors";
    return fds.size() == 1 ? fds.front() : -1;
  }
};

// ---- a reply cut short while a caller reads it --------------------------------------

TEST_F(ClientBlockingRoad, AReplyCutShortEndsEveryBlockingCallerAtItsDeadlineAndTheStreamGoesOn) {
  // How much of the first reply's framed form (prefix included) comes:
  // part of the prefix, the prefix alone, the prefix and half the body; of
  // a reply larger than the readers' buffer, half its body.
  const std::string small = "payload";
  const std::string large(3 * net::InputBuffer::kBytes, 'L');
  const std::size_t small_framed = echo_frame(request("a", small)).size();
  const std::size_t large_framed = echo_frame(request("a", large)).size();
  struct Case {
    const std::string& body;
    std::size_t keep;
  };
  for (const Case& k : {Case{small, 2}, Case{small, 4}, Case{small, 4 + (small_framed - 4) / 2},
                        Case{large, 4 + (large_framed - 4) / 2}}) {
    const std::size_t keep = k.keep;
    SCOPED_TRACE("bytes of the cut reply: " + std::to_string(keep));
    ScriptedPeer peer([keep](int fd, ScriptedPeer& p) {
      auto warm = testing::read_request(fd);
      if (!warm || !testing::write_all(fd, echo_frame(*warm))) return;
      auto cut = testing::read_request(fd);
      if (!cut) return;
      p.record(fd, *cut);
      write_cut_then_echo(fd, p, echo_frame(*cut), keep);
    });
    const std::string ep = peer.endpoint();
    warm(ep);
    PinnedPool pinned(client, ep);
    new_baseline();
    const std::string timed_out = ep + " did not answer before the call timeout";

    // The caller whose reply is cut short holds the read role while its
    // first bytes come; the second caller waits for the role, then reads on
    // from the cut; both end at their own deadlines.
    std::optional<CallResult> a, b;
    const auto started = std::chrono::steady_clock::now();
    auto ta = call_on_thread(ep, request("a", k.body), 400ms, a);
    peer.wait_seen(1);
    auto tb = call_on_thread(ep, request("b"), 800ms, b);
    ta.join();
    const auto a_took = std::chrono::steady_clock::now() - started;
    tb.join();
    const auto b_took = std::chrono::steady_clock::now() - started;
    for (const auto* r : {&a, &b}) {
      ASSERT_TRUE(r->has_value());
      ASSERT_FALSE((*r)->ok());
      EXPECT_EQ((*r)->error().kind(), CallError::Kind::OutcomeUnknown);
      EXPECT_EQ((*r)->error().text(), timed_out);
    }
    EXPECT_GE(a_took, 400ms);
    EXPECT_GE(b_took, 800ms);

    // The connection is still the endpoint's (a peer may be slow): a new
    // call on it ends at its deadline too, and nothing was opened for it.
    const auto c = call(ep, request("c"), 300ms);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), timed_out);
    EXPECT_EQ(opened(), 0u);

    // The rest of the cut reply completes its frame (a late reply for a
    // call that gave up); the replies behind it are read as whole frames.
    peer.release();
    const auto d = call(ep, request("d", "after the cut"));
    ASSERT_TRUE(d.ok()) << describe(d);
    EXPECT_EQ(d.value().reply.id, "d");
    EXPECT_EQ(body_text(d), "after the cut");
    EXPECT_EQ(opened(), 0u);
    client.clear_pools();
  }
}

// ---- replies for ids nobody asked for, or answered twice ----------------------------

// A blocking call whose id is still in flight on the endpoint's warm
// connection is turned away there as it enters, not refused: it is passed
// over, and the call goes out on a connection of its own, where the peer
// answers both (each only once it has seen both).
TEST_F(ClientBlockingRoad, AnIdInFlightOnTheWarmConnectionSendsTheCallOnAnother) {
  ScriptedPeer peer([](int fd, ScriptedPeer& p) {
    while (auto req = testing::read_request(fd)) {
      if (req->id != "warm") {
        p.record(fd, *req);
        p.wait_seen(2);
      }
      if (!testing::write_all(fd, echo_frame(*req))) return;
    }
  });
  const std::string ep = peer.endpoint();
  warm(ep);
  new_baseline();
  std::optional<CallResult> a, b;
  auto ta = call_on_thread(ep, request("same", "first"), 30s, a);
  peer.wait_seen(1);
  auto tb = call_on_thread(ep, request("same", "second"), 30s, b);
  ta.join();
  tb.join();
  ASSERT_TRUE(a->ok()) << describe(*a);
  ASSERT_TRUE(b->ok()) << describe(*b);
  EXPECT_EQ(body_text(*a), "first");
  EXPECT_EQ(body_text(*b), "second");
  const auto seen = peer.wait_seen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
  EXPECT_EQ(opened(), 1u);
}

// ---- a connection whose peer hung up before the call ------------------------------

// The peer answers its first connection's one call and hangs up; the end
// reaches the client's socket while the loop that reads that connection is
// held busy, so nothing has closed it yet. A call made then, on either
// road, must not go out there (written, it could only end "outcome
// unknown", though nobody read it): it passes the connection over and goes
// out on a new one, which the peer answers.
TEST_F(ClientBlockingRoad, ACallMadeAfterThePeerHungUpGoesOutOnANewConnection) {
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking road" : "awaited road");
    std::atomic<int> connections{0};
    ScriptedPeer peer([&](int fd, ScriptedPeer& p) {
      if (connections.fetch_add(1) > 0) return echo_rest(fd);
      if (auto req = testing::read_request(fd)) (void)testing::write_all(fd, echo_frame(*req));
      p.wait_released();
      ::shutdown(fd, SHUT_RDWR);
    });
    const std::string ep = peer.endpoint();
    // The blocking road connects on the endpoint's loop; the first
    // connection is opened, and so read, on the other one.
    core::Loop& home = *client.inner()->home();
    core::Loop& connecting = home.sibling(std::hash<std::string_view>{}(ep) % home.loop_count());
    core::Loop& reading = home.sibling((connecting.index() + 1) % home.loop_count());
    auto first = runtime.block_on(
        reading, client.request_delivery_cancellable_async(request("first"), ep, 30s, {}, CallCancellation::create()));
    ASSERT_TRUE(first && first->ok()) << (first ? describe(*first) : "runtime ended");

    std::promise<void> held, release;
    reading.post_batched([&] {
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    peer.release();
    const int fd = socket_of_connection();
    const bool hung_up = eventually([&] {
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
    });
    if (!hung_up) release.set_value();  // a held loop would keep the runtime from ending
    ASSERT_TRUE(hung_up);

    std::optional<CallResult> second;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      second.emplace(blocking ? call(ep, request("second", "after"))
                              : runtime
                                    .block_on(connecting, client.request_delivery_cancellable_async(
                                                              request("second", "after"), ep, 30s, {},
                                                              CallCancellation::create()))
                                    .value_or(CallResult(err(CallError::not_delivered("runtime ended")))));
      done = true;
    });
    // Queued on the old connection, the awaited call would wait for the
    // held loop: its outcome must come while that loop is still held.
    const bool ended = eventually([&] { return done.load(); });
    release.set_value();
    caller.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(second && second->ok()) << describe(*second);
    EXPECT_EQ(body_text(*second), "after");
    EXPECT_EQ(connections.load(), 2);
    client.clear_pools();
  }
}

TEST_F(ClientBlockingRoad, AStrayReplyReadByACallerPoisonsTheConnectionAsTheLoopsReaderWould) {
  struct Case {
    const char* name;
    bool duplicate;  // else a reply for an id nobody asked for
  };
  for (const Case& k : {Case{"answered twice", true}, Case{"unknown id", false}}) {
    SCOPED_TRACE(k.name);
    // After the warm call: reads two requests, answers the first, then
    // sends the stray reply; later connections answer every request.
    std::atomic<bool> first_connection{true};
    ScriptedPeer peer([&first_connection, dup = k.duplicate](int fd, ScriptedPeer& p) {
      if (!first_connection.exchange(false)) return echo_rest(fd);
      auto warm = testing::read_request(fd);
      if (!warm || !testing::write_all(fd, echo_frame(*warm))) return;
      auto first = testing::read_request(fd);
      if (!first) return;
      p.record(fd, *first);
      auto second = testing::read_request(fd);
      if (!second) return;
      p.record(fd, *second);
      auto stray = echo_frame(*first);
      if (!dup) {
        auto reply = testing::echo_reply(*first);
        reply.id = "nobody";
        stray = testing::frame_of(testing::reply_bytes(reply));
      }
      auto both = echo_frame(*first);
      both.insert(both.end(), stray.begin(), stray.end());
      (void)testing::write_all(fd, both);
      p.wait_released();
    });
    const std::string ep = peer.endpoint();
    warm(ep);
    {
      PinnedPool pinned(client, ep);
      new_baseline();
      std::optional<CallResult> x, y;
      auto tx = call_on_thread(ep, request("x"), 30s, x);
      auto ty = call_on_thread(ep, request("y"), 30s, y);
      const auto seen = peer.wait_seen(2);
      tx.join();
      ty.join();
      ASSERT_EQ(seen.size(), 2u);
      const std::string answered = seen[0].request.id;
      const std::string other = seen[1].request.id;
      const CallResult& got_answer = answered == "x" ? *x : *y;
      const CallResult& got_stray = answered == "x" ? *y : *x;
      ASSERT_TRUE(got_answer.ok()) << describe(got_answer);
      EXPECT_EQ(got_answer.value().reply.id, answered);
      ASSERT_FALSE(got_stray.ok());
      EXPECT_EQ(got_stray.error().kind(), CallError::Kind::OutcomeUnknown);
      const std::string stray_id = k.duplicate ? answered : "nobody";
      EXPECT_EQ(got_stray.error().text(), "unknown or duplicate reply id \"" + stray_id + "\"; pending=[\"" + other +
                                              "\"] abandoned=[]");

      // The poisoned connection is left; the next call opens another.
      const auto z = call(ep, request("z"));
      ASSERT_TRUE(z.ok()) << describe(z);
      EXPECT_EQ(opened(), 1u);
    }
    peer.release();
    client.clear_pools();
  }
}

// ---- a BlobRef reply's acknowledgement and a later call of its id -----------------

// A reply with BlobRefs leaves its id owed an acknowledgement, and a server
// refuses a request for an id whose leases it still holds (and closes the
// connection). Dropping the first call's outcome sends the "blob_ack" while
// a second call of the same id enters from another thread: on the
// connection, the acknowledgement must come first. The two race, so the
// pair is tried many times; the peer counts a call that arrives owed. A
// second call that enters while the id is still owed is turned away by the
// one connection, and, the pool being full, refused: that is its due.
TEST_F(ClientBlockingRoad, AnAcknowledgementGoesOutBeforeALaterCallOfItsId) {
  std::atomic<int> calls_while_owed{0};
  ScriptedPeer peer([&](int fd, ScriptedPeer&) {
    std::set<std::string> owed;  // ids answered with BlobRefs and not yet acknowledged
    while (auto req = testing::read_request(fd)) {
      if (req->op == proto::rpc::RpcOperation::blob_ack) {
        owed.erase(req->id);
        continue;
      }
      if (owed.contains(req->id)) ++calls_while_owed;
      auto reply = testing::echo_reply(*req);
      reply.blobs = true;
      owed.insert(req->id);
      if (!testing::write_all(fd, testing::frame_of(testing::reply_bytes(reply)))) return;
    }
  });
  const std::string ep = peer.endpoint();
  warm(ep);
  PinnedPool pinned(client, ep);  // one connection: both calls of a pair meet on it
  const auto until = std::chrono::steady_clock::now() + 10s;
  int pairs = 0;
  int sent_second = 0;
  for (; pairs < 2000 && std::chrono::steady_clock::now() < until; ++pairs) {
    std::optional<CallResult> first(call(ep, request("same", "one"), 10s));
    ASSERT_TRUE(first->ok()) << describe(*first);
    std::atomic<bool> go{false};
    std::optional<CallResult> second;
    std::thread other([&] {
      while (!go.load()) {
      }
      second.emplace(call(ep, request("same", "two"), 10s));
    });
    go.store(true);
    first.reset();  // the acknowledgement is queued as the outcome goes
    other.join();
    if (second->ok()) {
      ++sent_second;
    } else {
      ASSERT_EQ(describe(*second), "not delivered: endpoint multiplexing admission is full");
    }
  }
  EXPECT_GT(sent_second, 0);
  EXPECT_EQ(calls_while_owed.load(), 0) << "in " << pairs << " pairs, " << sent_second << " second calls sent";
}

// ---- many callers, replies out of order in bursts -----------------------------------

// Gathers what has arrived (waiting a moment for more), then answers the
// lot in reverse order as one stream, sent in pieces of 1, 2, 3, ... 97
// bytes and round again, so that the pieces end at every offset of a frame
// and most carry the end of one frame and the start of others. Once the
// client's socket is known (`client_fd`), each piece is sent when the
// client has taken the one before off its socket, so that its readers
// meet the frames cut where the pieces end.
void burst_script(int fd, const std::atomic<int>& client_fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  constexpr std::size_t kLongestPiece = 97;
  std::size_t piece = 1;
  const auto taken = [&] {
    const int c = client_fd.load();
    int unread = 0;
    return c < 0 || (::ioctl(c, FIONREAD, &unread) == 0 && unread == 0);
  };
  for (;;) {
    std::vector<proto::rpc::RpcRequest> batch;
    auto first = testing::read_request(fd);
    if (!first) return;
    batch.push_back(std::move(*first));
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2) <= 0) break;
      auto more = testing::read_request(fd);
      if (!more) return;
      batch.push_back(std::move(*more));
    }
    std::vector<std::uint8_t> stream;
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      const auto f = echo_frame(*it);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    for (std::size_t at = 0; at < stream.size();) {
      // A bound, not a wait: a piece nobody takes within it (no reader
      // left, which would be a fault the callers show) goes anyway.
      const auto give_up = std::chrono::steady_clock::now() + 1s;
      while (!taken() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      const std::size_t n = std::min(piece, stream.size() - at);
      if (::send(fd, stream.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
      at += n;
      piece = piece % kLongestPiece + 1;
    }
  }
}

// The padding of a body after `id` whose echo reply is `framed` bytes long
// on the wire (prefix included).
std::size_t pad_for_reply_of(const std::string& id, std::size_t framed) {
  for (std::size_t pad = 0; pad < framed; ++pad) {
    if (echo_frame(request(id, id + std::string(pad, '.'))).size() == framed) return pad;
  }
  ADD_FAILURE() << "no body gives a reply of " << framed << " bytes";
  return 0;
}

TEST_F(ClientBlockingRoad, ManyCallersOnOneConnectionEachGetTheirOwnReplyFromBurstsCutAnywhere) {
  std::atomic<int> client_fd{-1};
  ScriptedPeer peer([&client_fd](int fd, ScriptedPeer&) { burst_script(fd, client_fd); });
  const std::string ep = peer.endpoint();
  warm(ep);
  PinnedPool pinned(client, ep);
  new_baseline();
  client_fd.store(socket_of_connection());
  constexpr int kThreads = 20;
  constexpr int kRounds = 40;
  std::mutex m;
  std::vector<std::string> wrong;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(r);
        // Bodies of different lengths, so that the frames differ in size;
        // now and then one larger than the readers' buffer, or one whose
        // reply is a byte short of it, fills it exactly, or a byte over.
        std::size_t pad = static_cast<std::size_t>((t * 7 + r) % 23);
        if ((t + r) % 9 == 0) pad = net::InputBuffer::kBytes + static_cast<std::size_t>(t * 31 + r);
        if (t == 1 && r % 4 != 0) {
          pad = pad_for_reply_of(id, net::InputBuffer::kBytes - 2 + static_cast<std::size_t>(r % 4));
        }
        const std::string body = id + std::string(pad, '.');
        // Every fifth thread's calls are awaited ones, which the loop's
        // reader reads for whenever no caller holds the role.
        const CallResult got = t % 5 == 4 ? awaited_call(ep, request(id, body), 60s) : call(ep, request(id, body), 60s);
        if (!got.ok() || got.value().reply.id != id || body_text(got) != body) {
          std::lock_guard<std::mutex> lock(m);
          wrong.push_back(id + ": " + (got.ok() ? got.value().reply.id + " " + body_text(got) : describe(got)));
          return;  // a thread's first wrong outcome is enough (and a hang is not waited out forty times)
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " calls went wrong; first: " << wrong.front();
  EXPECT_EQ(opened(), 0u);
  client.clear_pools();
}

// ---- a stream of other calls' replies while a caller reads ------------------------

// The stream's calls: requests with ids of kStreamIdBytes, answered with
// replies that also carry a field the client does not know, an array of
// kStreamPad small integers: the client skips it element by element, the
// peer sends it as one copy, so a peer with calls to answer stays ahead of
// whoever reads, and the socket never runs dry under it.
constexpr std::size_t kStreamIdBytes = 12;
constexpr std::uint32_t kStreamPad = 64 * 1024;
const std::string kStreamBody = "streamed";

std::string stream_id(int caller, int n) {
  char id[kStreamIdBytes + 1];
  std::snprintf(id, sizeof id, "s%03u-%07u", static_cast<unsigned>(caller) % 1000u,
                static_cast<unsigned>(n) % 10000000u);
  return id;
}

// One stream reply for the id `placeholder`, as a frame.
std::vector<std::uint8_t> padded_reply(const std::string& placeholder) {
  proto::rpc::RpcReply r;
  r.id = placeholder;
  r.body.bytes.assign(kStreamBody.begin(), kStreamBody.end());
  std::vector<std::uint8_t> body = testing::reply_bytes(r);
  EXPECT_EQ(body[0] & 0xf0, 0x80) << "a reply is a small map";
  body[0] += 1;  // one more entry: "pad", an array32 of zeros
  for (int b : {0xa3, int{'p'}, int{'a'}, int{'d'}, 0xdd}) body.push_back(static_cast<std::uint8_t>(b));
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(kStreamPad >> shift));
  body.resize(body.size() + kStreamPad, 0);
  return testing::frame_of(std::move(body));
}

// Holds the call "held" unanswered and answers every stream call with one
// padded reply whose id it patches, from a thread of its own, so that it
// reads on while a write waits for room. Other calls are echoed.
void stream_script(int fd, ScriptedPeer& p) {
  const std::string placeholder(kStreamIdBytes, '#');
  std::vector<std::uint8_t> reply = padded_reply(placeholder);
  const auto id_at = std::search(reply.begin(), reply.end(), placeholder.begin(), placeholder.end()) - reply.begin();
  std::mutex m;
  std::condition_variable cv;
  std::deque<proto::rpc::RpcRequest> todo;
  bool ended = false;
  std::thread writer([&] {
    for (;;) {
      proto::rpc::RpcRequest req;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return ended || !todo.empty(); });
        if (todo.empty()) return;
        req = std::move(todo.front());
        todo.pop_front();
      }
      bool sent;
      if (req.id.size() == kStreamIdBytes && req.id[0] == 's') {
        std::copy(req.id.begin(), req.id.end(), reply.begin() + id_at);
        sent = testing::write_all(fd, reply);
      } else {
        sent = testing::write_all(fd, echo_frame(req));
      }
      if (!sent) return;
    }
  });
  while (auto req = testing::read_request(fd)) {
    if (req->id == "held") {
      p.record(fd, std::move(*req));
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(m);
      todo.push_back(std::move(*req));
    }
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(m);
    ended = true;
  }
  cv.notify_one();
  writer.join();
}

// The calls of the stream: each caller calls again as soon as it has its
// reply, until it is stopped or the bound passes.
struct Stream {
  std::chrono::steady_clock::time_point bound;
  std::atomic<bool> stop{false};
  std::atomic<bool> held_ended{false};
  std::atomic<int> answered_while_held{0};
  std::atomic<int> running{0};
  std::mutex m;
  std::vector<std::string> wrong;

  bool more() const { return !stop.load() && std::chrono::steady_clock::now() < bound; }
  // Whether `got` is the reply to `id`; false (recorded) otherwise.
  bool answered(const std::string& id, const CallResult& got) {
    if (!got.ok() || got.value().reply.id != id || body_text(got) != kStreamBody) {
      std::lock_guard<std::mutex> lock(m);
      wrong.push_back(id + ": " + (got.ok() ? got.value().reply.id : describe(got)));
      return false;
    }
    if (!held_ended.load()) answered_while_held.fetch_add(1);
    return true;
  }
};

asio::awaitable<void> stream_caller(Client client, std::string ep, int caller, std::shared_ptr<Stream> s) {
  for (int n = 0; s->more(); ++n) {
    std::string id = stream_id(caller, n);
    auto call = client.request_delivery_cancellable_async(request(id), ep, 30s, {}, CallCancellation::create());
    const CallResult got = co_await std::move(call);
    if (!s->answered(id, got)) break;
  }
  s->running.fetch_sub(1);
}

TEST_F(ClientBlockingRoad, ACallerReadingAStreamOfOtherCallsRepliesEndsAtItsDeadline) {
  ScriptedPeer peer(stream_script);
  const std::string ep = peer.endpoint();
  warm(ep);
  PinnedPool pinned(client, ep);
  new_baseline();
  auto stream = std::make_shared<Stream>();

  // The call whose reply never comes takes the read role first.
  std::optional<CallResult> held;
  std::thread th([&] {
    held.emplace(call(ep, request("held"), 2s));
    stream->held_ended.store(true);
  });
  struct JoinAtExit {
    std::thread& t;
    ~JoinAtExit() {
      if (t.joinable()) t.join();  // the call ends at its deadline
    }
  } join_held{th};
  peer.wait_seen(1);
  std::shared_ptr<ClientConnection> conn;
  for (auto& c : client.inner()->pool(ep)->open_connections()) {
    if (c->calls_carried() < kConnectionInFlight) conn = c;
  }
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(eventually([&] { return conn->snapshot().caller_reads || stream->held_ended.load(); }));
  // Room in the client's socket for every stream reply in flight, so that
  // the peer never waits for the window to open: the socket then runs dry
  // only when no call is left to answer.
  const int room = 4 << 20;
  ::setsockopt(socket_of_connection(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

  // Then a stream of other calls on the same connection, for at most a
  // bound far beyond the held call's deadline: while the held call holds
  // the read role their replies are its to route, and the socket never
  // runs dry under it. Some are blocking calls, which wait at the read
  // gate: once the held call leaves, the first of them in line reads on
  // from where it left off, mid-stream, and later the loop's reader.
  constexpr int kAwaitedStreamCalls = 24;
  constexpr int kBlockingStreamCalls = 8;
  stream->bound = std::chrono::steady_clock::now() + 20s;
  stream->running.store(kAwaitedStreamCalls + kBlockingStreamCalls);
  for (int caller = 0; caller < kAwaitedStreamCalls; ++caller) {
    runtime.spawn(stream_caller(client, ep, caller, stream));
  }
  std::vector<std::thread> blocking;
  for (int caller = kAwaitedStreamCalls; caller < kAwaitedStreamCalls + kBlockingStreamCalls; ++caller) {
    blocking.emplace_back([&, caller] {
      for (int n = 0; stream->more(); ++n) {
        const std::string id = stream_id(caller, n);
        if (!stream->answered(id, call(ep, request(id), 30s))) break;
      }
      stream->running.fetch_sub(1);
    });
  }
  th.join();
  const bool within_stream = std::chrono::steady_clock::now() < stream->bound;
  stream->stop.store(true);
  for (auto& b : blocking) b.join();
  ASSERT_TRUE(eventually([&] { return stream->running.load() == 0; }));

  ASSERT_TRUE(held.has_value());
  ASSERT_FALSE(held->ok());
  EXPECT_EQ(held->error().kind(), CallError::Kind::OutcomeUnknown);
  EXPECT_EQ(held->error().text(), ep + " did not answer before the call timeout");
  EXPECT_TRUE(within_stream) << "the held call ended only with the stream";
  EXPECT_GT(stream->answered_while_held.load(), 0) << "no stream ran while the call was held";
  // The role passed on mid-stream with no frame torn: every stream call
  // had its own reply, and the connection goes on.
  EXPECT_TRUE(stream->wrong.empty()) << stream->wrong.size() << " calls went wrong; first: " << stream->wrong.front();
  const auto after = call(ep, request("after"));
  ASSERT_TRUE(after.ok()) << describe(after);
  EXPECT_EQ(body_text(after), "payload");
  EXPECT_EQ(opened(), 0u);
  client.clear_pools();
}

// ---- a caller interrupted with part of a frame read ---------------------------------

TEST_F(ClientBlockingRoad, ACallerInterruptedMidFrameLeavesTheStreamWholeForTheNextReader) {
  // Which reply the peer cuts in half while the interruptible caller
  // reads: its own, or the awaited call's; replies that fit the readers'
  // buffer, or larger ones.
  for (const bool cut_own : {true, false}) {
    for (const std::size_t pad : {std::size_t{0}, 3 * net::InputBuffer::kBytes}) {
      SCOPED_TRACE(std::string(cut_own ? "own reply cut" : "other call's reply cut") + ", padding " +
                   std::to_string(pad));
      const std::string first_body = "first" + std::string(pad, '1');
      const std::string second_body = "second" + std::string(pad, '2');
      std::atomic<bool> cut_sent{false};
      ScriptedPeer peer([&cut_sent, cut_own](int fd, ScriptedPeer& p) {
        auto warm = testing::read_request(fd);
        if (!warm || !testing::write_all(fd, echo_frame(*warm))) return;
        auto a = testing::read_request(fd);
        if (!a) return;
        p.record(fd, *a);
        auto b = testing::read_request(fd);
        if (!b) return;
        p.record(fd, *b);
        std::vector<std::uint8_t> stream = echo_frame(cut_own ? *a : *b);
        const std::size_t cut = stream.size() / 2;
        const auto then = echo_frame(cut_own ? *b : *a);
        stream.insert(stream.end(), then.begin(), then.end());
        write_cut_then_echo(fd, p, stream, cut, [&] { cut_sent.store(true); });
      });
      const std::string ep = peer.endpoint();
      warm(ep);
      PinnedPool pinned(client, ep);
      new_baseline();
      const int fd = socket_of_connection();

      // The interrupt comes once the cut bytes have left the socket (the
      // caller that holds the read role between interrupt checks took them).
      const CallInterrupt interrupted = [&] {
        int unread = -1;
        return cut_sent.load() && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
      };
      std::optional<CallResult> a;
      std::thread ta([&] { a.emplace(call(ep, request("a", first_body), 60s, interrupted)); });
      peer.wait_seen(1);
      // The other call is an awaited one: the loop's reader reads for it only
      // when no caller holds the role.
      std::optional<CallResult> b;
      std::thread tb([&] { b.emplace(awaited_call(ep, request("b", second_body), 60s)); });
      ta.join();
      ASSERT_TRUE(a.has_value());
      ASSERT_FALSE(a->ok());
      // The peer read the request: given up, the call is outcome unknown,
      // never one a caller may safely send again.
      EXPECT_EQ(a->error().kind(), CallError::Kind::OutcomeUnknown);
      EXPECT_EQ(a->error().text(), kEndedWithoutOutcomeText);

      peer.release();
      tb.join();
      ASSERT_TRUE(b.has_value());
      ASSERT_TRUE(b->ok()) << describe(*b);
      EXPECT_EQ(b->value().reply.id, "b");
      EXPECT_EQ(body_text(*b), second_body);
      const auto c = call(ep, request("c", "third"));
      ASSERT_TRUE(c.ok()) << describe(c);
      EXPECT_EQ(body_text(c), "third");
      EXPECT_EQ(opened(), 0u);
      client.clear_pools();
    }
  }
}

// ---- what an interrupted call is told ------------------------------------------------

// A blocking call given up by its interrupt is told "not delivered" only
// while the peer cannot have its request: still connecting, or queued
// behind another call's frame. Once the peer may have it, the call is
// outcome unknown, so that no caller sends again a request the peer may
// have run. A frame of a call told not delivered never reaches the peer.
TEST_F(ClientBlockingRoad, AnInterruptedCallIsNotDeliveredOnlyWhileThePeerCannotHaveItsRequest) {
  enum class Where { connecting, queued_behind_a_stalled_frame, read_by_the_peer };
  for (const Where where : {Where::connecting, Where::queued_behind_a_stalled_frame, Where::read_by_the_peer}) {
    SCOPED_TRACE(where == Where::connecting                      ? "connecting"
                 : where == Where::queued_behind_a_stalled_frame ? "queued behind a stalled frame"
                                                                 : "read by the peer");
    std::mutex m;
    std::condition_variable cv;
    bool lookup_held = false;
    bool lookup_open = false;
    bool lookup_done = false;
    std::vector<std::string> arrived;
    // However the case ends, a held lookup goes on and the hook goes.
    struct Restore {
      std::mutex& m;
      std::condition_variable& cv;
      bool& open;
      ~Restore() {
        {
          std::lock_guard<std::mutex> lock(m);
          open = true;
        }
        cv.notify_all();
        set_host_lookup_for_testing({});
      }
    } restore{m, cv, lookup_open};
    ScriptedPeer peer(
        [&](int fd, ScriptedPeer& p) {
          // Answers the warm-up call, then, while held, reads nothing
          // (stalling a large frame) or only the next request.
          if (where == Where::queued_behind_a_stalled_frame) {
            auto w = testing::read_request(fd);
            if (!w || !testing::write_all(fd, echo_frame(*w))) return;
          } else if (auto first = testing::read_request(fd)) {
            std::lock_guard<std::mutex> lock(m);
            arrived.push_back(first->id);
          }
          p.wait_released();
          while (auto req = testing::read_request(fd)) {
            {
              std::lock_guard<std::mutex> lock(m);
              arrived.push_back(req->id);
            }
            if (!testing::write_all(fd, echo_frame(*req))) return;
          }
        },
        4096);
    std::string ep = peer.endpoint();
    std::optional<PinnedPool> pinned;
    std::optional<CallResult> big;
    std::thread big_caller;
    CallInterrupt interrupted;
    if (where == Where::connecting) {
      const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(ep.substr(ep.rfind(':') + 1)));
      set_host_lookup_for_testing(
          [&, port](const std::string&, std::uint16_t, std::vector<asio::ip::tcp::endpoint>& out) {
            std::unique_lock<std::mutex> lock(m);
            lookup_held = true;
            cv.wait(lock, [&] { return lookup_open; });
            out.emplace_back(asio::ip::address_v4::loopback(), port);
            lookup_done = true;
            return std::error_code();
          });
      ep = "held-lookup.test:" + std::to_string(port);
      interrupted = [&] {
        std::lock_guard<std::mutex> lock(m);
        return lookup_held;
      };
    } else if (where == Where::queued_behind_a_stalled_frame) {
      warm(ep);
      pinned.emplace(client, ep);  // "q" waits behind "big", on its connection
      big_caller = call_on_thread(ep, request("big", std::string(8u << 20, 'B')), 30s, big);
      std::shared_ptr<ClientConnection> conn;
      ASSERT_TRUE(eventually([&] {
        for (auto& c : client.inner()->pool(ep)->open_connections()) {
          if (c->write_state("big") == WriteState::writing) conn = c;
        }
        return conn != nullptr;
      }));
      interrupted = [conn] { return conn->write_state("q") == WriteState::queued; };
    } else {
      interrupted = [&] {
        std::lock_guard<std::mutex> lock(m);
        return !arrived.empty();
      };
    }
    const CallResult r = call(ep, request("q"), 30s, interrupted);
    ASSERT_FALSE(r.ok());
    if (where == Where::read_by_the_peer) {
      EXPECT_EQ(r.error().kind(), CallError::Kind::OutcomeUnknown) << describe(r);
      EXPECT_EQ(r.error().text(), kEndedWithoutOutcomeText);
    } else {
      EXPECT_EQ(r.error().kind(), CallError::Kind::NotDelivered) << describe(r);
      EXPECT_EQ(r.error().text(), kCancelledText);
    }
    peer.release();
    if (where == Where::connecting) {
      // The lookup goes on and leaves before its hook is taken away.
      {
        std::lock_guard<std::mutex> lock(m);
        lookup_open = true;
      }
      cv.notify_all();
      EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return lookup_done;
      }));
    }
    if (big_caller.joinable()) {
      big_caller.join();
      ASSERT_TRUE(big.has_value());
      EXPECT_TRUE(big->ok()) << describe(*big);
      const auto after = call(ep, request("after"));
      EXPECT_TRUE(after.ok()) << describe(after);
      std::lock_guard<std::mutex> lock(m);
      EXPECT_EQ(arrived, (std::vector<std::string>{"big", "after"}))
          << "the peer read a request its caller was told was not delivered";
    }
    client.clear_pools();
  }
}

// The runtime ends (its loops and their tasks destroyed, as a program's
// exit does) while a thread outside it reads its own reply on a warm
// connection. The socket stays open while that caller may use it: had it
// been closed under the caller, its number would go to the next descriptor
// opened (here socket pairs made at once, one of them holding a forged
// reply), and the caller, woken by the peer, would read from that instead.
// The caller gets its own reply, and the socket closes once the client
// lets the connection go.
TEST(ClientRuntimeEnd, ACallerReadingItsOwnReplyKeepsItsSocketWhenTheRuntimeEnds) {
  std::atomic<bool> peer_saw_end{false};
  ScriptedPeer peer([&](int fd, ScriptedPeer& p) {
    auto first = testing::read_request(fd);
    if (!first || !testing::write_all(fd, echo_frame(*first))) return;
    auto second = testing::read_request(fd);
    if (!second) return;
    p.record(fd, *second);
    p.wait_released();
    if (!testing::write_all(fd, echo_frame(*second))) return;
    peer_saw_end = !testing::read_request(fd);
  });
  const std::string ep = peer.endpoint();
  auto runtime = std::make_unique<core::Runtime>("client-end", 2);
  std::optional<Client> client(runtime->block_on(make_client()).value());
  ASSERT_TRUE(client->request_delivery(request("warm"), ep, 30s, {}).ok());
  auto conns = client->inner()->pool(ep)->open_connections();
  ASSERT_EQ(conns.size(), 1u);
  std::shared_ptr<ClientConnection> conn = conns.front();
  const int fd = conn->socket_fd();
  ASSERT_GE(fd, 0);

  std::optional<CallResult> late;
  std::thread caller([&] { late.emplace(client->request_delivery(request("late", "real"), ep, 30s, {})); });
  peer.wait_seen(1);
  ASSERT_TRUE(eventually([&] { return conn->snapshot().caller_reads; }));
  runtime.reset();

  // Descriptors opened now take the lowest free numbers: the socket's, had
  // it been closed. Each pair's other end holds a reply to "late".
  proto::rpc::RpcRequest forged_for = request("late", "forged");
  std::vector<std::array<int, 2>> pairs;
  for (int k = 0; k < 32; ++k) {
    std::array<int, 2> sv{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv.data()), 0);
    ASSERT_TRUE(testing::write_all(sv[1], echo_frame(forged_for)));
    pairs.push_back(sv);
  }
  const bool reused =
      std::any_of(pairs.begin(), pairs.end(), [&](const auto& sv) { return sv[0] == fd || sv[1] == fd; });
  EXPECT_FALSE(reused) << "the socket was closed while its caller was reading";
  peer.release();
  caller.join();
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->ok()) << describe(*late);
  EXPECT_EQ(body_text(*late), "real");
  // Nor was the peer told that the stream ended while the connection was
  // still the client's (a server told so ends the connection, and the
  // reply with it).
  const int peer_fd = peer.wait_seen(1).front().fd;
  std::uint8_t probe = 0;
  EXPECT_EQ(::recv(peer_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT), -1) << "the peer saw the end of the stream";
  for (const auto& sv : pairs) {
    ::close(sv[0]);
    ::close(sv[1]);
  }
  conns.clear();
  conn.reset();
  client.reset();
  EXPECT_TRUE(eventually([&] { return peer_saw_end.load(); }));
}

}  // namespace
}  // namespace corvane::transport::client
