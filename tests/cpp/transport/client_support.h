// Helpers for the RPC client tests: a client, a pool and connections built
// without sockets, calls registered the way call dispatch registers them,
// a stand-in for the writer task's frame writes, and the waits and texts
// every client test uses.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/rpc.h"
#include "transport/client/client.h"
#include "transport/client/connection.h"
#include "transport/client/pool.h"

namespace corvane::transport::client::testing {

inline constexpr const char* kEndpoint = "127.0.0.1:7";

// One registered call: what dispatch holds while it waits.
struct TestCall {
  std::string id;
  ReplyReceiver rx;
  std::uint64_t serial = 0;  // its registration's
};

// register_call with everything moved in (refused, it all goes).
inline Registration register_moved(ClientConnection& conn, const std::string& id, ReplySender reply,
                                   ClientAdmission admission, blob::RpcBlobOwners owners = {}) {
  return conn.register_call(id, reply, admission, owners);
}

struct ClientFixture {
  std::shared_ptr<ClientInner> client = ClientInner::create();
  std::shared_ptr<ConnectionPool> pool = client->pool(kEndpoint);

  // A new connection of the pool, listed in it as connect would list it.
  std::shared_ptr<ClientConnection> connection() {
    auto conn = ClientConnection::create(pool, client, std::nullopt, std::nullopt);
    ConnectAttempt attempt(pool);
    attempt.finish(conn);
    return conn;
  }

  // try_reserve, admission, register and queue, as dispatch does them.
  TestCall call(const std::shared_ptr<ClientConnection>& conn, std::string id,
                blob::RpcBlobOwners owners = {}, proto::Bytes body = proto::Bytes(16, 0x90)) {
    auto reservation = conn->try_reserve(id);
    EXPECT_TRUE(reservation.has_value()) << id;
    auto base = try_admit_client(*client, *pool, body.size());
    EXPECT_TRUE(base.has_value());
    auto [tx, rx] = make_one_shot<CallResult>();
    const Registration r = register_moved(*conn, id, std::move(tx),
                                          ClientAdmission{std::move(*base), std::move(reservation->permit)},
                                          std::move(owners));
    EXPECT_EQ(r.result, EnterResult::entered) << id;
    EXPECT_TRUE(conn->queue_call(id, r.serial, std::move(body), core::TimePoint::max()));
    return TestCall{std::move(id), std::move(rx), r.serial};
  }
};

// The writer: takes the next command and writes it in one attempt.
inline std::optional<WriteCommand> write_next(ClientConnection& conn) {
  auto take = conn.take_write();
  if (take.kind != WriterTake::Kind::command) return std::nullopt;
  auto progress = conn.write_attempt(*take.command, [] { return WriteProgress{true, false, {}}; });
  EXPECT_TRUE(progress.has_value());
  return std::move(take.command);
}

// The writer takes the next command and gets part of it out.
inline std::optional<WriteCommand> start_writing(ClientConnection& conn) {
  auto take = conn.take_write();
  if (take.kind != WriterTake::Kind::command) return std::nullopt;
  auto progress = conn.write_attempt(*take.command, [] { return WriteProgress{false, true, {}, true}; });
  EXPECT_TRUE(progress.has_value());
  return std::move(take.command);
}

inline proto::rpc::RpcReply reply_for(std::string id, bool blobs = false,
                                      proto::rpc::RpcStatus status = proto::rpc::RpcStatus::success) {
  proto::rpc::RpcReply r;
  r.id = std::move(id);
  r.status = status;
  r.blobs = blobs;
  r.body.bytes = {0xa1, 0x78};
  return r;
}

// The call's outcome as dispatch sees it once its channel has something.
inline CallResult outcome(TestCall& c) {
  auto got = c.rx.try_take();
  EXPECT_TRUE(got.has_value()) << "no outcome yet for " << c.id;
  if (!got) return err(CallError::not_delivered("<no outcome>"));
  return outcome_of(std::move(*got));
}

inline std::string describe(const CallResult& r) {
  if (r.ok()) return "reply";
  return r.error().display();
}

// Polls `pred` until it holds; the bound is only reached by a hang.
inline bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `in_child` in a forked child, which exits with its value; returns
// that exit status, or -1 when the child did not end on its own (it hung:
// killed after 60 s, so that the test fails rather than waits for ever).
inline int exit_of_forked(const std::function<int()>& in_child) {
  const pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) ::_exit(in_child());
  int status = 0;
  if (!eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A client of the runtime the awaiting task runs on.
inline asio::awaitable<Client> make_client() { co_return Client::from_current().value(); }

}  // namespace corvane::transport::client::testing
