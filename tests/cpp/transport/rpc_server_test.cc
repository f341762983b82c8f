// The RPC server over real loopback sockets, driven by a raw-frame client.
#include "transport/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proto/rpc.h"
#include "proto/wire.h"
#include "transport/server/connection_state.h"
#include "transport/server/reply.h"
#include "transport/server/request.h"
#include "resident_memory.h"
#include "support/test_service.h"

namespace corvane::transport::server {
namespace {

using proto::Bytes;
using proto::rpc::RpcOperation;
using proto::rpc::RpcReply;
using proto::rpc::RpcRequest;
using proto::rpc::RpcStatus;

// A blocking client socket with a long receive time-out as a safety net
// (tests wait for replies or the close, never for a fixed time).
class RawClient {
 public:
  // `rcvbuf` > 0 shrinks the receive buffer before connecting.
  explicit RawClient(const std::string& address, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const auto colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the server closed before all of it went.
  bool send_raw(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;  // the server may have closed already
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_frame(const Bytes& doc) { return send_raw(proto::wire::framed(doc)); }
  bool send(const RpcRequest& r) {
    return send_frame(proto::wire::encode_message(r, proto::rpc::kMaxFrameBytes).value());
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // The next reply document, or nullopt at end of stream.
  std::optional<Bytes> read_document() {
    std::uint8_t prefix[4];
    if (!read_exact(prefix, 4)) return std::nullopt;
    const std::uint32_t n = proto::wire::prefix_length(prefix);
    Bytes doc(n);
    if (!read_exact(doc.data(), n)) return std::nullopt;
    return doc;
  }
  RpcReply read_reply() {
    auto doc = read_document();
    EXPECT_TRUE(doc.has_value()) << "the connection ended before a reply";
    if (!doc) return {};
    return proto::wire::decode_message<RpcReply>(*doc).value();
  }
  // True when the server closed the connection (no further reply).
  bool ends() { return !read_document().has_value(); }
  // Reads whatever has come (waiting for some), unparsed; false at the end.
  bool read_some() {
    std::uint8_t buf[65536];
    return ::recv(fd_, buf, sizeof buf, 0) > 0;
  }
  // True when bytes (or the end) wait to be read now.
  bool readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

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
};

RpcRequest request(std::string id, std::string method, std::string body = "hi", std::string to = "node-a") {
  RpcRequest r;
  r.id = std::move(id);
  r.from = "tester";
  r.to = std::move(to);
  r.method = std::move(method);
  r.body.bytes.assign(body.begin(), body.end());
  return r;
}

RpcRequest ack(std::string id) {
  RpcRequest r;
  r.id = std::move(id);
  r.op = RpcOperation::blob_ack;  // an acknowledgement carries only the id
  return r;
}

ServerConfig config() { return default_server_config("127.0.0.1:0", "node-a"); }

// Polls a condition the server reaches on its own threads (stats, a
// counter), with a generous bound that only a broken server hits.
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

struct Fixture {
  explicit Fixture(ServerConfig c = config(), ServerTimeouts t = {}) {
    auto started = RpcServer::start(std::move(c), service, runtime, nullptr, t);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().display());
    server = std::move(started).value();
  }
  ~Fixture() {
    service->release_sleepers();
    if (server) server->close();
  }
  core::Runtime runtime{"corvane-rpc", 4};
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  std::unique_ptr<RpcServer> server;
};

Bytes expected(RpcReply r) { return encode_reply(r).value(); }

// Has the service answer "blobs" with one BlobRef of 1000 bytes, and takes
// such a reply (id "b1") on `c`: the connection then holds its lease.
void take_leased_reply(Fixture& f, RawClient& c) {
  Bytes payload(1000, 1);
  f.service->set_reply_blobs({blob::BlobRef::from_bytes_with_limit(payload, 1000).value()});
  c.send(request("b1", "blobs"));
  EXPECT_TRUE(c.read_reply().blobs);
  EXPECT_EQ(f.server->stats().unacked_blob_refs, 1u);
}

TEST(RpcServer, StartChecksInOrderAndBindFailure) {
  core::Runtime rt{"corvane-rpc", 1};
  auto svc = std::make_shared<TestService>();
  auto c = config();
  c.max_concurrency = 0;
  c.connection_max_refs = 1;  // also wrong, but the first check decides
  auto r = RpcServer::start(c, svc, rt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "not delivered: max_concurrency must be positive");
  c.max_concurrency.reset();
  r = RpcServer::start(c, svc, rt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "BlobRef reply budgets must be positive and nested reply <= connection <= server");

  auto ok = RpcServer::start(config(), svc, rt);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->address().rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE((*ok)->address(), "127.0.0.1:0");
  auto taken = config();
  taken.listen_address = (*ok)->address();
  r = RpcServer::start(taken, svc, rt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Address already in use (os error 98)");
  (*ok)->close();
  (*ok)->close();  // a second close only finds the drain done
}

TEST(RpcServer, SuccessFailureAndBatchRepliesByteForByte) {
  Fixture f;
  RawClient c(f.server->address());
  c.send(request("1", "echo", "payload"));
  Bytes body{'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  EXPECT_EQ(c.read_document(), expected(reply_for("1", RpcStatus::success, std::nullopt, std::nullopt, std::nullopt, body)));

  c.send(request("2", "fail", "bad value"));
  proto::rpc::RpcError e{"ValueError", "bad value", "Traceback: test"};
  EXPECT_EQ(c.read_document(), expected(reply_for("2", RpcStatus::remote_error, e, std::nullopt, std::nullopt, {})));

  RpcRequest batch = request("3", "", "bb");
  batch.op = RpcOperation::batch;
  batch.method.reset();
  batch.batch = 5;
  c.send(batch);
  EXPECT_EQ(c.read_document(), expected(reply_for("3", RpcStatus::success, std::nullopt, 5, 5, Bytes{'b', 'b'})));

  // Counted once each request task ends; the frame budget is back once
  // the connection task has moved on.
  EXPECT_TRUE(eventually([&] {
    auto s = f.server->stats();
    return s.calls == 3 && s.failed == 1 && s.in_flight == 0 && s.frames_in_flight == 0 && s.small_frame_bytes == 0;
  }));
  EXPECT_EQ(f.server->stats().connections, 1u);
}

TEST(RpcServer, RefusalsKeepTheConnection) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  auto c = config();
  c.held = held;
  c.max_concurrency = 1;
  Fixture f(c);
  RawClient client(f.server->address());

  client.send(request("t", "echo", "x", "node-b"));
  EXPECT_EQ(client.read_document(),
            expected(RpcReply::error_reply("t", RpcStatus::fenced, "Fenced", "node-a is served here, not node-b")));
  client.send(request("m", "nope"));
  EXPECT_EQ(client.read_document(),
            expected(RpcReply::error_reply("m", RpcStatus::method_not_found, "AttributeError", "method is not advertised")));
  held->store(false);
  client.send(request("h", "echo"));
  EXPECT_EQ(client.read_document(),
            expected(RpcReply::error_reply("h", RpcStatus::fenced, "Fenced", "the member is held by a later tenure")));
  held->store(true);

  client.send(request("s", "sleep", "zz"));  // holds the one permit
  ASSERT_TRUE(f.service->wait_sleepers(1, std::chrono::seconds(60)));
  client.send(request("busy", "echo"));
  EXPECT_EQ(client.read_document(),
            expected(RpcReply::error_reply("busy", RpcStatus::concurrency_refused, "Busy", "at the concurrency limit")));
  EXPECT_EQ(f.server->stats().refused, 1u);
  f.service->release_sleepers();
  EXPECT_EQ(client.read_reply().id, "s");
  // The permit is back before the reply is written, and every refused id
  // is free again.
  for (const char* id : {"busy", "t", "m", "h"}) {
    client.send(request(id, "echo", "again"));
    auto r = client.read_reply();
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.status, RpcStatus::success);
  }
}

struct FaultCase {
  const char* what;
  Bytes input;                   // raw bytes the client sends
  std::optional<RpcReply> reply;  // the one reply before the close, if any
  bool shutdown_after = false;
};

Bytes frame_of(const RpcRequest& r) {
  return proto::wire::framed(proto::wire::encode_message(r, proto::rpc::kMaxFrameBytes).value());
}

TEST(RpcServer, FaultsCloseTheConnectionWithOneReply) {
  Fixture f;
  auto doc = proto::wire::encode_message(request("q", "echo"), proto::rpc::kMaxFrameBytes).value();
  Bytes trailing = doc;
  trailing.push_back(0xc0);
  RpcRequest v2 = request("v", "echo");
  v2.v = 2;
  RpcRequest no_method = request("nm", "echo");
  no_method.method.reset();
  std::vector<FaultCase> cases = {
      {"zero length", {0, 0, 0, 0}, RpcReply::protocol_error("", "a zero-length frame is not a MessagePack envelope")},
      {"over the limit", {0x02, 0, 0, 1},
       RpcReply::protocol_error("", "frame declares 33554433 bytes, over the 33554432-byte limit")},
      {"stream ends in the prefix", {0, 0}, RpcReply::protocol_error("", "length prefix ended after 2 of 4 bytes"), true},
      {"clean end between frames", {}, std::nullopt, true},
      {"array form", proto::wire::framed(Bytes{0x92, 0x01, 0xa1, 'x'}), std::nullopt},
      {"trailing bytes", proto::wire::framed(trailing), std::nullopt},
      {"not MessagePack", proto::wire::framed(Bytes{0xc1}), std::nullopt},
      {"invalid version", frame_of(v2), std::nullopt},
      {"call without method", frame_of(no_method), std::nullopt},
  };
  for (auto& c : cases) {
    RawClient client(f.server->address());
    client.send_raw(c.input);
    if (c.shutdown_after) client.shutdown_write();
    if (c.reply) {
      EXPECT_EQ(client.read_document(), expected(*c.reply)) << c.what;
    } else if (!c.shutdown_after) {
      auto r = client.read_reply();  // texts from the decoder: checked for kind only
      EXPECT_EQ(r.status, RpcStatus::malformed_protocol) << c.what;
      EXPECT_EQ(r.error->type, "ProtocolError") << c.what;
      if (std::string(c.what) == "trailing bytes") {
        EXPECT_NE(r.error->message.find("trailing byte(s) after the envelope"), std::string::npos);
        EXPECT_EQ(r.id, "");
      }
      if (std::string(c.what) == "invalid version") {
        EXPECT_EQ(r.id, "v");
      }
    }
    EXPECT_TRUE(client.ends()) << c.what;
  }
  EXPECT_TRUE(eventually([&] { return f.server->stats().connections == 0; }));
  EXPECT_EQ(f.server->stats().calls, 0u);
}

// The peer sends, in one go, a request with a reply larger than its small
// receive window, a frame that ends the connection, and bytes after it
// that the server never reads; it reads nothing until the server has let
// the connection go. Closing over unread bytes resets the stream, which
// discards what still waits in the server's send queue: the reply's tail
// and the reply that says why the connection ends. Both must arrive, then
// a clean end.
TEST(RpcServer, RepliesReachAPeerWhoseLastBytesWereNeverRead) {
  Fixture f;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawClient c(f.server->address(), 2048);
    Bytes all = frame_of(request("big", "echo", std::string(8192, 'B')));
    const Bytes bad = proto::wire::framed(Bytes{0xc1});
    all.insert(all.end(), bad.begin(), bad.end());
    all.insert(all.end(), 4096, 'x');
    ASSERT_TRUE(c.send_raw(all));
    ASSERT_TRUE(eventually([&] { return f.server->stats().connections == 0; }));
    const RpcReply big = c.read_reply();
    EXPECT_EQ(big.id, "big");
    EXPECT_EQ(big.body.bytes.size(), std::size_t{8192});
    const RpcReply fault = c.read_reply();
    EXPECT_EQ(fault.status, RpcStatus::malformed_protocol);
    EXPECT_TRUE(c.ends());
  }
}

TEST(RpcServer, DuplicateIdAndLiveLeaseCloseTheConnection) {
  // A second request under the id of one still running is a duplicate
  // whatever else is wrong with it: a refusal under that id would be taken
  // for the running request's answer, which would then come too.
  struct Case {
    const char* what;
    RpcRequest second;
    bool fenced;  // a later tenure holds the member when it arrives
  };
  const Case cases[] = {
      {"a good request", request("dup", "echo"), false},
      {"another target", request("dup", "echo", "hi", "node-b"), false},
      {"a method not advertised", request("dup", "nope"), false},
      {"a later tenure holds the member", request("dup", "echo"), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto held = std::make_shared<std::atomic<bool>>(true);
    auto cfg = config();
    cfg.held = held;
    Fixture f(cfg);
    {
      RawClient c(f.server->address());
      c.send(request("dup", "sleep"));
      ASSERT_TRUE(f.service->wait_sleepers(1, std::chrono::seconds(60)));
      if (k.fenced) held->store(false);
      c.send(k.second);
      EXPECT_EQ(c.read_document(), expected(RpcReply::protocol_error("dup", "request id is already in flight")));
      EXPECT_TRUE(c.ends());  // the sleeping request's reply is never delivered
    }
    // The close cancelled the sleeper: it ended, counted as a call.
    EXPECT_TRUE(eventually([&] { return f.server->stats().in_flight == 0 && f.server->stats().calls == 1; }));
  }

  Fixture f;
  Bytes payload(100, 9);
  f.service->set_reply_blobs({blob::BlobRef::from_bytes_with_limit(payload, 100).value()});
  RawClient c(f.server->address());
  c.send(request("b", "blobs"));
  auto r = c.read_reply();
  EXPECT_TRUE(r.blobs);
  c.send(request("b", "echo"));
  EXPECT_EQ(c.read_document(),
            expected(RpcReply::protocol_error("b", "request id still owns an unacknowledged BlobRef response")));
  EXPECT_TRUE(c.ends());
  EXPECT_TRUE(eventually([&] { return f.server->stats().unacked_blob_refs == 0; }));
}

TEST(RpcServer, PipelinedRequestsAnsweredOutOfOrder) {
  Fixture f;
  RawClient c(f.server->address());
  c.send(request("slow", "sleep", "s"));
  ASSERT_TRUE(f.service->wait_sleepers(1, std::chrono::seconds(60)));
  for (int k = 0; k < 10; ++k) c.send(request("fast" + std::to_string(k), "echo"));
  for (int k = 0; k < 10; ++k) EXPECT_EQ(c.read_reply().id, "fast" + std::to_string(k));
  f.service->release_sleepers();
  auto r = c.read_reply();
  EXPECT_EQ(r.id, "slow");
  EXPECT_EQ(r.body.bytes, Bytes{'s'});
  EXPECT_EQ(f.server->stats().peak_in_flight >= 2, true);
}

TEST(RpcServer, LeaseHeldUntilBlobAckAndUntilItsDeadline) {
  ServerTimeouts t;
  t.lease = std::chrono::milliseconds(300);
  t.idle_read = std::chrono::milliseconds(100);  // a lease, not the idle limit, bounds the read
  Fixture f(config(), t);
  Bytes payload(1000, 1);
  auto one = blob::BlobRef::from_bytes_with_limit(payload, 1000).value();
  f.service->set_reply_blobs({one, one, blob::BlobRef{}});
  {
    RawClient c(f.server->address());
    c.send(request("b1", "blobs"));
    auto r = c.read_reply();
    EXPECT_TRUE(r.blobs);
    auto s = f.server->stats();
    EXPECT_EQ(s.unacked_blob_refs, 2u);  // the blob once, and the closed one
    EXPECT_EQ(s.unacked_blob_bytes, 1000u + 32 + 32);
    c.send(ack("unknown"));  // no reply, changes nothing
    c.send(ack("b1"));
    EXPECT_TRUE(eventually([&] { return f.server->stats().unacked_blob_refs == 0; }));
    // With no lease, the idle limit closes the connection without a reply.
    EXPECT_TRUE(c.ends());
  }
  f.service->set_reply_blobs({one});
  RawClient c(f.server->address());
  const auto sent = std::chrono::steady_clock::now();
  c.send(request("b2", "blobs"));
  EXPECT_TRUE(c.read_reply().blobs);
  EXPECT_TRUE(c.ends());  // the unacknowledged lease's deadline ends it
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
  EXPECT_TRUE(eventually([&] { return f.server->stats().unacked_blob_refs == 0; }));
}

// A reply BlobRef lease past its deadline, with requests waiting: what
// had arrived by then is still taken in (an acknowledgement among it keeps
// the connection), but a peer that keeps calling without acknowledging
// loses the connection and the lease. (Reading on while bytes were there
// let such a peer hold its blobs for as long as it kept calling.)
TEST(RpcServer, ALeasePastItsDeadlineTakesWhatArrivedInTimeAndNoMore) {
  for (const bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged ? "acknowledged in time" : "keeps calling");
    ServerTimeouts t;
    t.lease = std::chrono::milliseconds(300);
    Fixture f(config(), t);
    RawClient c(f.server->address());
    take_leased_reply(f, c);
    const auto lease_end = std::chrono::steady_clock::now() + t.lease;  // the lease began before the reply came

    // Every loop of the server held while more than one read of the
    // server's takes in (its buffer is 4 KiB) waits in the socket, and
    // the lease's deadline passes.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::promise<void>> held(f.runtime.loop_count());
    for (std::size_t k = 0; k < held.size(); ++k) {
      f.runtime.loop(k).post_batched([&held, k, released] {
        held[k].set_value();
        released.wait();
      });
    }
    for (auto& h : held) h.get_future().wait();
    constexpr int kInTime = 128;
    for (int n = 0; n < kInTime; ++n) EXPECT_TRUE(c.send(request("t" + std::to_string(n), "echo")));
    if (acknowledged) {
      EXPECT_TRUE(c.send(ack("b1")));
    }
    while (std::chrono::steady_clock::now() < lease_end) std::this_thread::sleep_for(t.lease / 10);

    if (acknowledged) {
      release.set_value();
      for (int n = 0; n < kInTime; ++n) EXPECT_EQ(c.read_reply().id, "t" + std::to_string(n));
      EXPECT_TRUE(eventually([&] { return f.server->stats().unacked_blob_refs == 0; }));
      ASSERT_TRUE(c.send(request("after", "echo")));  // the connection goes on
      EXPECT_EQ(c.read_reply().id, "after");
      continue;
    }
    // A thread keeps requests coming, faster than the server takes them
    // in, while this one reads the replies as they come: whenever the
    // server looks, whole frames are waiting (one frame a send, so that no
    // send stops halfway through one). 4,096 ids, each answered long before
    // it comes round again.
    std::vector<Bytes> frames;
    for (int n = 0; n < 4096; ++n) {
      frames.push_back(proto::wire::framed(
          proto::wire::encode_message(request("k" + std::to_string(n), "echo"), proto::rpc::kMaxFrameBytes).value()));
    }
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      for (std::size_t n = 0; c.send_raw(frames[n % frames.size()]); ++n) {
      }
      sent = true;
    });
    release.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // only a hang reaches it
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) ended = !c.read_some();
    if (!ended) c.shutdown_write();  // the sender's next send then fails
    while (!sent.load() && c.read_some()) {
    }
    sender.join();
    EXPECT_TRUE(ended) << "the server read on past the lease's deadline";
    EXPECT_TRUE(eventually([&] { return f.server->stats().unacked_blob_refs == 0; }));
  }
}

// Frames declared large and never sent hold no budget: they cost neither
// memory nor a good caller's admission, and end at the read deadline.
TEST(RpcServer, DeclaredButUnsentBodiesHoldNoBudget) {
  ServerTimeouts t;
  t.idle_read = std::chrono::seconds(2);  // the declared frames never complete
  Fixture f(config(), t);
  const long before = static_cast<long>(resident::bytes() / 1024);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int k = 0; k < 64; ++k) {
    clients.push_back(std::make_unique<RawClient>(f.server->address()));
    clients.back()->send_raw({0x02, 0x00, 0x00, 0x00, 0x81});  // 32 MiB declared, one byte sent
  }
  ASSERT_TRUE(eventually([&] { return f.server->stats().bulk_frame_bytes == 64; }));  // a byte each
  const long after = static_cast<long>(resident::bytes() / 1024);
  EXPECT_LT(after - before, 16 * 1024) << "resident size grew by " << (after - before) << " KiB";
  RawClient good(f.server->address());
  for (int k = 0; k < 20; ++k) {
    good.send(request("g" + std::to_string(k), "echo", std::string((1 << 20) + 1, 'b')));  // a bulk frame
    EXPECT_EQ(good.read_reply().status, RpcStatus::success);
  }
  for (auto& c : clients) EXPECT_TRUE(c->ends());  // at the deadline, without a reply
  EXPECT_TRUE(eventually([&] { return f.server->stats().bulk_frame_bytes == 0; }));
}

// Slow senders cannot starve the others: connections that sent a 1 MiB
// prefix and nothing, or a 100-byte prefix and one byte, hold none of the
// small-frame budget's count or bytes for the length they declared.
TEST(RpcServer, SlowPrefixesDoNotStarveAGoodCaller) {
  Fixture f;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int k = 0; k < 8; ++k) {
    slow.push_back(std::make_unique<RawClient>(f.server->address()));
    slow.back()->send_raw({0x00, 0x10, 0x00, 0x00});
  }
  for (int k = 0; k < 128; ++k) {
    slow.push_back(std::make_unique<RawClient>(f.server->address()));
    slow.back()->send_raw({0x00, 0x00, 0x00, 0x64, 0x85});
  }
  ASSERT_TRUE(eventually([&] { return f.server->stats().small_frame_bytes == 128; }));  // a byte each
  RawClient good(f.server->address());
  for (int k = 0; k < 20; ++k) {
    good.send(request("g" + std::to_string(k), "echo"));
    auto r = good.read_reply();
    EXPECT_EQ(r.status, RpcStatus::success) << (r.error ? r.error->message : "");
  }
  EXPECT_TRUE(eventually([&] { return f.server->stats().frames_in_flight == 0; }));
}

// One connection pipelining far more requests than it may run: the first
// kConnectionRequests run and keep their frame's bytes until answered, the
// rest are refused one by one with "Busy" and their id, and a caller on
// another connection is served meanwhile.
TEST(RpcServer, APipeliningPeerIsBoundedPerConnection) {
  Fixture f;
  RawClient c(f.server->address());
  const std::string body(32 << 10, 'p');
  constexpr int kSent = 300;
  Bytes all;
  std::size_t frame_bytes = 0;
  for (int k = 0; k < kSent; ++k) {
    auto fr = frame_of(request("p" + std::to_string(1000 + k), "sleep", body));
    frame_bytes = fr.size() - 4;
    all.insert(all.end(), fr.begin(), fr.end());
  }
  c.send_raw(all);
  for (int k = kConnectionRequests; k < kSent; ++k) {
    auto r = c.read_reply();
    EXPECT_EQ(r.id, "p" + std::to_string(1000 + k));
    EXPECT_EQ(r.status, RpcStatus::concurrency_refused);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->type, "Busy");
    EXPECT_EQ(r.error->message, kConnectionRequestLimitText);
  }
  ASSERT_TRUE(f.service->wait_sleepers(kConnectionRequests, std::chrono::seconds(60)));
  // Bytes held while their handlers run (the last refused frame's permits
  // go just after its refusal is written); the frame count is for frames
  // being read.
  EXPECT_TRUE(eventually([&] {
    auto s = f.server->stats();
    return s.frames_in_flight == 0 && s.small_frame_bytes == kConnectionRequests * frame_bytes;
  }));
  EXPECT_EQ(f.server->stats().in_flight, kConnectionRequests);
  EXPECT_EQ(f.server->stats().refused, kSent - kConnectionRequests);
  RawClient good(f.server->address());
  good.send(request("good", "echo"));
  EXPECT_EQ(good.read_reply().status, RpcStatus::success);
  f.service->release_sleepers();
  for (std::uint64_t k = 0; k < kConnectionRequests; ++k) EXPECT_EQ(c.read_reply().status, RpcStatus::success);
  EXPECT_TRUE(eventually([&] { return f.server->stats().small_frame_bytes == 0; }));
}

// A service whose handler throws: the escaped exception is a failed call,
// and the connection, which can no longer answer it, is closed.
class ThrowingService final : public Service {
 public:
  const std::vector<std::string>& methods() const override { return methods_; }
  asio::awaitable<ServiceResponse> dispatch(ServiceRequest) override {
    throw std::runtime_error("handler broke");
    co_return ServiceResponse{};
  }

 private:
  std::vector<std::string> methods_{"boom"};
};

TEST(RpcServer, AnEscapedExceptionFailsTheCallAndClosesTheConnection) {
  core::Runtime rt{"corvane-rpc", 2};
  auto started = RpcServer::start(config(), std::make_shared<ThrowingService>(), rt);
  ASSERT_TRUE(started.ok());
  auto server = std::move(started).value();
  RawClient c(server->address());
  c.send(request("x", "boom"));
  EXPECT_TRUE(c.ends());  // no reply
  EXPECT_TRUE(eventually([&] {
    auto s = server->stats();
    return s.calls == 1 && s.failed == 1 && s.in_flight == 0 && s.connections == 0;
  }));
  server->close();
}

TEST(RpcServer, AStalledReaderLosesItsConnectionAtTheWriteDeadline) {
  ServerTimeouts t;
  t.write = std::chrono::milliseconds(200);
  Fixture f(config(), t);
  RawClient c(f.server->address());
  // Replies of 8 MiB each that the client never reads: the socket buffers
  // fill, the write waits for room, and its deadline closes the connection.
  for (int k = 0; k < 4; ++k) c.send(request("big" + std::to_string(k), "echo", std::string(8 << 20, 'x')));
  EXPECT_TRUE(eventually([&] { return f.server->stats().connections == 0; }));
  EXPECT_EQ(f.server->stats().in_flight, 0u);
}

// Replies that wait for a peer that does not read count with the frame
// bodies until they are gone, so that a burst of them goes back to the
// system after (proto::wire::trim_after_frame_burst).
TEST(RpcServer, RepliesWaitingForRoomCountUntilTheyAreGone) {
  ServerTimeouts t;
  t.write = std::chrono::minutes(10);
  Fixture f(config(), t);
  const std::uint64_t before = proto::wire::frame_body_bytes();
  {
    RawClient c(f.server->address());
    // Small requests for 8 MiB replies, which the client never reads.
    for (int k = 0; k < 4; ++k) c.send(request("big" + std::to_string(k), "grow", std::to_string(8 << 20)));
    // Every request read has been answered (none in flight): what is
    // counted now is replies waiting for room.
    EXPECT_TRUE(eventually([&] {
      const auto s = f.server->stats();
      return s.connections == 1 && s.calls > 0 && s.in_flight == 0 &&
             proto::wire::frame_body_bytes() >= before + (8u << 20);
    })) << "the replies that wait for room are not counted";
  }  // closed with replies unread: the server's write fails
  EXPECT_TRUE(eventually([&] { return f.server->stats().connections == 0; }));
  EXPECT_TRUE(eventually([&] { return proto::wire::frame_body_bytes() == before; }));
}

// A peer that pipelines requests and reads nothing: once its replies meet a
// full socket, no more of its requests are read, so the frames it sends
// meanwhile hold none of the server-wide frame budget, which another
// caller's near-1 MiB frames need, until the write deadline drops it.
TEST(RpcServer, APeerThatReadsNothingHoldsNoOneElsesFrameBudget) {
  ServerTimeouts t;
  t.write = std::chrono::seconds(2);
  Fixture f(config(), t);
  RawClient stalled(f.server->address());
  // A 16 MiB reply is more than every buffer on the way holds.
  stalled.send(request("big", "echo", std::string(16 << 20, 'B')));
  ASSERT_TRUE(eventually([&] { return stalled.readable(); }));
  std::atomic<bool> flood_done{false};
  std::thread flood([&] {
    // Small frames until the server drops the connection: more than the
    // server's small-frame bytes, and than the buffers on the way can hold
    // (240 MiB is only reached if the server reads everything).
    for (int k = 0; k < 4000; ++k) {
      if (!stalled.send(request("f" + std::to_string(k), "echo", std::string(60000, 'f')))) break;
    }
    flood_done = true;
  });
  RawClient good(f.server->address());
  const std::string body(900000, 'g');
  std::uint64_t held = 0;
  std::string refused;
  int good_calls = 0;
  for (; !flood_done && refused.empty(); ++good_calls) {
    const int k = good_calls;
    good.send(request("g" + std::to_string(k), "echo", body));
    const RpcReply r = good.read_reply();
    if (r.status != RpcStatus::success) refused = "call " + std::to_string(k) + ": " + (r.error ? r.error->message : "");
    held = std::max(held, f.server->stats().small_frame_bytes);
  }
  flood.join();
  EXPECT_EQ(refused, "");
  EXPECT_GT(good_calls, 0);
  // A few frames, and the good caller's: what the server read before its
  // reply writer found the socket full, never the whole 8 MiB.
  EXPECT_LT(held, std::uint64_t{6} << 20);
  EXPECT_TRUE(eventually([&] {
    auto s = f.server->stats();
    return s.connections == 1 && s.in_flight == 0 && s.small_frame_bytes == 0 && s.bulk_frame_bytes == 0;
  }));
}

// While its replies wait for room the connection reads nothing, but a
// reply BlobRef's lease still ends at its deadline: the connection closes
// then and its leases go at once (its socket goes at the write deadline,
// with the reply that waits for room).
TEST(RpcServer, ALeaseEndsAtItsDeadlineWhileRepliesWaitForRoom) {
  ServerTimeouts t;
  t.lease = std::chrono::milliseconds(300);
  t.write = std::chrono::minutes(10);
  Fixture f(config(), t);
  RawClient stalled(f.server->address());
  take_leased_reply(f, stalled);
  // A 16 MiB reply is more than every buffer on the way holds; the peer
  // reads no more.
  stalled.send(request("big", "echo", std::string(16 << 20, 'B')));
  EXPECT_TRUE(eventually([&] { return f.server->stats().unacked_blob_refs == 0; }));
}

TEST(RpcServer, CloseDrainsEveryConnection) {
  Fixture f;
  RawClient idle(f.server->address());
  RawClient busy(f.server->address());
  busy.send(request("s", "sleep"));
  ASSERT_TRUE(f.service->wait_sleepers(1, std::chrono::seconds(60)));
  f.server->close();  // returns once every connection is torn down
  auto s = f.server->stats();
  EXPECT_EQ(s.connections, 0u);
  EXPECT_EQ(s.in_flight, 0u);
  EXPECT_EQ(s.calls, 1u);  // the sleeper was cancelled and finished
  EXPECT_TRUE(idle.ends());
  EXPECT_TRUE(busy.ends());
  EXPECT_TRUE(f.server->recorded_fds().empty());
}

TEST(RpcServer, AbandonInAForkedChildClosesOnlyTheChildsCopies) {
  Fixture f;
  RawClient c(f.server->address());
  c.send(request("1", "echo"));
  EXPECT_EQ(c.read_reply().id, "1");
  const auto fds = f.server->recorded_fds();
  ASSERT_EQ(fds.size(), 2u);  // the listener and the connection
  const pid_t pid = ::fork();
  if (pid == 0) {
    f.server->abandon();
    f.runtime.abandon();
    int still_open = 0;
    for (int fd : fds) still_open += ::fcntl(fd, F_GETFD) != -1;
    f.server->close();  // in the child: no wait
    ::_exit(still_open == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  c.send(request("2", "echo"));
  EXPECT_EQ(c.read_reply().id, "2");
  RawClient fresh(f.server->address());
  fresh.send(request("3", "echo"));
  EXPECT_EQ(fresh.read_reply().id, "3");
}

// Holds each request's Responder (and its cancellation token) for the test
// to answer from a thread of its own.
class HeldService final : public Service {
 public:
  const std::vector<std::string>& methods() const override { return methods_; }
  asio::awaitable<ServiceResponse> dispatch(ServiceRequest) override { co_return ServiceResponse{}; }
  void start(ServiceRequest request, const asio::any_io_executor&, Responder responder) override {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.emplace_back(std::move(responder));
    tokens_.push_back(request.context.cancellation);
  }
  std::size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  CancellationToken token(std::size_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_.at(k);
  }
  Responder take(std::size_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(held_.at(k));
  }

 private:
  const std::vector<std::string> methods_{"held"};
  std::mutex mutex_;
  std::vector<Responder> held_;
  std::vector<CancellationToken> tokens_;
};

// Answers "lease" at once with a BlobRef and "big" at once with 4 MiB;
// holds "late" until the test answers it, with a BlobRef, from its own
// thread.
class LateBlobService final : public Service {
 public:
  const std::vector<std::string>& methods() const override { return methods_; }
  asio::awaitable<ServiceResponse> dispatch(ServiceRequest) override { co_return ServiceResponse{}; }
  void start(ServiceRequest request, const asio::any_io_executor& loop, Responder responder) override {
    ServiceResponse r;
    if (*request.method == "big") {
      r.body.assign(4 << 20, 'g');
    } else if (*request.method == "lease") {
      r.blobs = {blob()};
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      late_ = std::make_unique<Responder>(std::move(responder));
      loop_ = loop;
      return;
    }
    responder.respond(std::move(r));
  }
  bool late_started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return late_ != nullptr;
  }
  // Answers "late", then waits until its connection's loop has run what
  // that answer queued there.
  void answer_late() {
    std::unique_ptr<Responder> responder;
    asio::any_io_executor loop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      responder = std::move(late_);
      loop = loop_;
    }
    ServiceResponse r;
    r.body = {'l'};
    r.blobs = {blob()};
    responder->respond(std::move(r));
    std::promise<void> ran;
    asio::post(loop, [&] { ran.set_value(); });
    ran.get_future().wait();
  }

 private:
  static blob::BlobRef blob() {
    Bytes payload(100, 7);
    return blob::BlobRef::from_bytes_with_limit(payload, 100).value();
  }
  const std::vector<std::string> methods_{"big", "lease", "late"};
  std::mutex mutex_;
  std::unique_ptr<Responder> late_;
  asio::any_io_executor loop_;
};

// A reply with BlobRefs that comes after its connection was closed can
// hold no lease (the close dropped them all), yet the teardown still sends
// what is queued: it must not reach the caller as a BlobRef reply. Here
// the connection ends at an earlier lease's deadline while replies wait
// for room, and the late reply comes during that teardown.
TEST(RpcServer, ABlobReplyAfterTheCloseOffersNoBlobRefs) {
  ServerTimeouts t;
  t.lease = std::chrono::milliseconds(400);
  t.write = std::chrono::seconds(60);
  auto service = std::make_shared<LateBlobService>();
  core::Runtime rt{"corvane-rpc", 1};
  auto started = RpcServer::start(config(), service, rt, nullptr, t);
  ASSERT_TRUE(started.ok());
  auto server = std::move(started).value();
  {
    RawClient c(server->address());
    c.send(request("late", "late"));
    c.send(request("held", "lease"));
    const RpcReply held = c.read_reply();  // "late" has not answered: this is "held"
    ASSERT_TRUE(held.id == "held" && held.blobs);
    ASSERT_TRUE(service->late_started());
    // Replies that do not fit in the socket: the writer waits for room, and
    // the lease of "held" (never acknowledged) ends the connection.
    Bytes bigs;
    for (int k = 0; k < 16; ++k) {
      const Bytes f = proto::wire::framed(
          proto::wire::encode_message(request("big" + std::to_string(k), "big"), proto::rpc::kMaxFrameBytes).value());
      bigs.insert(bigs.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(c.send_raw(bigs));
    ASSERT_TRUE(eventually([&] { return server->stats().unacked_blob_refs == 0; }))
        << "the connection's close never dropped the lease";
    service->answer_late();
    EXPECT_EQ(server->stats().unacked_blob_refs, 0u);
    int replies = 0;
    while (auto doc = c.read_document()) {
      ++replies;
      const RpcReply r = proto::wire::decode_message<RpcReply>(*doc).value();
      if (r.id != "late") continue;
      EXPECT_FALSE(r.blobs) << "\"late\" offered BlobRefs while the server holds "
                            << server->stats().unacked_blob_refs << " leased ones";
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->message, ConnectionState::kClosedBeforeLeaseText);
    }
    EXPECT_EQ(replies, 17) << "every reply queued before the end is read";
  }
  server->close();
}

// Abandoning is for a forked child. In the process that started the
// server, its loops and a handler are still at work: had abandon() closed
// the descriptors under them, the numbers would go to the next descriptors
// opened (socket pairs here), and the handler's reply, the loop's reads and
// the server's later close would reach those. There abandon() closes the
// server (the handler is cancelled and answers), and nothing opened after
// it is touched.
TEST(RpcServer, AbandonInTheStartingProcessClosesAndTouchesNothingOpenedAfter) {
  core::Runtime rt{"corvane-rpc", 2};
  auto service = std::make_shared<HeldService>();
  auto started = RpcServer::start(config(), service, rt);
  ASSERT_TRUE(started.ok());
  auto server = std::move(started).value();
  RawClient c(server->address());
  ASSERT_TRUE(c.send(request("h", "held", "real")));
  ASSERT_TRUE(eventually([&] { return service->held() == 1; }));
  ASSERT_EQ(server->recorded_fds().size(), 2u);  // the listener and the connection
  std::atomic<bool> opened{false};
  std::thread handler([&] {
    const CancellationToken token = service->token(0);
    EXPECT_TRUE(eventually([&] { return opened.load() || token.is_cancelled(); }));
    Responder r = service->take(0);
    ServiceResponse response;
    response.body = Bytes{'r', 'e', 'a', 'l'};
    r.respond(std::move(response));
  });
  server->abandon();
  EXPECT_TRUE(server->recorded_fds().empty());
  EXPECT_EQ(server->stats().connections, 0u);
  std::vector<std::array<int, 2>> pairs;
  for (int k = 0; k < 32; ++k) {
    std::array<int, 2> sv{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv.data()), 0);
    pairs.push_back(sv);
  }
  opened = true;
  handler.join();
  for (const auto& sv : pairs) {
    for (int fd : sv) {
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "descriptor " << fd << " received bytes from the server";
    }
  }
  server->close();
  for (const auto& sv : pairs) {
    for (int k = 0; k < 2; ++k) {
      const int from = sv[k], to = sv[1 - k];
      ASSERT_NE(::fcntl(from, F_GETFD), -1) << "descriptor " << from << " was closed by the server";
      const char byte = 'x';
      EXPECT_EQ(::send(from, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT), 1)
          << "descriptor " << from << " was shut down";
      char got = 0;
      ssize_t n = 0;
      do {
        n = ::recv(to, &got, 1, MSG_DONTWAIT);
      } while (n == 1 && got != 'x');
      EXPECT_EQ(n, 1);
    }
  }
  for (const auto& sv : pairs) {
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

// Twenty frames in one send: the replies to one read are coalesced into few
// sends, yet every reply arrives whole and once, in the order of the
// requests (a refusal among them included), and a slow request's reply
// still follows on its own; rounds alternate a service answering in start()
// and one answering from a dispatch() task.
TEST(RpcServer, PipelinedFramesOfOneSendAnsweredWholeAndInOrder) {
  Fixture f;
  RawClient c(f.server->address());
  for (int round = 0; round < 50; ++round) {
    Bytes all;
    const std::string p = std::to_string(round) + "-";
    const std::string echo = round % 2 == 0 ? "echo" : "awaited_echo";
    for (int k = 0; k < 20; ++k) {
      auto fr = frame_of(k == 7 ? request(p + "t" + std::to_string(k), echo, "x", "node-b")
                                : request(p + std::to_string(k), (k == 3 && round == 0) ? "sleep" : echo, "b" + std::to_string(k)));
      all.insert(all.end(), fr.begin(), fr.end());
    }
    c.send_raw(all);
    if (round == 0) {
      ASSERT_TRUE(f.service->wait_sleepers(1, std::chrono::seconds(60)));
    }
    for (int k = 0; k < 20; ++k) {
      if (k == 3 && round == 0) continue;
      auto r = c.read_reply();
      EXPECT_EQ(r.id, k == 7 ? p + "t" + std::to_string(k) : p + std::to_string(k));
    }
    if (round == 0) {
      f.service->release_sleepers();
      EXPECT_EQ(c.read_reply().id, p + "3");
    }
  }
}

// A peer that pipelines good requests and then a fault in one send: each
// request before the fault is answered (replies held to leave together are
// not lost to the close), then the fault gets its one reply, then the close;
// for a fault seen from the length prefix alone and for a body that does not
// decode.
TEST(RpcServer, RequestsPipelinedAheadOfAFaultAreAnsweredBeforeIt) {
  Fixture f;
  struct Case {
    const char* what;
    Bytes fault;
    std::string text;  // the fault reply's message, when it is ours to fix
  };
  const std::vector<Case> cases = {
      {"over the limit", {0x02, 0, 0, 1}, "frame declares 33554433 bytes, over the 33554432-byte limit"},
      {"zero length", {0, 0, 0, 0}, "a zero-length frame is not a MessagePack envelope"},
      {"not MessagePack", proto::wire::framed(Bytes{0xc1}), ""},
  };
  const std::vector<std::string> ids = {"a", "b", "c"};
  for (const auto& c : cases) {
    for (const std::string echo : {"echo", "awaited_echo"}) {
      SCOPED_TRACE(echo);
      RawClient client(f.server->address());
      Bytes all;
      for (const auto& id : ids) {
        auto fr = frame_of(request(id, echo, "body-" + id));
        all.insert(all.end(), fr.begin(), fr.end());
      }
      all.insert(all.end(), c.fault.begin(), c.fault.end());
      client.send_raw(all);
      for (const auto& id : ids) {
        auto r = client.read_reply();
        EXPECT_EQ(r.id, id) << c.what;
        EXPECT_EQ(r.status, RpcStatus::success) << c.what;
      }
      auto fault = client.read_reply();
      EXPECT_EQ(fault.status, RpcStatus::malformed_protocol) << c.what;
      EXPECT_EQ(fault.id, "") << c.what;
      ASSERT_TRUE(fault.error.has_value()) << c.what;
      if (!c.text.empty()) {
        EXPECT_EQ(fault.error->message, c.text) << c.what;
      }
      EXPECT_TRUE(client.ends()) << c.what;
    }
  }
}

// Replies written by the threads that finish their requests: many requests
// pipelined on one connection complete on the service's eight threads at
// once. In odd rounds the client sends large bodies while it reads, so
// large replies fill the socket and the loop's writer takes over from a
// completing thread while small ones queue behind it. In even rounds it
// sends the whole round before it reads any reply: those bodies stay small
// (about 50 KB each way, within the sockets' first buffers), since a server
// whose replies cannot leave rightly stops reading, and a client that only
// sends would then wait for the write deadline's close. Every reply arrives
// whole (its body is its id's pattern) and exactly once, and the next
// request still gets its own reply: no frame was torn, lost, doubled or
// interleaved.
TEST(RpcServer, RepliesFromManyCompletingThreadsArriveWholeAndOnce) {
  Fixture f;
  RawClient c(f.server->address());
  constexpr int kRequests = 100;  // below the per-connection limit
  auto body_of = [](int round, int k) {
    const bool reading = round % 2 == 1;
    const std::size_t size = k % 10 == 0 ? (reading ? 1000000 : 5000) : k % 3 == 0 && reading ? 5000 : 40;
    return std::string(size, static_cast<char>('a' + (round * 7 + k) % 26));
  };
  for (int round = 0; round < 20; ++round) {
    std::thread sender([&] {
      for (int k = 0; k < kRequests; ++k) {
        c.send(request(std::to_string(round) + "-" + std::to_string(k), "pooled", body_of(round, k)));
      }
    });
    if (round % 2 == 0) sender.join();  // the small replies pile up unread first
    std::vector<int> seen(kRequests, 0);
    for (int k = 0; k < kRequests; ++k) {
      const RpcReply r = c.read_reply();
      const std::string prefix = std::to_string(round) + "-";
      ASSERT_EQ(r.id.rfind(prefix, 0), 0u) << r.id;
      const int index = std::stoi(r.id.substr(prefix.size()));
      ASSERT_TRUE(index >= 0 && index < kRequests) << r.id;
      ++seen[index];
      EXPECT_EQ(r.status, RpcStatus::success);
      const std::string body = body_of(round, index);
      EXPECT_EQ(r.body.bytes, Bytes(body.begin(), body.end())) << r.id;
    }
    if (sender.joinable()) sender.join();
    for (int k = 0; k < kRequests; ++k) EXPECT_EQ(seen[k], 1) << "request " << round << "-" << k;
  }
  c.send(request("last", "echo", "end"));
  const RpcReply last = c.read_reply();
  EXPECT_EQ(last.id, "last");
  EXPECT_EQ(last.body.bytes, (Bytes{'e', 'n', 'd'}));
  EXPECT_TRUE(eventually([&] { return f.server->stats().in_flight == 0; }));
  EXPECT_EQ(f.server->stats().calls, 20u * kRequests + 1);
}

// A request answered on another thread frees its id and its place among the
// connection's running requests as soon as its reply is out, before its end
// reaches the loop: a peer that keeps the per-connection maximum in flight
// and reuses each id the moment its reply arrives is never refused as
// "Busy" nor closed for a duplicate id.
TEST(RpcServer, AnsweredIdsAndSlotsAreFreeOnceTheReplyIsOut) {
  Fixture f;
  RawClient c(f.server->address());
  constexpr int kDepth = static_cast<int>(kConnectionRequests);
  for (int k = 0; k < kDepth; ++k) c.send(request("id" + std::to_string(k), "pooled", "p"));
  for (int n = 0; n < 40 * kDepth; ++n) {
    const RpcReply r = c.read_reply();
    ASSERT_EQ(r.status, RpcStatus::success) << r.id << " " << (r.error ? r.error->message : "");
    c.send(request(r.id, "pooled", "p"));
  }
  for (int k = 0; k < kDepth; ++k) EXPECT_EQ(c.read_reply().status, RpcStatus::success);
  EXPECT_EQ(f.server->stats().refused, 0u);
}

// The listener is in the server's descriptor table as soon as start
// returns, also while the loop that will run the accept task is busy.
TEST(RpcServer, ListenerRecordedAtStart) {
  core::Runtime rt{"corvane-rpc", 1};
  std::promise<void> gate;
  std::promise<void> entered;
  asio::post(rt.loop(0).executor(), [&] {
    entered.set_value();
    gate.get_future().wait();
  });
  entered.get_future().wait();
  auto started = RpcServer::start(config(), std::make_shared<TestService>(), rt);
  ASSERT_TRUE(started.ok());
  auto server = std::move(started).value();
  EXPECT_EQ(server->recorded_fds().size(), 1u);
  gate.set_value();
  server->close();
}

// Starting a server raises the soft open-file limit to the hard one: its
// own budgets (512 connections, 512 reply leases) need more than 1024.
TEST(RpcServer, StartRaisesTheOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard open-file limit too low to lower the soft one";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    Fixture f;
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Out of descriptors, accept fails; the server pauses and tries again
// instead of closing its listener, and serves the waiting caller once
// descriptors come free.
TEST(RpcServer, AcceptRecoversFromDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own memory-access probe opens a pipe: with no
  // descriptor left, their vptr check reports every object it has not seen.
  GTEST_SKIP() << "descriptor exhaustion trips the sanitizer runtime itself";
#endif
  Fixture f;
  // The server's complaint is read from a pipe put in place of stderr.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int saved_stderr = ::dup(2);
  ASSERT_GE(saved_stderr, 0);
  ::dup2(pipe_fds[1], 2);
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made while there is room
  ASSERT_GE(waiting, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (;;) {
    const int fd = ::dup(pipe_fds[1]);
    if (fd < 0) break;
    hogs.push_back(fd);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const std::string& address = f.server->address();
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);  // in the backlog
  std::string said;
  char buf[256];
  while (said.find("accept failed") == std::string::npos) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  for (int fd : hogs) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_NE(said.find("Too many open files"), std::string::npos) << said;

  const Bytes frame = frame_of(request("w", "echo"));
  ASSERT_EQ(::send(waiting, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  std::uint8_t prefix[4];
  EXPECT_EQ(::recv(waiting, prefix, 4, MSG_WAITALL), 4);
  ::close(waiting);
  RawClient fresh(f.server->address());
  fresh.send(request("f", "echo"));
  EXPECT_EQ(fresh.read_reply().id, "f");
  // The listener and the fresh connection, once the closed one is torn down.
  EXPECT_TRUE(eventually([&] { return f.server->recorded_fds().size() == 2; }));
}

// At the connection cap a fresh connection is told "Busy" with an empty id
// (nothing of it was read) before it is closed.
TEST(RpcServer, ConnectionOverTheCapGetsBusyBeforeItCloses) {
  // Both ends of every held connection live in this process.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2 * kServerConnections + 64) GTEST_SKIP() << "hard open-file limit too low for the cap";
  Fixture f;
  std::vector<std::unique_ptr<RawClient>> held;
  for (std::uint64_t k = 0; k < kServerConnections; ++k) {
    held.push_back(std::make_unique<RawClient>(f.server->address()));
  }
  ASSERT_TRUE(eventually([&] { return f.server->stats().connections == kServerConnections; }));
  RawClient over(f.server->address());
  over.send(request("x", "echo"));
  auto doc = over.read_document();
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, expected(RpcReply::error_reply("", RpcStatus::concurrency_refused, "Busy", kConnectionLimitText)));
  EXPECT_TRUE(over.ends());
  EXPECT_EQ(f.server->stats().connections_refused, 1u);
}

// Past the handler capacity of the process, a request is refused on its
// own, whatever connection it came on, and that connection stays open.
TEST(RpcServer, RequestsPastTheHandlerCapacityAreRefusedAlone) {
  Fixture f;
  constexpr std::uint64_t kConnections = 5;
  constexpr std::uint64_t kEach = 120;  // within the per-connection limit
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::uint64_t c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<RawClient>(f.server->address()));
    Bytes all;
    for (std::uint64_t k = 0; k < kEach; ++k) {
      auto fr = frame_of(request(std::to_string(c) + "-" + std::to_string(k), "sleep"));
      all.insert(all.end(), fr.begin(), fr.end());
    }
    clients.back()->send_raw(all);
  }
  ASSERT_TRUE(f.service->wait_sleepers(kProcessServerRequests, std::chrono::seconds(60)));
  const std::uint64_t over = kConnections * kEach - kProcessServerRequests;
  ASSERT_TRUE(eventually([&] { return f.server->stats().refused == over; }));
  EXPECT_EQ(f.server->stats().in_flight, kProcessServerRequests);
  // Before any sleeper is released, only refusals can have been written.
  RawClient* refused = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : clients) {
      if (c->readable()) refused = c.get();
    }
    return refused != nullptr;
  }));
  auto r = refused->read_reply();
  EXPECT_EQ(r.status, RpcStatus::concurrency_refused);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, kHandlerCapacityText);
  f.service->release_sleepers();
  // The released handlers give their permits back on their loops: a request
  // sent before they all did could meet the cap again.
  ASSERT_TRUE(eventually([&] { return f.server->stats().in_flight == 0; }));
  refused->send(request("after", "echo"));
  for (;;) {  // other replies may come first, then this one
    auto next = refused->read_reply();
    if (next.id == "after" || next.id.empty()) {
      EXPECT_EQ(next.id, "after");
      EXPECT_EQ(next.status, RpcStatus::success);
      break;
    }
  }
}

// A reply over the frame limit fails its own call, with a reply that says
// so; the connection and a call beside it carry on.
TEST(RpcServer, AReplyOverTheFrameLimitFailsOnlyItsCall) {
  Fixture f;
  RawClient c(f.server->address());
  c.send(request("s", "sleep"));
  ASSERT_TRUE(f.service->wait_sleepers(1, std::chrono::seconds(60)));
  c.send(request("big", "grow", std::to_string(kMaxReplyBytes)));
  auto r = c.read_reply();
  EXPECT_EQ(r.id, "big");
  EXPECT_EQ(r.status, RpcStatus::internal);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->type, "ProtocolError");
  EXPECT_EQ(r.error->message, "reply is too large: " + std::to_string(kMaxReplyBytes + 36) +
                                  " bytes, over the 33554432-byte frame limit");
  EXPECT_TRUE(r.body.bytes.empty());
  f.service->release_sleepers();
  EXPECT_EQ(c.read_reply().id, "s");
  c.send(request("after", "echo"));
  EXPECT_EQ(c.read_reply().id, "after");
}

// A connection whose request is still running is not idle: the reply of a
// handler that outlasts the idle interval gets out, and the interval starts
// again when the request ends.
TEST(RpcServer, ARunningRequestKeepsItsConnectionAndRestartsTheIdleInterval) {
  ServerTimeouts t;
  t.idle_read = std::chrono::milliseconds(300);
  Fixture f(config(), t);
  RawClient c(f.server->address());
  c.send(request("long", "sleep", "done"));
  ASSERT_TRUE(f.service->wait_sleepers(1, std::chrono::seconds(60)));
  {
    RawClient clock(f.server->address());  // opened after the request: its end proves the interval passed
    EXPECT_TRUE(clock.ends());
  }
  const auto released = std::chrono::steady_clock::now();
  f.service->release_sleepers();
  auto r = c.read_reply();
  EXPECT_EQ(r.id, "long");
  EXPECT_EQ(r.status, RpcStatus::success);
  EXPECT_TRUE(c.ends());  // idle now
  EXPECT_GE(std::chrono::steady_clock::now() - released, t.idle_read);
}

}  // namespace
}  // namespace corvane::transport::server
