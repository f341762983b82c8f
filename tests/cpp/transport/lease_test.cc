#include "transport/server/lease.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvane::transport::server {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

ReplyBlob blob(std::uint64_t size) { return {std::make_shared<int>(0), size}; }

struct Budgets {
  std::shared_ptr<BlobReplyBudget> process = BlobReplyBudget::create(2048, 1u << 30);
  std::shared_ptr<BlobReplyBudget> server = BlobReplyBudget::create(512, 1u << 30);
  std::shared_ptr<BlobReplyBudget> connection = BlobReplyBudget::create(128, 1u << 29);

  Result<AdmittedReplyBlobs, std::string> admit(std::vector<ReplyBlob> blobs, ReplyBlobLimits limits = {64, 1u << 29}) {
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
  auto closed = ReplyBlob{nullptr, 999};
  auto admitted = b.admit({one, one, closed, one, closed});
  ASSERT_TRUE(admitted.ok()) << admitted.error();
  ASSERT_EQ(admitted->kept.size(), 3u);  // the blob, then each closed BlobRef
  EXPECT_EQ(admitted->kept[0].inner, one.inner);
  EXPECT_EQ(b.connection->usage().references, 3u);
  EXPECT_EQ(b.connection->usage().bytes, 100u + 32 + 32 + 32);
  EXPECT_EQ(b.process->usage().bytes, 196u);
  EXPECT_EQ(one.inner.use_count(), 2);  // held by the test and the lease
  { auto dropped = std::move(admitted).value(); }
  EXPECT_TRUE(b.idle());
  EXPECT_EQ(one.inner.use_count(), 1);
}

TEST(AdmitReplyBlobs, RefusalsNameTheLimitAndTakeNothing) {
  Budgets b;
  std::vector<ReplyBlob> many;
  for (int k = 0; k < 65; ++k) many.push_back(blob(1));
  std::weak_ptr<const void> first = many[0].inner;

  struct Case {
    const char* what;
    std::vector<ReplyBlob> blobs;
    ReplyBlobLimits limits;
    std::string text;
  };
  std::vector<Case> cases = {
      {"65 distinct over 64", many, {64, 1u << 29}, "reply contains 65 unique BlobRefs, above the limit of 64"},
      {"bytes over the reply limit", {blob(1000), blob(1000)}, {64, 2063},
       "reply contains 2064 BlobRef bytes, above the limit of 2063"},
      {"one size saturates, the sum overflows", {blob(UINT64_MAX), blob(0)}, {64, UINT64_MAX},
       "BlobRef reply byte count overflowed"},
      {"connection budget", {blob((1u << 29) - 31)}, {64, UINT64_MAX}, "connection BlobRef reply budget is full"},
  };
  for (auto& c : cases) {
    auto r = b.admit(std::move(c.blobs), c.limits);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
    EXPECT_TRUE(b.idle()) << c.what;
  }
  many.clear();
  EXPECT_TRUE(first.expired());  // a refused reply drops its BlobRefs

  // Exactly at the limits is granted.
  auto exact = b.admit({blob(1000), blob(1000)}, {2, 2064});
  EXPECT_TRUE(exact.ok());
  auto saturated = b.admit({blob(UINT64_MAX)}, {64, UINT64_MAX});
  ASSERT_FALSE(saturated.ok());
  EXPECT_EQ(saturated.error(), "process BlobRef reply budget is full");
}

BlobResponseLease lease(Budgets& b, steady_clock::time_point deadline, std::shared_ptr<int> keep = nullptr) {
  ReplyBlob rb{keep ? keep : std::make_shared<int>(0), 10};
  auto admitted = b.admit({rb});
  EXPECT_TRUE(admitted.ok());
  return BlobResponseLease{std::move(admitted).value(), deadline};
}

TEST(LeaseTable, ReplaceRemoveClearAndTheReadDeadline) {
  Budgets b;
  LeaseTable t;
  const auto now = steady_clock::now();
  EXPECT_EQ(t.read_deadline(now), now + kIdleReadTimeout);
  EXPECT_FALSE(t.earliest_deadline());

  auto kept = std::make_shared<int>(1);
  t.insert("a", lease(b, now + seconds(60), kept));
  t.insert("b", lease(b, now + seconds(30)));
  EXPECT_EQ(b.connection->usage().references, 2u);
  // Whatever its distance, the earliest lease bounds the read.
  EXPECT_EQ(t.read_deadline(now), now + seconds(30));
  EXPECT_TRUE(t.contains("a"));
  EXPECT_FALSE(t.contains("c"));

  // A later lease for the same id replaces and drops the earlier one.
  t.insert("a", lease(b, now + seconds(90)));
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(b.connection->usage().references, 2u);

  EXPECT_FALSE(t.remove("c"));
  EXPECT_TRUE(t.remove("b"));
  EXPECT_EQ(t.read_deadline(now), now + seconds(90));
  EXPECT_EQ(b.server->usage().references, 1u);
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(b.idle());
}

}  // namespace
}  // namespace corvane::transport::server
