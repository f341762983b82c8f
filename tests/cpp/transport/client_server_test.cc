// The RPC client against the real RPC server on 127.0.0.1 (the test
// service): round trips, the BlobRef acknowledgement, pooling, timeouts,
// cancellation and idle expiry, each checked from both ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "core/runtime.h"
#include "core/throw_count.h"
#include "transport/client/client.h"
#include "transport/budget.h"
#include "transport/client/limits.h"
#include "transport/server/server.h"
#include "support/test_service.h"

namespace corvane::transport::client {
namespace {

using namespace std::chrono_literals;

proto::rpc::RpcRequest request(std::string id, std::string method, std::size_t body_bytes = 64) {
  proto::rpc::RpcRequest r;
  r.id = std::move(id);
  r.from = "tester";
  r.to = "node-a";
  r.method = std::move(method);
  r.body.bytes.assign(body_bytes, 0x33);
  return r;
}

server::ServerConfig config() { return server::default_server_config("127.0.0.1:0", "node-a"); }

using testing::describe;
using testing::eventually;
using testing::make_client;

class ClientWithServer : public ::testing::Test {
 protected:
  ClientWithServer() {
    auto started = server::RpcServer::start(config(), service, server_runtime);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().display());
    server = std::move(started).value();
  }
  ~ClientWithServer() override {
    service->release_sleepers();
    client.clear_pools();
    if (server) server->close();
  }

  CallResult call(proto::rpc::RpcRequest req, std::chrono::nanoseconds timeout = 30s) {
    return client.request_delivery(std::move(req), server->address(), timeout, {});
  }
  std::thread call_in_thread(proto::rpc::RpcRequest req, CallResult& out) {
    return std::thread([this, req = std::move(req), &out]() mutable { out = call(std::move(req)); });
  }

  void expect_all_released() {
    auto& inner = *client.inner();
    EXPECT_TRUE(eventually([&] {
      auto s = client.stats();
      return s.connections == 0 && s.tracked_connections == 0 && s.in_flight == 0 &&
             inner.connection_permits()->available() == kProcessConnections && inner.fds().snapshot().empty();
    }));
    EXPECT_TRUE(eventually([&] { return server->stats().connections == 0; }));
  }

  core::Runtime server_runtime{"corvane-rpc", 2};
  core::Runtime client_runtime{"client-test", 2};
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  std::unique_ptr<server::RpcServer> server;
  Client client = client_runtime.block_on(make_client()).value();
};

TEST_F(ClientWithServer, EchoRoundTripBlockingAndAwaited) {
  auto r = call(request("e1", "echo"));
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(r.value().reply.id, "e1");
  EXPECT_EQ(r.value().reply.status, proto::rpc::RpcStatus::success);
  EXPECT_EQ(r.value().reply.body.bytes, std::vector<std::uint8_t>(64, 0x33));
  EXPECT_EQ(r.value().blob_ack, nullptr);

  auto awaited = client_runtime.block_on(client.request_delivery_cancellable_async(
      request("e2", "echo", 100000), server->address(), 30s, {}, CallCancellation::create()));
  ASSERT_TRUE(awaited.has_value());
  ASSERT_TRUE(awaited->ok()) << describe(*awaited);
  EXPECT_EQ(awaited->value().reply.body.bytes.size(), 100000u);

  auto failed = call(request("e3", "fail"));
  ASSERT_TRUE(failed.ok()) << describe(failed);  // a remote error is a delivered reply
  EXPECT_EQ(failed.value().reply.status, proto::rpc::RpcStatus::remote_error);

  EXPECT_EQ(client.stats().connections_opened, 1u);
  EXPECT_EQ(server->stats().connections, 1u);
  client.clear_pools();
  expect_all_released();
}

// The races on a call's road (reply against deadline, socket readiness
// against the connection's end, idle timer against activity) are lost by a
// wait nearly every time; a lost wait must end by a value. Counted over the
// whole process, the server included.
TEST_F(ClientWithServer, WarmRoundTripsThrowNothing) {
  auto awaited = [&](std::string id) {
    auto r = client_runtime.block_on(client.request_delivery_cancellable_async(request(std::move(id), "echo"),
                                                                              server->address(), 30s, {},
                                                                              CallCancellation::create()));
    return r.has_value() && r->ok();
  };
  ASSERT_TRUE(call(request("w0", "echo")).ok());
  ASSERT_TRUE(awaited("w1"));
  const std::uint64_t before = corvane::testing::throws_so_far();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(call(request("s" + std::to_string(i), "echo")).ok());
    ASSERT_TRUE(awaited("a" + std::to_string(i)));
  }
  EXPECT_EQ(corvane::testing::throws_so_far() - before, 0u);
  EXPECT_EQ(client.stats().connections_opened, 1u);
}

// More synchronous callers than connections: callers share a connection,
// take turns reading it, route one another's replies and those of awaited
// calls on it, and hand the socket back to the connection's reader.
TEST_F(ClientWithServer, ManyCallersShareTheReadingOfAConnection) {
  constexpr int kSyncThreads = 8;
  constexpr int kAwaitedThreads = 2;
  constexpr int kCalls = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSyncThreads + kAwaitedThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::optional<CallResult> r;
        if (t < kSyncThreads) {
          r = call(request(id, "echo", 64 + 4000 * (i % 3)));
        } else {
          r = client_runtime.block_on(client.request_delivery_cancellable_async(request(id, "echo"), server->address(),
                                                                                30s, {}, CallCancellation::create()));
        }
        if (!r || !r->ok() || r->value().reply.id != id) {
          failures.fetch_add(1);
          ADD_FAILURE() << id << ": " << (r ? describe(*r) : std::string("no outcome"));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(client.stats().connections_opened, kEndpointConnections);
  client.clear_pools();
  expect_all_released();
}

TEST_F(ClientWithServer, BlobAckSentWhenTheReplyIsDropped) {
  proto::Bytes payload(1000, 1);
  auto blob = blob::BlobRef::from_bytes_with_limit(payload, 1000).value();
  service->set_reply_blobs({blob});
  auto r = call(request("b1", "blobs"));
  ASSERT_TRUE(r.ok()) << describe(r);
  ASSERT_TRUE(r.value().reply.blobs);
  ASSERT_NE(r.value().blob_ack, nullptr);
  EXPECT_TRUE(eventually([&] { return server->stats().unacked_blob_refs == 1; }));
  // The caller drops the reply: the acknowledgement goes out and the
  // server lets the lease go, on the same connection.
  r = call(request("e", "echo"));
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_TRUE(eventually([&] { return server->stats().unacked_blob_refs == 0; }));
  EXPECT_EQ(client.stats().connections_opened, 1u);
  EXPECT_EQ(client.stats().connections, 1u);
}

TEST_F(ClientWithServer, PoolingStaggeredAndBurst) {
  std::vector<CallResult> out(3, CallResult(err(CallError::not_delivered("unset"))));
  std::vector<std::thread> callers;
  callers.push_back(call_in_thread(request("s0", "sleep"), out[0]));
  ASSERT_TRUE(service->wait_sleepers(1, 60000ms));
  callers.push_back(call_in_thread(request("s1", "sleep"), out[1]));
  ASSERT_TRUE(service->wait_sleepers(2, 60000ms));
  EXPECT_EQ(client.stats().connections, 1u) << "the second call shares the connection";
  callers.push_back(call_in_thread(request("s2", "sleep"), out[2]));
  ASSERT_TRUE(service->wait_sleepers(3, 60000ms));
  EXPECT_EQ(client.stats().connections, 2u) << "the third opens another";
  EXPECT_EQ(client.stats().in_flight, 3u);
  {
    // Opened from one loop (the endpoint's, for blocking calls), they are
    // read and written on two: the first on that loop itself.
    const auto open = client.inner()->pool(server->address())->open_connections();
    ASSERT_EQ(open.size(), 2u);
    core::Loop* home = client.inner()->home();
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(open[0]->loop(), &home->sibling(std::hash<std::string>{}(server->address()) % home->loop_count()));
    EXPECT_NE(open[0]->loop(), open[1]->loop());
  }

  constexpr int kBurst = 60;
  std::vector<CallResult> burst(kBurst, CallResult(err(CallError::not_delivered("unset"))));
  for (int i = 0; i < kBurst; ++i) callers.push_back(call_in_thread(request("b" + std::to_string(i), "sleep"), burst[i]));
  ASSERT_TRUE(service->wait_sleepers(3 + kBurst, 60000ms));
  EXPECT_LE(client.stats().connections, kEndpointConnections);
  EXPECT_LE(client.stats().connections_opened, kEndpointConnections);
  EXPECT_LE(server->stats().connections, kEndpointConnections);
  service->release_sleepers();
  for (auto& t : callers) t.join();
  for (auto& r : out) EXPECT_TRUE(r.ok()) << describe(r);
  for (auto& r : burst) EXPECT_TRUE(r.ok()) << describe(r);
  client.clear_pools();
  expect_all_released();
}

TEST_F(ClientWithServer, TimeoutCancellationAndIdleExpiry) {
  // A reply that does not come in time: outcome unknown.
  // (A second: the request must reach the server, through the writer of
  // a connection opened now, even with every core busy.)
  auto r = call(request("t", "sleep"), 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CallError::Kind::OutcomeUnknown);
  EXPECT_EQ(r.error().text(), server->address() + " did not answer before the call timeout");
  // The same awaited: its wait for the reply ends at the deadline with the
  // same outcome, and the call's token is left as it was (a cancelled one
  // would make its caller drop the outcome).
  auto late_token = CallCancellation::create();
  auto late = client_runtime.block_on(
      client.request_delivery_cancellable_async(request("ta", "sleep"), server->address(), 1s, {}, late_token));
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(late->ok());
  EXPECT_EQ(late->error().kind(), CallError::Kind::OutcomeUnknown);
  EXPECT_EQ(late->error().text(), server->address() + " did not answer before the call timeout");
  EXPECT_FALSE(late_token->cancelled());
  // Cancelled once the server has it: outcome unknown at once.
  auto token = CallCancellation::create();
  std::optional<CallResult> cancelled;
  std::thread t([&] {
    auto awaited = client.request_delivery_cancellable_async(request("c", "sleep"), server->address(), 30s, {}, token);
    cancelled = client_runtime.block_on(std::move(awaited)).value();
  });
  ASSERT_TRUE(service->wait_sleepers(3, 60000ms));
  client.inner()->set_idle_expiry(150ms);  // read on the idle task's next pass
  token->cancel();
  t.join();
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->ok());
  EXPECT_EQ(cancelled->error().text(), "the native RPC connection ended without an outcome");
  // Nothing pending any more: the idle period runs out and the connection
  // closes, at both ends, although the server still owes three replies.
  expect_all_released();
  EXPECT_EQ(client.stats().connections_opened, 1u);
}

// A server at its connection cap reads nothing on a new connection: it
// answers "Busy" without an id and closes. Every call that lands on such a
// connection is not delivered (the caller may retry it anywhere), however
// the refusal, the close and the request's write interleave.
TEST_F(ClientWithServer, CallsRefusedAtTheServersConnectionCapAreNotDelivered) {
  // Both ends of every held connection live in this process.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2 * kServerConnections + 64) GTEST_SKIP() << "hard open-file limit too low for the cap";
  const std::string address = server->address();
  const auto colon = address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ASSERT_EQ(::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr), 1);
  std::vector<int> held;
  for (std::uint64_t k = 0; k < kServerConnections; ++k) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  ASSERT_TRUE(eventually([&] { return server->stats().connections == kServerConnections; }));
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    auto r = call(request("capped-" + std::to_string(i), "echo"), 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CallError::Kind::NotDelivered) << r.error().display();
  }
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(eventually([&] { return server->stats().connections == 0; }));
  auto served = call(request("after", "echo"));
  EXPECT_TRUE(served.ok()) << describe(served);
  client.clear_pools();
  expect_all_released();
}

}  // namespace
}  // namespace corvane::transport::client
