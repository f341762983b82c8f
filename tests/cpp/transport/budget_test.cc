/*
 * Tests for the transport budgets: semaphores whose capacity is clamped, permits that give back on
 * drop, frame admission across a wider and a narrower scope with small and bulk byte pools, frame
 * intake charged byte by byte, connection admission, and BlobRef reply budgets in three scopes
 * with a reset for after fork. The tests take permits through try_ calls that return guards
 * testable as bool. They check the available, in-use and usage counters before and after, so a
 * refusal must leave every counter unchanged and dropping a guard must restore it. The last test
 * repeats this from eight threads at once.
 */
#include "transport/budget.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace corvane::transport {
namespace {

// Every semaphore of two scopes, to show that a refusal left them as they were.
std::array<std::uint64_t, 6> available(const FrameBudgets& a, const FrameBudgets& b) {
  // Six counters in one array, so a single comparison catches a leak or an extra charge in any
  // pool of either scope.
  return {a.frames()->available(),     a.small_bytes()->available(), a.bulk_bytes()->available(),
          b.frames()->available(),     b.small_bytes()->available(), b.bulk_bytes()->available()};
}

TEST(Semaphore, CapacityAboveTheRangeIsClampedNotWrapped) {
  EXPECT_EQ(Semaphore::create(UINT64_MAX)->available(), Semaphore::kMaxPermits);
  EXPECT_EQ(Semaphore::create(Semaphore::kMaxPermits + 1)->available(), Semaphore::kMaxPermits);
  EXPECT_EQ(Semaphore::create(Semaphore::kMaxPermits)->available(), Semaphore::kMaxPermits);
  auto huge = Semaphore::create(std::uint64_t{1} << 63);
  EXPECT_TRUE(huge->try_acquire(1));
  // A frame capacity far above the range still shows nothing in use when the budgets are built.
  EXPECT_EQ(FrameBudgets(UINT64_MAX, 1, 1).frames_in_use(), 0u);
}

TEST(SemaphorePermit, ReleasesOnceWhenDroppedMovedOrReset) {
  auto sem = Semaphore::create(5);
  {
    auto p = SemaphorePermit::try_acquire(sem, 3);
    ASSERT_TRUE(p);
    EXPECT_EQ(sem->available(), 2u);
    // Three asked with two left fails outright; it does not take the two that remain.
    EXPECT_FALSE(SemaphorePermit::try_acquire(sem, 3));  // all or nothing
    EXPECT_EQ(sem->available(), 2u);
    // The move carries the count of 3 with it, so the moved-from permit reports 0 and resetting it
    // releases nothing.
    SemaphorePermit moved = std::move(*p);
    EXPECT_EQ(p->count(), 0u);
    p.reset();  // the moved-from guard gives back nothing
    EXPECT_EQ(sem->available(), 2u);
    SemaphorePermit other;
    // Move assignment keeps a single holder; the 3 permits come back only when `other` leaves the
    // scope below.
    other = std::move(moved);
    EXPECT_EQ(sem->available(), 2u);
  }
  EXPECT_EQ(sem->available(), 5u);
  auto p = SemaphorePermit::try_acquire(sem, 5);
  ASSERT_TRUE(p);
  p->reset();
  // A second reset releases nothing, so the count stays at 5 after two resets.
  p->reset();
  EXPECT_EQ(sem->available(), 5u);
}

TEST(FrameAdmission, SmallAndBulkPoolsSplitAtOneMebibyte) {
  auto wider = FrameBudgets::create(4, 4u << 20, 8u << 20);
  auto narrower = FrameBudgets::create(2, 2u << 20, 4u << 20);
  {
    // A frame of exactly kSmallFrameBytes is charged to the small pool of both scopes; one byte
    // more goes to the bulk pools.
    auto small = try_admit_frame(*wider, *narrower, kSmallFrameBytes);
    ASSERT_TRUE(small);
    EXPECT_EQ(wider->small_bytes_in_use(), kSmallFrameBytes);
    EXPECT_EQ(narrower->small_bytes_in_use(), kSmallFrameBytes);
    EXPECT_EQ(narrower->bulk_bytes_in_use(), 0u);
    auto bulk = try_admit_frame(*wider, *narrower, kSmallFrameBytes + 1);
    ASSERT_TRUE(bulk);
    EXPECT_EQ(wider->bulk_bytes_in_use(), kSmallFrameBytes + 1);
    EXPECT_EQ(narrower->bulk_bytes_in_use(), kSmallFrameBytes + 1);
    EXPECT_EQ(wider->frames_in_use(), 2u);
    EXPECT_EQ(narrower->frames_in_use(), 2u);
  }
  // Budgets built fresh with the same capacities give the expected values, so all four charges
  // came back.
  EXPECT_EQ(available(*wider, *narrower), available(*FrameBudgets::create(4, 4u << 20, 8u << 20),
                                                    *FrameBudgets::create(2, 2u << 20, 4u << 20)));
}

TEST(FrameAdmission, EveryRefusalGivesBackExactlyWhatItTook) {
  auto wider = FrameBudgets::create(8, 1000, 1u << 30);
  auto narrower = FrameBudgets::create(8, 500, 1u << 30);
  // Six of the wider scope's 8 frames are held, leaving 2 for the frame cases further down.
  auto hold_wider_frames = SemaphorePermit::try_acquire(wider->frames(), 6);
  ASSERT_TRUE(hold_wider_frames);
  const auto before = available(*wider, *narrower);

  struct Case {
    const char* what;
    std::uint64_t length;
  };
  // 501 is over the narrower scope's 500 small bytes, 1001 is over the wider scope's 1000, and (1
  // << 30) + 1 is over both bulk pools of 1 << 30.
  for (const Case& c : {Case{"length that does not fit 32 bits", std::uint64_t{1} << 32},
                        Case{"far over 32 bits", UINT64_MAX},
                        Case{"narrower scope lacks bytes", 501},
                        Case{"wider scope lacks bytes", 1001},
                        Case{"bulk frame over both bulk pools", (std::uint64_t{1} << 30) + 1}}) {
    EXPECT_FALSE(try_admit_frame(*wider, *narrower, c.length)) << c.what;
    EXPECT_EQ(available(*wider, *narrower), before) << c.what;
  }

  // Wider scope out of frames; then the narrower one.
  auto a = try_admit_frame(*wider, *narrower, 1);
  auto b = try_admit_frame(*wider, *narrower, 1);
  ASSERT_TRUE(a && b);
  const auto full = available(*wider, *narrower);
  // 6 held plus a and b uses all 8 wider frames. The narrower scope still has room, and its
  // counters must not move.
  EXPECT_FALSE(try_admit_frame(*wider, *narrower, 1));
  EXPECT_EQ(available(*wider, *narrower), full);
  // Freeing the 6 gives the wider scope room, while holding 6 narrower frames (plus a and b) makes
  // the narrower scope the full one.
  hold_wider_frames->reset();
  auto hold_narrower = SemaphorePermit::try_acquire(narrower->frames(), 6);
  ASSERT_TRUE(hold_narrower);
  const auto narrow_full = available(*wider, *narrower);
  EXPECT_FALSE(try_admit_frame(*wider, *narrower, 1));
  EXPECT_EQ(available(*wider, *narrower), narrow_full);
}

TEST(FrameAdmission, ServerScopeRefusesThe129thFrameWhileTheProcessHasRoom) {
  auto process = FrameBudgets::create(kProcessServerFrames, kProcessServerSmallBytes, kProcessServerBulkBytes);
  auto server = FrameBudgets::create(kServerFrames, kServerSmallBytes, kServerBulkBytes);
  std::vector<FrameAdmission> held;
  for (std::uint64_t k = 0; k < kServerFrames; ++k) {
    auto a = try_admit_frame(*process, *server, 64);
    ASSERT_TRUE(a) << k;
    held.push_back(std::move(*a));
  }
  EXPECT_FALSE(try_admit_frame(*process, *server, 64));
  // The refused 129th attempt left no extra frame held in the process scope.
  EXPECT_EQ(process->frames_in_use(), kServerFrames);
  held.pop_back();
  EXPECT_TRUE(try_admit_frame(*process, *server, 64));
}

// A frame still arriving holds only the bytes charged so far, both scopes
// alike; a refused charge takes nothing, and the frame permits come last.
TEST(FrameIntake, ChargesAsBytesArriveAndTakesTheFrameWhenWhole) {
  auto wider = FrameBudgets::create(4, 1000, 100000);
  // The narrower scope has one frame and 600 small bytes, so two 500-byte frames cannot both
  // finish.
  auto narrower = FrameBudgets::create(1, 600, 100000);
  {
    FrameIntake a(*wider, *narrower, 500);
    EXPECT_EQ(narrower->small_bytes_in_use(), 0u);
    EXPECT_TRUE(a.grow(200));
    // Charges stop at the frame's length of 500, whatever the request.
    EXPECT_TRUE(a.grow(900));  // capped at the frame's length
    EXPECT_EQ(a.charged(), 500u);
    EXPECT_EQ(wider->small_bytes_in_use(), 500u);
    FrameIntake b(*wider, *narrower, 500);
    // 600 − 500 leaves 100 in the narrower scope: 101 is refused whole, and 100 fits exactly.
    EXPECT_FALSE(b.grow(101));  // the narrower scope has 100 left
    EXPECT_EQ(b.charged(), 0u);
    EXPECT_EQ(wider->small_bytes_in_use(), 500u);
    EXPECT_TRUE(b.grow(100));
    // Completing takes the frame permits in both scopes, including the narrower scope's only
    // frame.
    auto whole = a.complete();
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(narrower->frames_in_use(), 1u);
    // The narrower scope's small bytes are all gone (500 + 100 = 600), so b cannot charge any
    // more.
    EXPECT_TRUE(b.grow(400) == false);
    EXPECT_FALSE(b.complete().has_value());  // the narrower scope's one frame is taken
    EXPECT_EQ(narrower->frames_in_use(), 1u);
    // After b's refused completion, one frame is held in each scope: a's.
    EXPECT_EQ(wider->frames_in_use(), 1u);
  }
  // Leaving the scope drops `whole` and both intakes, so the bytes and the frames all come back.
  EXPECT_EQ(wider->small_bytes_in_use(), 0u);
  EXPECT_EQ(narrower->small_bytes_in_use(), 0u);
  EXPECT_EQ(wider->frames_in_use(), 0u);
}

TEST(ConnectionAdmission, ServerRefusalReturnsTheProcessPermit) {
  auto process = Semaphore::create(3);
  auto server = Semaphore::create(1);
  auto first = try_admit_connection(process, server);
  ASSERT_TRUE(first);
  // The server scope has one slot, so it refuses. The process count of 2 shows that the refused
  // attempt returned its process permit.
  EXPECT_FALSE(try_admit_connection(process, server));
  EXPECT_EQ(process->available(), 2u);
  first.reset();
  EXPECT_EQ(process->available(), 3u);
  EXPECT_EQ(server->available(), 1u);
}

TEST(BlobReplyBudget, MaximumIsInclusiveAndOverflowIsRefused) {
  auto budget = BlobReplyBudget::create(4, 100);
  auto most = budget->try_acquire(3, 60);
  ASSERT_TRUE(most);
  // 3 + 2 = 5 references is over the maximum of 4; below, 60 + 41 = 101 bytes is over 100.
  EXPECT_FALSE(budget->try_acquire(2, 1));    // one reference too many
  EXPECT_FALSE(budget->try_acquire(1, 41));   // one byte too many
  // 60 + UINT64_MAX wraps to 59, which would look as if it fits, so the refusal shows the overflow
  // is caught.
  EXPECT_FALSE(budget->try_acquire(1, UINT64_MAX));  // the sum wraps
  EXPECT_EQ(budget->usage().references, 3u);
  EXPECT_EQ(budget->usage().bytes, 60u);
  // Exactly 4/100 is accepted, which shows the maximum is inclusive.
  auto exact = budget->try_acquire(1, 40);
  ASSERT_TRUE(exact);
  EXPECT_EQ(budget->usage().references, 4u);
  EXPECT_EQ(budget->usage().bytes, 100u);
  most.reset();
  exact.reset();
  EXPECT_EQ(budget->usage().references, 0u);
  EXPECT_EQ(budget->usage().bytes, 0u);

  auto unbounded = BlobReplyBudget::create(UINT64_MAX, UINT64_MAX);
  auto big = unbounded->try_acquire(UINT64_MAX, 1);
  ASSERT_TRUE(big);
  // UINT64_MAX references are held, so one more would wrap. It is refused even with zero bytes.
  EXPECT_FALSE(unbounded->try_acquire(1, 0));
}

TEST(BlobReplyBudget, PermitTakenBeforeTheForkResetGivesBackToZeroNotBelow) {
  auto budget = BlobReplyBudget::create(10, 1000);
  auto before = budget->try_acquire(5, 500);
  auto other = budget->try_acquire(1, 10);
  ASSERT_TRUE(before && other);
  // The counters are zeroed while `before` and `other` are still alive.
  budget->reset_usage_after_fork();
  EXPECT_EQ(budget->usage().references, 0u);
  auto after = budget->try_acquire(2, 20);
  ASSERT_TRUE(after);
  // Giving back 5/500 against usage of only 2/20 saturates at zero instead of wrapping.
  before.reset();  // gives back 5/500 from 2/20: stops at zero
  EXPECT_EQ(budget->usage().references, 0u);
  EXPECT_EQ(budget->usage().bytes, 0u);
  // The full 10/1000 fits even though `other` and `after` still exist, because their share was
  // cleared at the saturation above.
  EXPECT_TRUE(budget->try_acquire(10, 1000));
}

TEST(BlobReplyBudget, ProcessWideResetZeroesTheSharedBudget) {
  auto global = server_global_blob_replies();
  // Every call returns the same shared object.
  EXPECT_EQ(global.get(), server_global_blob_replies().get());
  EXPECT_EQ(global->max_references(), kProcessBlobReplyReferences);
  EXPECT_EQ(global->max_bytes(), kProcessBlobReplyBytes);
  auto held = global->try_acquire(3, 3);
  ASSERT_TRUE(held);
  reset_blob_reply_budgets_after_fork();
  EXPECT_EQ(global->usage().references, 0u);
  held.reset();
  EXPECT_EQ(global->usage().references, 0u);
}

// In a real child process: the reset zeroes the child's copy of the
// process-wide budget, a permit inherited from the parent then gives back to
// zero, and the parent's own usage is untouched.
TEST(BlobReplyBudget, ResetAfterForkActsOnTheChildsCopyOnly) {
  auto global = server_global_blob_replies();
  auto held = global->try_acquire(2, 64);
  ASSERT_TRUE(held);
  const auto before = global->usage();
  // The child gets its own copy of the budget and of `held`; the parent's budget is not shared
  // with it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child folds every check into its exit status and leaves with _exit, so no gtest output or
  // static destructors run in the forked copy.
  if (child == 0) {
    reset_blob_reply_budgets_after_fork();
    bool ok = global->usage().references == 0 && global->usage().bytes == 0;
    auto fresh = global->try_acquire(1, 1);
    ok = ok && fresh && global->usage().references == 1;
    held.reset();  // 2 references given back from 1: stops at zero
    ok = ok && global->usage().references == 0;
    fresh.reset();
    ok = ok && global->usage().references == 0 && global->usage().bytes == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent still shows 2/64, since only the child's copy was reset.
  EXPECT_EQ(global->usage().references, before.references);
  EXPECT_EQ(global->usage().bytes, before.bytes);
}

TEST(BlobReplyAdmission, EachScopesRefusalNamesItAndGivesBackTheWiderPermits) {
  auto process = BlobReplyBudget::create(10, 1000);
  auto server = BlobReplyBudget::create(5, 1000);
  auto connection = BlobReplyBudget::create(2, 1000);
  auto ok = try_admit_blob_reply(*process, *server, *connection, 2, 64);
  ASSERT_TRUE(ok);
  // The connection scope already holds its maximum of 2 references, so it refuses. Process and
  // server stay at 2, so their permits were given back.
  auto refused = try_admit_blob_reply(*process, *server, *connection, 1, 32);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BlobReplyRefusal::Connection);
  EXPECT_EQ(text_of(refused.error()), "connection BlobRef reply budget is full");
  EXPECT_EQ(process->usage().references, 2u);
  EXPECT_EQ(server->usage().references, 2u);

  // 2 + 4 = 6 is over the server's 5, and also over the connection's 2, yet the server is named.
  // The scopes are checked process, server, connection, and the first one full is reported.
  auto big = try_admit_blob_reply(*process, *server, *connection, 4, 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(text_of(big.error()), "server BlobRef reply budget is full");
  EXPECT_EQ(process->usage().references, 2u);
  // 2 + 9 = 11 is over the process maximum of 10, so the process scope is named, before the other
  // two.
  auto huge = try_admit_blob_reply(*process, *server, *connection, 9, 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(text_of(huge.error()), "process BlobRef reply budget is full");

  { auto dropped = std::move(ok).value(); }  // dropping the admission gives all three back
  for (auto* b : {process.get(), server.get(), connection.get()}) {
    EXPECT_EQ(b->usage().references, 0u);
    EXPECT_EQ(b->usage().bytes, 0u);
  }
}

// Many threads admitting frames and BlobRefs at once: no scope ever grants
// more than its capacity, and once every guard is dropped every budget is
// whole again. Small enough to run under ThreadSanitizer.
TEST(BudgetConcurrency, ConcurrentAdmissionsNeverOvercommitAndGiveEverythingBack) {
  auto wider = FrameBudgets::create(6, 600, 1u << 30);
  // The narrower scope is the binding limit, so the checks below compare against its 4 frames and
  // 350 bytes.
  auto narrower = FrameBudgets::create(4, 350, 1u << 30);
  auto process = BlobReplyBudget::create(8, 800);
  auto server = BlobReplyBudget::create(5, 500);
  auto connection = BlobReplyBudget::create(3, 300);
  std::atomic<std::int64_t> frames_held{0};
  std::atomic<std::int64_t> frame_bytes_held{0};
  std::atomic<std::int64_t> refs_held{0};
  std::atomic<bool> overcommitted{false};
  std::atomic<std::uint64_t> granted{0};

  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        // The lengths run from 1 to 150 and differ by thread and round, so small and large
        // requests interleave.
        std::uint64_t length = 1 + static_cast<std::uint64_t>((t * 37 + k * 11) % 150);
        if (auto a = try_admit_frame(*wider, *narrower, length)) {
          granted.fetch_add(1, std::memory_order_relaxed);
          // fetch_add returns the earlier value; adding 1 gives the count that includes this
          // holder. A count above 4 means the narrower scope granted too many.
          if (frames_held.fetch_add(1) + 1 > 4) overcommitted = true;
          if (frame_bytes_held.fetch_add(static_cast<std::int64_t>(length)) + static_cast<std::int64_t>(length) >
              350) {
            overcommitted = true;
          }
          std::this_thread::yield();
          frame_bytes_held.fetch_sub(static_cast<std::int64_t>(length));
          frames_held.fetch_sub(1);
        }
        if (auto b = try_admit_blob_reply(*process, *server, *connection, 1, 50)) {
          // The connection scope allows 3 references, so a fourth concurrent holder means an
          // overcommit.
          if (refs_held.fetch_add(1) + 1 > 3) overcommitted = true;
          std::this_thread::yield();
          refs_held.fetch_sub(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overcommitted.load());
  // Without any grants, the absence of overcommit would prove nothing.
  EXPECT_GT(granted.load(), 0u);
  EXPECT_EQ(available(*wider, *narrower),
            available(*FrameBudgets::create(6, 600, 1u << 30), *FrameBudgets::create(4, 350, 1u << 30)));
  for (auto* b : {process.get(), server.get(), connection.get()}) {
    EXPECT_EQ(b->usage().references, 0u);
    EXPECT_EQ(b->usage().bytes, 0u);
  }
}

}  // namespace
}  // namespace corvane::transport
