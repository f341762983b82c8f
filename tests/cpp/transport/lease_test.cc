/*
 * Tests admit_reply_blobs and LeaseTable. admit_reply_blobs measures a reply's BlobRefs, checks
 * them against per-reply limits, then takes references and bytes from the process, server and
 * connection budgets. LeaseTable holds admitted blobs per reply id, each with a deadline. Budgets
 * supplies the three levels with room to spare, and idle reports whether all are back to zero.
 * FakeBlob lets measure_reply_blobs see sizes no real payload could hold. The tests cover
 * deduplication, the wording of refusals, overflow, and how table changes move the read deadline
 * and release budgets.
 */
#include "transport/server/lease.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvane::transport::server {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

blob::BlobRef blob(std::uint64_t size) {
  proto::Bytes payload(size, 3);
  return blob::BlobRef::from_bytes_with_limit(payload, size).value();
}

// A stand-in handle for sizes no memory holds.
struct FakeBlob {
  // Each default FakeBlob gets its own pointer and so its own identity through inner; a null id
  // makes the handle closed.
  std::shared_ptr<int> id = std::make_shared<int>(0);
  std::uint64_t bytes = 0;
  bool is_open() const { return id != nullptr; }
  const void* inner() const { return id.get(); }
  std::uint64_t size() const { return bytes; }
};

struct Budgets {
  std::shared_ptr<BlobReplyBudget> process = BlobReplyBudget::create(2048, 1u << 30);
  std::shared_ptr<BlobReplyBudget> server = BlobReplyBudget::create(512, 1u << 30);
  std::shared_ptr<BlobReplyBudget> connection = BlobReplyBudget::create(128, 1u << 29);

  Result<AdmittedReplyBlobs, std::string> admit(std::vector<blob::BlobRef> blobs, ReplyBlobLimits limits = {64, 1u << 29}) {
    return admit_reply_blobs(std::move(blobs), limits, *process, *server, *connection);
  }
  bool idle() const {
    for (auto* b : {process.get(), server.get(), connection.get()}) {
      if (b->usage().references != 0 || b->usage().bytes != 0) return false;
    }
    return true;
  }
};

TEST(AdmitReplyBlobs, SameBlobListedThriceIsLeasedOnce) {
  Budgets b;
  auto one = blob(100);
  blob::BlobRef closed;
  auto admitted = b.admit({one, one, closed, one, closed});
  ASSERT_TRUE(admitted.ok()) << admitted.error();
  EXPECT_EQ(admitted->count, 3u);  // the blob, then each closed BlobRef
  EXPECT_EQ(b.connection->usage().references, 3u);
  // Each kept BlobRef costs its size plus 32, and the two closed ones are kept separately: 100 +
  // 32 + 0 + 32 + 0 + 32 = 196.
  EXPECT_EQ(b.connection->usage().bytes, 100u + 32 + 32 + 32);
  EXPECT_EQ(b.process->usage().bytes, 196u);
  EXPECT_EQ(blob::rpc_owner_slots_in_use(), 1u);  // parked for a forked child
  { auto dropped = std::move(admitted).value(); }
  EXPECT_TRUE(b.idle());
  EXPECT_EQ(blob::rpc_owner_slots_in_use(), 0u);

  // Two closed handles and one open empty one give 3 × 32 = 96, so the 5 stated on each closed
  // handle is not counted.
  auto m = measure_reply_blobs(std::vector<FakeBlob>{{nullptr, 5}, {}, {nullptr, 5}});
  EXPECT_EQ(m.kept.size(), 3u);
  EXPECT_EQ(m.bytes, 96u);
}

TEST(AdmitReplyBlobs, RefusalsNameTheLimitAndTakeNothing) {
  Budgets b;
  std::vector<blob::BlobRef> many;
  for (int k = 0; k < 65; ++k) many.push_back(blob(1));
  // 65 distinct blobs against a limit of 64 are refused before any budget is touched.
  auto r = b.admit(many, {64, 1u << 29});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "reply contains 65 unique BlobRefs, above the limit of 64");
  EXPECT_TRUE(b.idle());
  EXPECT_EQ(blob::rpc_owner_slots_in_use(), 0u);

  // Two distinct 1000-byte blobs cost 2 × (1000 + 32) = 2064, one over the limit of 2063.
  r = b.admit({blob(1000), blob(1000)}, {64, 2063});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "reply contains 2064 BlobRef bytes, above the limit of 2063");

  // Sizes no memory holds go through the measuring step alone.
  auto huge = measure_reply_blobs(std::vector<FakeBlob>{{std::make_shared<int>(0), UINT64_MAX}, {}});
  // Adding the per-entry costs to a UINT64_MAX size cannot fit in 64 bits, so overflowed is set.
  EXPECT_TRUE(huge.overflowed);
  // Overflow is reported even against a byte limit of UINT64_MAX.
  auto s = check_reply_blob_limits(huge.kept.size(), huge.bytes, huge.overflowed, {64, UINT64_MAX});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "BlobRef reply byte count overflowed");

  // The connection's budget (128 references) refuses; wider ones gave back.
  auto small = BlobReplyBudget::create(1, 1u << 20);
  auto one = blob(10);
  auto first = admit_reply_blobs({one}, {64, 1u << 20}, *b.process, *b.server, *small);
  ASSERT_TRUE(first.ok());
  auto second = admit_reply_blobs({blob(10)}, {64, 1u << 20}, *b.process, *b.server, *small);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "connection BlobRef reply budget is full");
  // Only the first admission's reference remains at process level, so the second returned what it
  // had taken there.
  EXPECT_EQ(b.process->usage().references, 1u);

  // Exactly at the limits is granted.
  auto exact = b.admit({blob(1000), blob(1000)}, {2, 2064});
  EXPECT_TRUE(exact.ok());
}

// Admits one 10-byte blob and wraps it with the given deadline; each call takes one reference from
// every level.
BlobResponseLease lease(Budgets& b, steady_clock::time_point deadline) {
  auto admitted = b.admit({blob(10)});
  EXPECT_TRUE(admitted.ok());
  return BlobResponseLease{std::move(admitted).value(), deadline};
}

TEST(LeaseTable, ReplaceRemoveClearAndTheReadDeadline) {
  Budgets b;
  LeaseTable t;
  const auto now = steady_clock::now();
  // An empty table bounds the read by kIdleReadTimeout alone.
  EXPECT_EQ(t.read_deadline(now), now + kIdleReadTimeout);
  EXPECT_FALSE(t.earliest_deadline());

  t.insert("a", lease(b, now + seconds(60)));
  t.insert("b", lease(b, now + seconds(30)));
  EXPECT_EQ(b.connection->usage().references, 2u);
  // Whatever its distance, the earliest lease bounds the read.
  EXPECT_EQ(t.read_deadline(now), now + seconds(30));
  EXPECT_TRUE(t.contains("a"));
  EXPECT_FALSE(t.contains("c"));

  // A later lease for the same id replaces and drops the earlier one.
  t.insert("a", lease(b, now + seconds(90)));
  // Two owner slots remain, because the replaced lease released its own slot.
  EXPECT_EQ(blob::rpc_owner_slots_in_use(), 2u);
  EXPECT_EQ(t.size(), 2u);
  // Connection references stay at 2, since the replaced lease gave its reference back.
  EXPECT_EQ(b.connection->usage().references, 2u);

  EXPECT_FALSE(t.remove("c"));
  EXPECT_TRUE(t.remove("b"));
  // With b removed, a's replacement lease at 90 s is now the earliest.
  EXPECT_EQ(t.read_deadline(now), now + seconds(90));
  EXPECT_EQ(b.server->usage().references, 1u);
  // clear drops every remaining lease, which returns all three budgets to zero.
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(b.idle());
}

}  // namespace
}  // namespace corvane::transport::server
