#include "transport/server/connection_state.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <thread>
#include <vector>

namespace corvane::transport::server {
namespace {

using proto::rpc::RpcReply;
using proto::rpc::RpcStatus;
using std::chrono::steady_clock;

// The limits the Python layer uses.
struct Fixture {
  std::shared_ptr<BlobReplyBudget> process = BlobReplyBudget::create(2048, 2147483648);
  std::shared_ptr<BlobReplyBudget> server = BlobReplyBudget::create(512, 1073741824);
  ConnectionState state{process, server,
                        ConnectionLimits{{64, 536870912}, 128, 536870912, std::chrono::milliseconds(250)}};

  bool budgets_idle() const {
    return process->usage().references == 0 && server->usage().references == 0 &&
           state.connection_replies().usage().references == 0;
  }
};

RpcReply success(std::string id) {
  RpcReply r;
  r.id = std::move(id);
  r.batch_index = 1;
  r.body.bytes = {1, 2};
  return r;
}

blob::BlobRef blob(std::uint64_t size = 100) {
  proto::Bytes payload(size, 7);
  return blob::BlobRef::from_bytes_with_limit(payload, size).value();
}

TEST(ConnectionState, InFlightIdsAndTokens) {
  Fixture f;
  EXPECT_TRUE(f.state.try_start("a"));
  EXPECT_FALSE(f.state.try_start("a"));
  EXPECT_TRUE(f.state.try_start("b"));
  f.state.unstart("b");  // refused at the concurrency limit: the id is free again
  EXPECT_TRUE(f.state.try_start("b"));
  auto ta = f.state.register_cancellation("a");
  auto tb = f.state.register_cancellation("b");
  EXPECT_EQ(f.state.in_flight(), 2u);
  f.state.finish("b");
  EXPECT_EQ(f.state.in_flight(), 1u);
  EXPECT_TRUE(f.state.try_start("b"));
  f.state.finish("b");

  EXPECT_TRUE(f.state.close());
  EXPECT_FALSE(f.state.close());
  EXPECT_TRUE(ta.is_cancelled());
  EXPECT_FALSE(tb.is_cancelled());  // its request had finished
  EXPECT_EQ(f.state.in_flight(), 1u);  // close leaves the entries to their tasks
  // A request registered after the close starts cancelled.
  EXPECT_TRUE(f.state.try_start("late"));
  EXPECT_TRUE(f.state.register_cancellation("late").is_cancelled());
}

TEST(ConnectionState, LeaseUntilAcknowledgedAndItsDeadline) {
  Fixture f;
  RpcReply none = success("n");
  f.state.admit_blob_response(none, {});
  EXPECT_FALSE(none.blobs);
  EXPECT_FALSE(f.state.has_unacknowledged_blobs("n"));

  const auto before = steady_clock::now();
  RpcReply r = success("r1");
  auto b = blob();
  f.state.admit_blob_response(r, {b, b});
  EXPECT_TRUE(r.blobs);
  EXPECT_EQ(r.status, RpcStatus::success);
  EXPECT_EQ(r.batch_index, 1);
  EXPECT_TRUE(f.state.has_unacknowledged_blobs("r1"));
  EXPECT_EQ(f.state.connection_replies().usage().bytes, 132u);
  // The lease's deadline, not the idle limit, bounds the read.
  auto deadline = f.state.read_deadline(steady_clock::now());
  EXPECT_GE(deadline, before + std::chrono::milliseconds(250));
  EXPECT_LE(deadline, steady_clock::now() + std::chrono::milliseconds(250));

  f.state.acknowledge_blobs("other");  // unknown id: nothing changes
  EXPECT_TRUE(f.state.has_unacknowledged_blobs("r1"));
  f.state.acknowledge_blobs("r1");
  EXPECT_FALSE(f.state.has_unacknowledged_blobs("r1"));
  EXPECT_TRUE(f.budgets_idle());
  EXPECT_EQ(blob::rpc_owner_slots_in_use(), 0u);

  RpcReply again = success("r2");
  f.state.admit_blob_response(again, {blob()});
  f.state.drop_lease("r2");  // its write failed
  EXPECT_TRUE(f.budgets_idle());
}

TEST(ConnectionState, RefusedBlobsTurnTheReplyIntoABlobError) {
  Fixture f;
  std::vector<blob::BlobRef> many;
  for (int k = 0; k < 65; ++k) many.push_back(blob(1));
  RpcReply r = success("r");
  r.completed = 2;
  f.state.admit_blob_response(r, std::move(many));
  EXPECT_EQ(r.id, "r");
  EXPECT_EQ(r.status, RpcStatus::internal);
  EXPECT_FALSE(r.blobs || r.batch_index || r.completed);
  EXPECT_TRUE(r.body.bytes.empty());
  EXPECT_EQ(r.error->type, "BlobError");
  EXPECT_EQ(r.error->message, "reply contains 65 unique BlobRefs, above the limit of 64");
  EXPECT_FALSE(f.state.has_unacknowledged_blobs("r"));
  EXPECT_TRUE(f.budgets_idle());
}

asio::awaitable<void> wait_ticket(core::Notification& n, core::NotifyTicket t, int* woken) {
  co_await n.wait(t);
  ++*woken;
}

TEST(ConnectionState, CloseDropsLeasesAndWakesTheConnectionTask) {
  Fixture f;
  RpcReply r = success("r");
  f.state.admit_blob_response(r, {blob()});
  asio::io_context ctx;
  int woken = 0;
  // Armed before the state changes, as the connection task does.
  auto lease_ticket = f.state.lease_notify().arm();
  auto closed_ticket = f.state.closed_notify().arm();
  f.state.acknowledge_blobs("nothing");  // an acknowledgement without a lease still wakes
  asio::co_spawn(ctx, wait_ticket(f.state.lease_notify(), lease_ticket, &woken), asio::detached);
  ctx.run();
  EXPECT_EQ(woken, 1);

  asio::co_spawn(ctx, wait_ticket(f.state.closed_notify(), closed_ticket, &woken), asio::detached);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(f.state.close());
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(f.state.has_unacknowledged_blobs("r"));
  EXPECT_TRUE(f.budgets_idle());

  RpcReply late = success("late");
  f.state.admit_blob_response(late, {blob()});  // a request task finishing after the close
  EXPECT_FALSE(f.state.has_unacknowledged_blobs("late"));
  EXPECT_TRUE(f.budgets_idle());
}

// Request tasks of one connection leasing and acknowledging at once while
// the connection closes: afterwards no lease and no budget share is left.
// Small enough for ThreadSanitizer.
TEST(ConnectionStateConcurrency, TasksLeaseAndAcknowledgeWhileTheConnectionCloses) {
  Fixture f;
  std::vector<CancellationToken> tokens[4];
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto shared = blob(10);
      started.fetch_add(1);
      for (int k = 0; k < 300; ++k) {
        std::string id = std::to_string(t) + "-" + std::to_string(k);
        if (!f.state.try_start(id)) continue;
        tokens[t].push_back(f.state.register_cancellation(id));
        RpcReply r = success(id);
        f.state.admit_blob_response(r, {shared});
        if (k % 3 != 0) f.state.acknowledge_blobs(id);
        f.state.finish(id);
      }
    });
  }
  while (started.load() < 4) std::this_thread::yield();
  EXPECT_TRUE(f.state.close());
  for (auto& th : threads) th.join();
  EXPECT_TRUE(f.budgets_idle());
  EXPECT_EQ(f.state.in_flight(), 0u);
  // Every request that registered after the close got a cancelled token.
  EXPECT_TRUE(f.state.try_start("after"));
  EXPECT_TRUE(f.state.register_cancellation("after").is_cancelled());
}

}  // namespace
}  // namespace corvane::transport::server
