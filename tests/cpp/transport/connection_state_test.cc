#include "transport/server/connection_state.h"

#include <gtest/gtest.h>

#include <atomic>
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

// An id whose reply went out is free before its request's end arrives; that
// late end leaves the newer request's entry (and its token) alone.
TEST(ConnectionState, AnIdIsFreeOnceItsReplyIsOutAndTheLateEndLeavesTheNewer) {
  Fixture f;
  std::atomic<bool> first_replied{false};
  std::atomic<bool> second_replied{false};
  const int first = 1, second = 2;
  ASSERT_TRUE(f.state.try_start("x"));
  (void)f.state.register_cancellation("x", &first, &first_replied);
  EXPECT_FALSE(f.state.try_start("x"));  // still running: a duplicate
  first_replied.store(true);
  ASSERT_TRUE(f.state.try_start("x"));
  auto token = f.state.register_cancellation("x", &second, &second_replied);
  f.state.finish("x", &first);  // the first request's late end
  EXPECT_EQ(f.state.in_flight(), 1u);
  EXPECT_FALSE(f.state.try_start("x"));  // the second is still running
  EXPECT_TRUE(f.state.close());
  EXPECT_TRUE(token.is_cancelled());
  f.state.finish("x", &second);
  EXPECT_EQ(f.state.in_flight(), 0u);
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

TEST(ConnectionState, CloseCancelsTokensAndDropsLeases) {
  Fixture f;
  ASSERT_TRUE(f.state.try_start("r"));
  CancellationToken token = f.state.register_cancellation("r");
  RpcReply r = success("r");
  f.state.admit_blob_response(r, {blob()});
  f.state.acknowledge_blobs("nothing");  // an acknowledgement without a lease changes nothing
  EXPECT_TRUE(f.state.has_unacknowledged_blobs("r"));

  EXPECT_TRUE(f.state.close());
  EXPECT_FALSE(f.state.close());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(f.state.has_unacknowledged_blobs("r"));
  EXPECT_TRUE(f.budgets_idle());

  RpcReply late = success("late");
  f.state.admit_blob_response(late, {blob()});  // a request task finishing after the close
  EXPECT_FALSE(f.state.has_unacknowledged_blobs("late"));
  EXPECT_TRUE(f.budgets_idle());
  // A request that registers after the close gets a cancelled token.
  EXPECT_TRUE(f.state.try_start("after"));
  EXPECT_TRUE(f.state.register_cancellation("after").is_cancelled());
  f.state.finish("r");
  f.state.finish("after");
  EXPECT_EQ(f.state.in_flight(), 0u);
}

}  // namespace
}  // namespace corvane::transport::server
