// Endpoint pools without sockets: the reuse rule and the cap of 4, one
// connect at a time, the least-recently-used order of pools, admission,
// the call deadline, stats, clear_pools, drop_endpoint and the fork check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "client_support.h"
#include "transport/client/admission.h"
#include "transport/client/exchange.h"
#include "transport/client/limits.h"

namespace corvane::transport::client {
namespace {

using namespace testing;
using Kind = ReserveStep::Kind;

// What a call does with one pass of the choice, with connects that succeed
// at once: the connection it was given.
struct Dispatcher {
  ClientFixture& f;
  std::vector<TestCall> calls;
  int connects = 0;

  std::shared_ptr<ClientConnection> place(const std::string& id) {
    ReserveStep step = f.pool->reserve_step(id);
    std::shared_ptr<ClientConnection> conn;
    if (step.kind == Kind::connect) {
      ++connects;
      conn = ClientConnection::create(f.pool, f.client, std::nullopt, std::nullopt);
      step.attempt->finish(conn);
    } else if (step.kind == Kind::reserved) {
      conn = step.reservation->connection;
      step.reservation.reset();  // the call below takes its own permit
    } else {
      ADD_FAILURE() << id << " was not placed: " << static_cast<int>(step.kind);
      return nullptr;
    }
    calls.push_back(f.call(conn, id));
    return conn;
  }
};

TEST(ClientPool, ReuseRuleOpensAConnectionOnlyWhenEveryOneCarriesTwoCalls) {
  ClientFixture f;
  Dispatcher d{f, {}, 0};
  auto c1 = d.place("1");
  EXPECT_EQ(d.connects, 1);
  EXPECT_EQ(d.place("2"), c1);  // c1 carries 1 call: reused
  auto c2 = d.place("3");       // c1 carries 2: a second connection
  EXPECT_NE(c2, c1);
  EXPECT_EQ(d.connects, 2);
  EXPECT_EQ(d.place("4"), c2);
  auto c3 = d.place("5");       // both carry 2: a third
  EXPECT_EQ(d.place("6"), c3);
  auto c4 = d.place("7");
  EXPECT_EQ(d.place("8"), c4);
  EXPECT_EQ(d.connects, 4);
  // Four connections with 2 calls each: no fifth; the oldest of the least
  // loaded takes the call.
  EXPECT_EQ(d.place("9"), c1);
  EXPECT_EQ(d.place("10"), c2);
  EXPECT_EQ(d.place("11"), c3);
  EXPECT_EQ(d.connects, 4);
  EXPECT_EQ(f.pool->open_connections().size(), 4u);
  EXPECT_EQ(f.client->stats().connections, 4u);
  EXPECT_EQ(f.client->stats().in_flight, 11u);
}

TEST(ClientPool, AConnectionThatKnowsTheIdIsPassedOverForTheNextInLoadOrder) {
  ClientFixture f;
  Dispatcher d{f, {}, 0};
  auto c1 = d.place("1");
  ASSERT_EQ(d.place("2"), c1);
  auto c2 = d.place("3");  // c1 carries 2 calls, c2 one: "3" is pending on c2
  ASSERT_NE(c2, c1);
  // c2, the least loaded, grants a permit for "3" and then refuses the id:
  // the permit goes back and c1 takes the call.
  ReserveStep step = f.pool->reserve_step("3");
  ASSERT_EQ(step.kind, Kind::reserved);
  EXPECT_EQ(step.reservation->connection, c1);
  EXPECT_EQ(c2->calls_carried(), 1u);
  EXPECT_EQ(c1->calls_carried(), 3u);
  step.reservation.reset();
  // Known to both: with fewer than 4 connections the call opens another.
  TestCall both = f.call(c1, "3");
  EXPECT_EQ(f.pool->reserve_step("3").kind, Kind::connect);
  EXPECT_EQ(c1->calls_carried(), 3u);
  EXPECT_EQ(c2->calls_carried(), 1u);
}

TEST(ClientPool, OneConnectAtATimeAndAFailedOneLetsTheNextCallTry) {
  ClientFixture f;
  ReserveStep first = f.pool->reserve_step("a");
  ASSERT_EQ(first.kind, Kind::connect);
  ReserveStep second = f.pool->reserve_step("b");
  ASSERT_EQ(second.kind, Kind::wait);
  // The connect fails (or its call is dropped): the attempt's end clears
  // the flag and wakes the waiter armed before it looked.
  first.attempt.reset();
  EXPECT_FALSE(f.pool->connecting());
  asio::io_context io;
  bool woken = false;
  f.pool->changed().async_wait(second.ticket, asio::bind_executor(io, [&](std::error_code ec) { woken = !ec; }));
  io.run();
  EXPECT_TRUE(woken);
  EXPECT_EQ(f.pool->reserve_step("b").kind, Kind::connect);
}

// The awaited call's form of the choice: the pool takes a permit only, the
// connection checks the id as the call enters (enter_call), and a refusal
// there passes the connection over for the next in load order.
TEST(ClientPool, APermitStepLeavesTheIdCheckToTheEntryAndPassesOverARefusal) {
  ClientFixture f;
  Dispatcher d{f, {}, 0};
  auto c1 = d.place("1");
  ASSERT_EQ(d.place("2"), c1);
  auto c2 = d.place("3");  // c1 carries 2 calls, c2 one: "3"
  ReserveStep step = f.pool->reserve_permit_step("3", {});
  ASSERT_EQ(step.kind, Kind::reserved);
  EXPECT_EQ(step.reservation->connection, c2);  // not checked yet
  auto base = try_admit_client(*f.client, *f.pool, 16);
  ASSERT_TRUE(base.has_value());
  ClientAdmission admission{std::move(*base), std::move(step.reservation->permit)};
  auto [tx, rx] = make_one_shot<CallResult>();
  blob::RpcBlobOwners owners;
  proto::Bytes frame(16, 0x90);
  const std::string id = "3";
  EXPECT_EQ(c2->enter_call(id, tx, admission, owners, frame, core::TimePoint::max()).result, EnterResult::refused);
  EXPECT_TRUE(tx.valid());  // nothing taken
  EXPECT_EQ(frame.size(), 16u);
  admission.connection = {};
  EXPECT_EQ(c2->calls_carried(), 1u);
  const std::vector<std::shared_ptr<ClientConnection>> passed_over{c2};
  ReserveStep next = f.pool->reserve_permit_step("3", passed_over);
  ASSERT_EQ(next.kind, Kind::reserved);
  EXPECT_EQ(next.reservation->connection, c1);
  admission.connection = std::move(next.reservation->permit);
  c1->poison(CallError::not_delivered("x"), CallError::outcome_unknown("y"), true);
  EXPECT_EQ(c1->enter_call(id, tx, admission, owners, frame, core::TimePoint::max()).result, EnterResult::closed);
  EXPECT_TRUE(tx.valid());
}

TEST(ClientPool, ARoutedReplyWakesTheCallsWaitingForTheEndpointAndOnlyThem) {
  ClientFixture f;
  auto conn = f.connection();
  std::vector<TestCall> calls;
  for (const char* id : {"a", "b", "c"}) {
    calls.push_back(f.call(conn, id));
    write_next(*conn);
  }
  // Nobody waits: a reply wakes nothing.
  const std::uint64_t quiet = f.pool->changed().arm().generation;
  EXPECT_FALSE(conn->route(reply_for("a")));
  EXPECT_EQ(f.pool->changed().arm().generation, quiet);
  // A call connects (the connection carries 2), the next waits for it: a
  // reply that frees a permit wakes that wait.
  ReserveStep opening = f.pool->reserve_step("x");
  ASSERT_EQ(opening.kind, Kind::connect);
  std::optional<ReserveStep> waiting = f.pool->reserve_step("y");
  ASSERT_EQ(waiting->kind, Kind::wait);
  asio::io_context io;
  bool woken = false;
  f.pool->changed().async_wait(waiting->ticket, asio::bind_executor(io, [&](std::error_code ec) { woken = !ec; }));
  io.poll();
  EXPECT_FALSE(woken);
  EXPECT_FALSE(conn->route(reply_for("b")));
  io.restart();
  io.poll();
  EXPECT_TRUE(woken);
  // A permit taken and given back unused (an entry refused) wakes it too.
  bool again = false;
  f.pool->changed().async_wait(f.pool->changed().arm(),
                               asio::bind_executor(io, [&](std::error_code ec) { again = !ec; }));
  conn->give_back(*conn->take_permit());
  io.restart();
  io.poll();
  EXPECT_TRUE(again);
  // Its step dropped, the call is no longer counted.
  waiting.reset();
  const std::uint64_t after = f.pool->changed().arm().generation;
  EXPECT_FALSE(conn->route(reply_for("c")));
  EXPECT_EQ(f.pool->changed().arm().generation, after);
}

TEST(ClientPool, FourFullConnectionsRefuseAtOnceOrWaitForAConnect) {
  ClientFixture f;
  std::vector<std::shared_ptr<ClientConnection>> conns;
  std::vector<ClientConnection::Reservation> held;
  for (int c = 0; c < 4; ++c) {
    conns.push_back(f.connection());
    for (std::uint64_t k = 0; k < kConnectionInFlight; ++k) {
      held.push_back(*conns.back()->try_reserve("h" + std::to_string(c) + "." + std::to_string(k)));
    }
  }
  EXPECT_EQ(f.pool->reserve_step("x").kind, Kind::full);
  // One freed permit is taken by the next call, on the connection that has it.
  held.erase(held.begin() + kConnectionInFlight * 2);
  ReserveStep step = f.pool->reserve_step("x");
  ASSERT_EQ(step.kind, Kind::reserved);
  EXPECT_EQ(step.reservation->connection, conns[2]);
  // A closed connection is pruned, and its place may be connected again.
  conns[0]->poison(CallError::not_delivered("x"), CallError::outcome_unknown("y"), true);
  ReserveStep reopen = f.pool->reserve_step("y");
  ASSERT_EQ(reopen.kind, Kind::connect);
  EXPECT_EQ(f.pool->open_connections().size(), 3u);
  // A connection carrying the id already is passed over.
  EXPECT_EQ(f.pool->reserve_step("h1.0").kind, Kind::wait);
}

TEST(ClientPool, LeastRecentlyUsedPoolIsEvictedAndItsConnectionsClosed) {
  auto client = ClientInner::create();
  auto first = client->pool("10.0.0.1:1");
  auto conn = ClientConnection::create(first, client, std::nullopt, std::nullopt);
  ConnectAttempt(first).finish(conn);
  std::vector<std::weak_ptr<ConnectionPool>> weak;  // endpoints 2 .. 256
  for (std::size_t k = 2; k <= kMaxPools; ++k) weak.push_back(client->pool("10.0.0." + std::to_string(k) + ":1"));
  EXPECT_EQ(client->stats().pools, kMaxPools);
  // Asking again refreshes the first; the second becomes the oldest.
  EXPECT_EQ(client->pool("10.0.0.1:1"), first);
  (void)client->pool("10.0.1.1:1");  // the 257th endpoint
  EXPECT_EQ(client->stats().pools, kMaxPools);
  EXPECT_TRUE(weak[0].expired());  // endpoint 2 was evicted
  EXPECT_FALSE(weak[1].expired());
  (void)client->pool("10.0.1.2:1");
  EXPECT_TRUE(weak[1].expired());  // then endpoint 3
  EXPECT_EQ(client->pool("10.0.0.1:1"), first);

  // A pool whose last reference goes closes its connections.
  client->drop_endpoint("10.0.0.1:1");
  client->drop_endpoint("no such endpoint");
  EXPECT_EQ(client->stats().pools, kMaxPools - 1);
  EXPECT_FALSE(conn->closed());  // `first` still holds the pool
  TestCall pending{"p", {}};
  {
    auto r = conn->try_reserve("p");
    auto base = try_admit_client(*client, *first, 8);
    auto [tx, rx] = make_one_shot<CallResult>();
    ASSERT_EQ(register_moved(*conn, "p", std::move(tx), ClientAdmission{std::move(*base), std::move(r->permit)}).result,
              EnterResult::entered);
    pending.rx = std::move(rx);
  }
  first.reset();
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(describe(outcome(pending)), "not delivered: endpoint pool closed");
  client->clear_pools();
  EXPECT_EQ(client->stats().pools, 0u);
  client->clear_pools();
}

TEST(ClientPool, StatsLimitsAndClosedConnectionsNotCounted) {
  ClientFixture f;
  ClientStats s = f.client->stats();
  EXPECT_EQ(s.pools, 1u);
  EXPECT_EQ(s.connections, 0u);
  EXPECT_EQ(s.in_flight, 0u);
  EXPECT_EQ(s.connection_limit, 256u);
  EXPECT_EQ(s.endpoint_connection_limit, 4u);
  EXPECT_EQ(s.connection_in_flight_limit, 128u);
  EXPECT_EQ(s.endpoint_in_flight_limit, 256u);
  EXPECT_EQ(s.process_in_flight_limit, 512u);
  auto a = f.connection();
  auto b = f.connection();
  TestCall call = f.call(a, "x");
  b->poison(CallError::not_delivered("x"), CallError::outcome_unknown("y"), true);
  s = f.client->stats();
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(s.in_flight, 1u);
  EXPECT_EQ(s.connections_opened, 2u);
}

TEST(ClientPool, AdmissionRefusalGivesBackWhatItTook) {
  ClientFixture f;
  // The frame budget refuses: the in-flight permits taken first come back.
  // (The client's bulk bytes, taken before the endpoint's refused, come back too.)
  EXPECT_FALSE(try_admit_client(*f.client, *f.pool, kEndpointBulkBytes + 1).has_value());
  EXPECT_EQ(f.client->in_flight()->available(), kProcessInFlight);
  EXPECT_EQ(f.pool->in_flight()->available(), kEndpointInFlight);
  EXPECT_EQ(f.client->frames().bulk_bytes_in_use(), 0u);
  // The endpoint's 256 in flight: the 257th is refused, the process permit returned.
  std::vector<ClientBaseAdmission> held;
  for (std::uint64_t k = 0; k < kEndpointInFlight; ++k) held.push_back(*try_admit_client(*f.client, *f.pool, 8));
  EXPECT_FALSE(try_admit_client(*f.client, *f.pool, 8).has_value());
  EXPECT_EQ(f.client->in_flight()->available(), kProcessInFlight - kEndpointInFlight);
  // Each admitted call holds its bytes in both scopes' small pools until it goes.
  EXPECT_EQ(f.client->frames().small_bytes_in_use(), kEndpointInFlight * 8);
  EXPECT_EQ(f.pool->frames().small_bytes_in_use(), kEndpointInFlight * 8);
  held.clear();
  EXPECT_EQ(f.client->frames().frames_in_use(), 0u);
  EXPECT_EQ(f.client->frames().small_bytes_in_use(), 0u);
  EXPECT_EQ(f.pool->frames().small_bytes_in_use(), 0u);
}

TEST(ClientPool, CallDeadlineSaturates) {
  const core::TimePoint now = core::Clock::now();
  EXPECT_EQ(call_deadline_ms(now, UINT64_MAX), core::TimePoint::max());
  EXPECT_EQ(call_deadline(now, std::chrono::nanoseconds::max()), core::TimePoint::max());
  EXPECT_EQ(call_deadline(now, std::chrono::nanoseconds(-5)), now);
  EXPECT_EQ(call_deadline_ms(now, 0), now);
  EXPECT_EQ(call_deadline_ms(now, 1500), now + std::chrono::milliseconds(1500));
}

TEST(ClientPool, TrackedDescriptorsAndTheForkCheck) {
  auto client = ClientInner::create();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  client->fds().track(fds[0]);
  {
    auto tracked = ClientTrackedFd::from_registered(fds[0], client);
    EXPECT_EQ(client->stats().tracked_connections, 1u);
  }
  EXPECT_EQ(client->stats().tracked_connections, 0u);
  EXPECT_TRUE(client->fds().snapshot().empty());
  client->fds().track(fds[0]);
  EXPECT_FALSE(client->fork_check().has_value());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child: refused with the fork text, the table's descriptor closed,
    // and the same again on a second call.
    auto e = client->fork_check();
    int code = 0;
    if (!e || e->kind() != CallError::Kind::NotDelivered || e->text() != kForkedText) code |= 1;
    if (::fcntl(fds[0], F_GETFD) != -1) code |= 2;
    if (!client->fds().snapshot().empty()) code |= 4;
    if (!client->fork_check().has_value()) code |= 8;
    // An awaited call ends at once with the same refusal, its token left
    // as it was.
    asio::io_context io;
    auto token = CallCancellation::create();
    std::optional<CallResult> awaited;
    proto::rpc::RpcRequest request;
    request.id = "f";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto call = exchange(client, request, "127.0.0.1:1", std::chrono::seconds(5), {}, token);
          awaited.emplace(co_await std::move(call));
        },
        asio::detached);
    io.run();
    if (!awaited || awaited->ok() || awaited->error().text() != kForkedText) code |= 16;
    if (token->cancelled()) code |= 32;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's descriptor is untouched.
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  client->fds().untrack(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace corvane::transport::client
