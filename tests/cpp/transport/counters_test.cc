/*
 * Tests two server pieces. Flight ties one call to the shared ServerCounters and an optional
 * semaphore permit. read_stats folds the counters, connection permits, frame budgets and the reply
 * budget into one ServerStats. The first test shows that complete frees the permit and lowers
 * in_flight at once, that only the first complete is counted, and that a Flight destroyed without
 * complete counts as a failed call. The second takes known amounts from each budget and checks
 * that the snapshot reports exactly those.
 */
#include "transport/server/counters.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::transport::server {
namespace {

TEST(Flight, CountsOnceFreesThePermitEarlyAndCountsAnAbandonedTaskAsFailed) {
  auto counters = std::make_shared<ServerCounters>();
  auto sem = Semaphore::create(2);
  {
    Flight a(counters, SemaphorePermit::try_acquire(sem, 1));
    Flight b(counters, SemaphorePermit::try_acquire(sem, 1));
    EXPECT_EQ(counters->in_flight.load(), 2u);
    EXPECT_EQ(counters->peak_in_flight.load(), 2u);
    // Completing frees the permit and lowers in_flight right away, before the Flight itself is
    // destroyed.
    a.complete(true);
    EXPECT_EQ(sem->available(), 1u);  // free before the reply is written
    EXPECT_EQ(counters->in_flight.load(), 1u);
    b.complete(false);
    // This repeated complete is ignored: after the scope, calls is 2 and failed is 1.
    b.complete(false);
  }
  EXPECT_EQ(counters->calls.load(), 2u);
  EXPECT_EQ(counters->failed.load(), 1u);
  { Flight dropped(counters, std::nullopt); }  // ended before counting
  EXPECT_EQ(counters->calls.load(), 3u);
  EXPECT_EQ(counters->failed.load(), 2u);
  EXPECT_EQ(counters->in_flight.load(), 0u);
  // The peak keeps the highest value seen, 2, after in_flight has gone back to 0.
  EXPECT_EQ(counters->peak_in_flight.load(), 2u);
  EXPECT_EQ(sem->available(), 2u);
}

TEST(ServerStats, ThisServersCountersAndBudgetsInUse) {
  ServerCounters counters;
  counters.calls = 9;
  counters.refused = 2;
  counters.connections_refused = 1;
  counters.failed = 3;
  // 2999999 ns is 2.999999 ms, which read_stats reports as 2.
  counters.busy_nanos = 2999999;  // whole milliseconds, rounded down
  auto connections = Semaphore::create(kServerConnections);
  auto frames = FrameBudgets::create(kServerFrames, kServerSmallBytes, kServerBulkBytes);
  auto process_frames = server_global_frames();
  auto replies = BlobReplyBudget::create(512, 1u << 30);
  auto c1 = SemaphorePermit::try_acquire(connections, 1);
  auto c2 = SemaphorePermit::try_acquire(connections, 1);
  auto small = try_admit_frame(*process_frames, *frames, 100);
  // One byte over kSmallFrameBytes puts this frame in the bulk bytes, while the 100-byte frame
  // stays in the small bytes.
  auto bulk = try_admit_frame(*process_frames, *frames, kSmallFrameBytes + 1);
  auto lease = replies->try_acquire(3, 96);
  ASSERT_TRUE(c1 && c2 && small && bulk && lease);

  ServerStats s = read_stats(counters, *connections, kServerConnections, *frames, *replies);
  EXPECT_EQ(s.calls, 9u);
  EXPECT_EQ(s.refused, 2u);
  EXPECT_EQ(s.connections_refused, 1u);
  EXPECT_EQ(s.failed, 3u);
  EXPECT_EQ(s.busy_ms, 2u);
  EXPECT_EQ(s.connections, 2u);
  EXPECT_EQ(s.frames_in_flight, 2u);
  EXPECT_EQ(s.small_frame_bytes, 100u);
  EXPECT_EQ(s.bulk_frame_bytes, kSmallFrameBytes + 1);
  EXPECT_EQ(s.unacked_blob_refs, 3u);
  EXPECT_EQ(s.unacked_blob_bytes, 96u);
}

}  // namespace
}  // namespace corvane::transport::server
