/*
 * Exercises the client's blocking waits: wait_epoch over a cached pool's size, minimum and roster;
 * the waits that follow acknowledgements, publications, beat revisions and cache rings; and
 * CacheWaiter with count, departure and replacement conditions. Each test builds registry state
 * with RegistryPool and pushes it through deliver. blocked() puts a wait on its own thread before
 * the acknowledgement that should end it is delivered. Timeouts are either kNow, which checks
 * once, or kForever, which blocks until a change, fencing, staleness or closing ends the wait.
 */
#include "membership/wait.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <latch>
#include <limits>
#include <thread>

#include "membership/shared.h"
#include "registry_acks.h"

namespace corvane::membership {
namespace {

using namespace testing;

// A zero timeout: the wait evaluates once and returns timeout if the condition does not hold.
constexpr Millis kNow{0};
// The largest millisecond count. Adding it to the current time must saturate, or a blocked wait
// would see its deadline already passed.
constexpr Millis kForever{std::numeric_limits<std::uint64_t>::max()};

// Lets expectations on the reported minimum be written as signed literals, including the case with
// a minimum of -4.
std::int64_t as_i64(WaitCount v) { return static_cast<std::int64_t>(v); }

// A member of pool "workers" holding `slot`.
Member slotted(std::uint64_t id, std::uint64_t slot, std::uint64_t incarnation, bool ready = true) {
  // The slot is the fourth argument of member(). State and url keep their defaults.
  return member(id, incarnation, ready, slot);
}

// Runs `wait` on its own thread; `started` counts down just before it
// blocks, so the test can then apply the acknowledgement that wakes it.
template <class F>
auto blocked(F wait) {
  // The latch is owned through a shared_ptr that the async task captures by value. count_down runs
  // just before wait() starts, so the acknowledgement the test delivers next may land before the
  // wait blocks or while it blocks. The waits are expected to see it either way.
  auto started = std::make_shared<std::latch>(1);
  auto result = std::async(std::launch::async, [started, wait] {
    started->count_down();
    return wait();
  });
  // Returns once the worker thread is running. get() on the returned future gives the wait's
  // result.
  started->wait();
  return result;
}

// ---- wait_epoch ------------------------------------------------------------------

// Five ready members, size 5, and a roster that agrees with them.
struct EpochFixture {
  std::shared_ptr<Shared> s = make_client();
  // A size of 5 makes the unset minimum default to five, and "run" is what the snapshot's methods
  // must show.
  RegistryPool pool{5, {"run"}};
  EpochFixture() {
    pool.upsert({member(1), member(2), member(3), member(4), member(5)});
    // Sent whole at revision 1, so the cache holds all five ready members and a roster equal to
    // pool.roster().
    deliver(*s, ack(7, {{"workers", pool.full()}}));
  }
};

TEST(MembershipWaitEpoch, ImmediateOutcomesOfOneCheck) {
  struct Case {
    const char* name;
    std::optional<WaitCount> minimum;
    bool roster_differs;
    WaitStatus status;
    std::int64_t minimum_applied;
    bool mismatch;
  } cases[] = {
      {"size as minimum", std::nullopt, false, WaitStatus::ready, 5, false},
      {"minimum zero still needs the roster", 0, true, WaitStatus::mismatch, 0, true},
      {"enough but another roster", 3, true, WaitStatus::mismatch, 3, true},
      {"too few and another roster", 6, true, WaitStatus::timeout, 6, true},
      {"too few", 6, false, WaitStatus::timeout, 6, false},
      {"negative minimum", -4, false, WaitStatus::ready, -4, false},
  };
  for (const auto& c : cases) {
    EpochFixture f;
    if (c.roster_differs) {
      // An empty upsert bumps the revision to 2 and keeps the same members. Flipping one bit of
      // its roster makes the registry's fingerprint disagree with the cached members, which is
      // what mismatch reports.
      PoolDelta bump = f.pool.upsert({});
      bump.roster ^= 1;
      deliver(*f.s, ack(7, {{"workers", bump}}));
    }
    const EpochWaitResult r = f.s->wait_epoch("workers", c.minimum, kNow);
    EXPECT_EQ(r.status, c.status) << c.name;
    // All five members are ready in every case, so the count never changes. Only the minimum and
    // the roster decide the status; for example a minimum of 6 against 5 members times out at
    // kNow.
    EXPECT_EQ(r.count, 5u) << c.name;
    EXPECT_EQ(as_i64(r.minimum), c.minimum_applied) << c.name;
    EXPECT_EQ(r.mismatch, c.mismatch) << c.name;
    EXPECT_TRUE(r.cached) << c.name;
    // Only a ready result carries a pool snapshot.
    EXPECT_EQ(r.snapshot.has_value(), c.status == WaitStatus::ready) << c.name;
  }

  EpochFixture f;
  const EpochWaitResult r = f.s->wait_epoch("workers", std::nullopt, kNow);
  ASSERT_TRUE(r.snapshot);
  // The snapshot is taken from the cache at that moment: the members in id order, the registry's
  // size, roster and revision, and the methods the pool declared.
  EXPECT_EQ(ids_of(r.snapshot->members->members()), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(r.snapshot->size, 5u);
  EXPECT_EQ(r.snapshot->roster, f.pool.roster());
  EXPECT_EQ(r.snapshot->revision, f.pool.revision());
  EXPECT_EQ(*r.snapshot->methods, (std::vector<std::string>{"run"}));
  EXPECT_LE(r.silence_ms, f.s->elapsed_ms());
}

TEST(MembershipWaitEpoch, PoolWithoutSizeNeedsAMinimum) {
  auto s = make_client();
  RegistryPool sizeless;
  sizeless.upsert({member(1)});
  deliver(*s, ack(7, {{"free", sizeless.full()}}));

  // Even with kForever this returns at once. A pool without a size and no explicit minimum cannot
  // be waited on, and it reports count 0 and minimum 0.
  EpochWaitResult r = s->wait_epoch("free", std::nullopt, kForever);  // no size: at once
  EXPECT_EQ(r.status, WaitStatus::no_size);
  EXPECT_TRUE(r.cached);
  EXPECT_EQ(as_i64(r.minimum), 0);
  EXPECT_EQ(r.count, 0u);

  r = s->wait_epoch("free", 1, kNow);
  EXPECT_EQ(r.status, WaitStatus::ready);
  // One cached member: a minimum of 1 is ready, and a minimum of 2 times out at kNow with count 1.
  r = s->wait_epoch("free", 2, kNow);
  EXPECT_EQ(r.status, WaitStatus::timeout);
  EXPECT_EQ(r.count, 1u);

  // A pool that was never delivered times out with cached false rather than reporting no_size.
  r = s->wait_epoch("not-cached", std::nullopt, kNow);
  EXPECT_EQ(r.status, WaitStatus::timeout);
  EXPECT_FALSE(r.cached);
  EXPECT_EQ(as_i64(r.minimum), 0);
}

// A wait blocked with the largest timeout (the deadline saturates rather
// than wrapping into the past) wakes when the missing member is applied.
TEST(MembershipWaitEpoch, BlockedWaitBecomesReadyWhenTheLastMemberArrives) {
  auto s = make_client();
  RegistryPool pool{3};
  // Two of the three members, at revision 1. An unset minimum means the size, so the wait blocks.
  deliver(*s, ack(7, {{"workers", pool.upsert({member(1), member(2)})}}));

  auto waiting = blocked([s] { return s->wait_epoch("workers", std::nullopt, kForever); });
  // Revision 2 adds member 3 as not ready, so the ready count stays 2 and the wait keeps blocking.
  deliver(*s, ack(7, {{"workers", pool.upsert({member(3, 1, false)})}}));  // not ready yet
  // Revision 3 makes member 3 ready. This is the revision the snapshot reports.
  deliver(*s, ack(7, {{"workers", pool.upsert({member(3)})}}));
  const EpochWaitResult r = waiting.get();
  EXPECT_EQ(r.status, WaitStatus::ready);
  EXPECT_EQ(r.count, 3u);
  ASSERT_TRUE(r.snapshot);
  EXPECT_EQ(r.snapshot->revision, 3u);
}

TEST(MembershipWaitEpoch, BlockedWaitReportsFencingAndLaterWaitsToo) {
  EpochFixture f;
  // Five members can never meet a minimum of 9, so only fencing can end this wait.
  auto waiting = blocked([s = f.s] { return s->wait_epoch("workers", 9, kForever); });
  deliver(*f.s, refusal(7, "the pool's size is 5"));
  EpochWaitResult r = waiting.get();
  EXPECT_EQ(r.status, WaitStatus::fenced);
  EXPECT_FALSE(r.snapshot);
  EXPECT_EQ(r.count, 0u);
  // A fenced result reports no count but keeps the minimum that was asked for.
  EXPECT_EQ(as_i64(r.minimum), 9);

  // Even a condition that holds reports fenced now.
  r = f.s->wait_epoch("workers", 0, kForever);
  EXPECT_EQ(r.status, WaitStatus::fenced);
  // A fenced client no longer vouches for any roster, even the one it cached.
  EXPECT_FALSE(f.s->epoch_valid("workers", f.pool.roster()));
  f.s->wait_publication(100, kForever);  // returns at once
  // Registration only needs some acknowledgement to have arrived, and the fixture delivered one
  // before the refusal.
  EXPECT_TRUE(f.s->wait_registered(kNow));
}

// Without acknowledgements for longer than the lease (4 periods, at least
// one second) the cache cannot be trusted: a blocked wait notices the lease
// running out by itself, and later waits are stale at once, ready pool or
// not. The lease here is the shortest possible, one second.
TEST(MembershipWaitEpoch, SilenceLongerThanTheLeaseIsStale) {
  EpochFixture f;
  // A ttl of 3 gives a period of 3 / 4 = 0 ms, so the lease is the one-second floor. The silence
  // since the fixture's acknowledgement grows past it while this uncached wait blocks.
  f.s->note_lease(3);  // period 0: the one-second floor applies
  const EpochWaitResult waited = f.s->wait_epoch("not-cached", std::nullopt, kForever);
  EXPECT_EQ(waited.status, WaitStatus::stale);
  EXPECT_GT(waited.silence_ms, 1000u);
  EXPECT_FALSE(waited.cached);

  // Once stale, a pool whose condition holds is still reported stale, without a snapshot.
  const EpochWaitResult r = f.s->wait_epoch("workers", std::nullopt, kNow);
  EXPECT_EQ(r.status, WaitStatus::stale);
  EXPECT_FALSE(r.snapshot);

  // An acknowledgement ends the silence.
  deliver(*f.s, ack(7));
  // The empty acknowledgement resets the silence and keeps the cached pool, so the same wait is
  // ready again.
  EXPECT_EQ(f.s->wait_epoch("workers", std::nullopt, kNow).status, WaitStatus::ready);
}

TEST(MembershipWaitEpoch, EpochValidComparesTheCachedRoster) {
  EpochFixture f;
  EXPECT_TRUE(f.s->epoch_valid("workers", f.pool.roster()));
  EXPECT_FALSE(f.s->epoch_valid("workers", f.pool.roster() ^ 1));
  // An uncached pool has no roster to disagree with, so any fingerprint passes.
  EXPECT_TRUE(f.s->epoch_valid("not-cached", 12345));
  // The removal delta carries the new roster. The cache takes it over, so the registry's current
  // fingerprint still matches.
  deliver(*f.s, ack(7, {{"workers", f.pool.remove({5})}}));
  EXPECT_TRUE(f.s->epoch_valid("workers", f.pool.roster()));
}

// ---- the beat waits ------------------------------------------------------------

TEST(MembershipBeatWaits, RegisteredAndPublicationFollowAcknowledgements) {
  auto s = make_client();
  // No acknowledgement has arrived yet, so kNow reports false.
  EXPECT_FALSE(s->wait_registered(kNow));

  auto registered = blocked([s] { return s->wait_registered(kForever); });
  auto published = blocked([s] {
    s->wait_publication(2, kForever);
    return s->acked_publication.load();
  });
  // A failed cycle advances the beat revision but satisfies neither wait.
  s->note_failure("cannot reach it");
  // A failed cycle increments beats_failed and the beat revision but neither registers nor raises
  // the acknowledged publication.
  s->note_beat();
  // This registers the client and raises the acknowledged publication to 1, which is still short
  // of the 2 that the other wait needs.
  deliver(*s, ack(7), 1);
  EXPECT_TRUE(registered.get());
  deliver(*s, ack(7), 2);
  EXPECT_EQ(published.get(), 2u);

  // A refused acknowledgement still registers.
  auto refused = make_client();
  // A refusal still counts as an answer from the registry.
  deliver(*refused, refusal(7));
  EXPECT_TRUE(refused->wait_registered(kNow));
}

TEST(MembershipBeatWaits, BeatRevisionWaitsOnceForTheNextCycle) {
  auto s = make_client();
  s->note_beat();
  // The revision is already 1, past the 0 passed in, so the call returns 1 without waiting.
  EXPECT_EQ(s->wait_beat_revision(0, kForever), 1u);  // already past: at once
  // Equal to the current revision, so the call waits for the next cycle. kNow gives up at once and
  // returns the current value.
  EXPECT_EQ(s->wait_beat_revision(1, kNow), 1u);

  auto next = blocked([s] { return s->wait_beat_revision(1, kForever); });
  s->note_beat();
  EXPECT_EQ(next.get(), 2u);
  EXPECT_EQ(s->beat_revision(), 2u);
}

TEST(MembershipBeatWaits, CacheRevisionWaitEndsOnTheNextRing) {
  auto s = make_client();
  s->ring();
  // The cache revision works the same way: each ring increments it, and a wait for a revision past
  // n ends on the following ring.
  EXPECT_EQ(s->wait_cache_revision(0, kForever), 1u);
  EXPECT_EQ(s->wait_cache_revision(1, kNow), 1u);
  auto next = blocked([s] { return s->wait_cache_revision(1, kForever); });
  s->ring();
  EXPECT_EQ(next.get(), 2u);
}

// ---- cache waiters ---------------------------------------------------------------

WaitCondition count_of(std::int64_t n, Value filter = nullptr) {
  // A Count condition holds when at least n ready members match the filter. A null filter matches
  // every member.
  return WaitCondition{WaitCondition::Count{std::move(filter), n}};
}
// The identity is written "pool/slot#incarnation", as the tests build it from a slotted member.
WaitCondition departure(std::string identity) { return WaitCondition{WaitCondition::Departure{std::move(identity)}}; }
// Previous is Capture, None or an identity string.
WaitCondition replacement(std::uint64_t slot, WaitCondition::Replacement::Previous previous) {
  return WaitCondition{WaitCondition::Replacement{slot, std::move(previous)}};
}

TEST(MembershipCacheWaiter, CountWaiterWakesWhenEnoughMatchingMembersAreReady) {
  auto s = make_client();
  RegistryPool pool;
  const Value gpu{{"kind", "gpu"}};
  // Members 1 and 2 are ready gpu members, 3 is cpu and 4 is a gpu member that is not ready, so
  // only two count toward three.
  deliver(*s, ack(7, {{"workers", pool.upsert({member(1, 1, true, {}, gpu), member(2, 1, true, {}, gpu),
                                               member(3, 1, true, {}, {{"kind", "cpu"}}),
                                               member(4, 1, false, {}, gpu)})}}));
  CacheWaiter waiter(s, "workers", count_of(3, gpu));
  WaitResult r = waiter.check(false);
  EXPECT_EQ(r.status, WaitStatus::pending);
  EXPECT_EQ(r.observed, 2u);
  EXPECT_EQ(r.member_count, 4u);
  EXPECT_EQ(r.version, 1u);

  auto waiting = blocked([&] { return waiter.wait(std::nullopt, false); });
  // Revision 2 makes member 4 ready, which brings the matching ready count to 3.
  deliver(*s, ack(7, {{"workers", pool.upsert({member(4, 1, true, {}, gpu)})}}));
  r = waiting.get();
  EXPECT_EQ(r.status, WaitStatus::ready);
  EXPECT_EQ(r.observed, 3u);
  EXPECT_EQ(r.version, 2u);
  ASSERT_TRUE(r.snapshot);
  // The snapshot lists only the matching members, so member 3 (cpu) is left out.
  EXPECT_EQ(ids_of(r.snapshot->members->members()), (std::vector<std::uint64_t>{1, 2, 4}));

  // A count of 0 or below is met by any cached pool, never by an absent one.
  EXPECT_EQ(CacheWaiter(s, "workers", count_of(0)).check(false).status, WaitStatus::ready);
  // An uncached pool stays pending even though any count at or below zero would hold.
  EXPECT_EQ(CacheWaiter(s, "other", count_of(-1)).check(false).status, WaitStatus::pending);
}

TEST(MembershipCacheWaiter, DepartureWaitsForTheCachedPoolToLoseTheMember) {
  auto s = make_client();
  CacheWaiter waiter(s, "workers", departure("workers/2#5"));
  WaitResult r = waiter.check(false);
  // A pool that is not cached cannot show the member gone, so the member counts as present.
  EXPECT_EQ(r.status, WaitStatus::pending);  // not cached: still counted as present
  EXPECT_EQ(r.observed, 1u);

  RegistryPool pool;
  auto waiting = blocked([&] { return waiter.wait(kForever, true); });
  // Member 1 holds slot 2 at incarnation 5, which is the awaited identity.
  deliver(*s, ack(7, {{"workers", pool.upsert({slotted(1, 2, 5), slotted(3, 4, 1)})}}));
  deliver(*s, ack(7, {{"workers", pool.remove({1})}}));
  r = waiting.get();
  EXPECT_EQ(r.status, WaitStatus::ready);
  EXPECT_EQ(r.observed, 0u);
  // A departure result carries no snapshot, only the counts.
  EXPECT_FALSE(r.snapshot);
  EXPECT_EQ(r.member_count, 1u);
}

TEST(MembershipCacheWaiter, ReplacementCapturesTheHolderThenWaitsForAnother) {
  auto s = make_client();
  RegistryPool pool;
  deliver(*s, ack(7, {{"workers", pool.upsert({slotted(1, 2, 5), slotted(9, 3, 1)})}}));

  CacheWaiter waiter(s, "workers", replacement(2, WaitCondition::Replacement::Capture{}));
  // The first check records slot 2's holder, member 1 at incarnation 5, as the one to be replaced.
  WaitResult r = waiter.check(false);  // captures workers/2#5
  EXPECT_EQ(r.status, WaitStatus::pending);
  EXPECT_EQ(r.observed, 1u);
  EXPECT_EQ(waiter.check(false).status, WaitStatus::pending);

  auto waiting = blocked([&] { return waiter.wait(std::nullopt, false); });
  // An empty slot has no holder, and that is not a replacement.
  deliver(*s, ack(7, {{"workers", pool.remove({1})}}));  // slot empty: still waiting
  // A new holder at incarnation 6 counts even though it is not ready.
  deliver(*s, ack(7, {{"workers", pool.upsert({slotted(4, 2, 6, false)})}}));
  r = waiting.get();
  EXPECT_EQ(r.status, WaitStatus::ready);
  EXPECT_EQ(r.observed, 1u);
  ASSERT_TRUE(r.snapshot);
  // The snapshot of a replacement holds every member, ready or not, in id order.
  EXPECT_EQ(ids_of(r.snapshot->members->members()), (std::vector<std::uint64_t>{4, 9}));  // ready or not
  EXPECT_EQ(r.snapshot->revision, 3u);
  // The captured holder stays the reference: still replaced.
  EXPECT_EQ(waiter.check(false).status, WaitStatus::ready);
}

TEST(MembershipCacheWaiter, ReplacementAgainstAGivenPreviousHolder) {
  using Previous = WaitCondition::Replacement::Previous;
  auto s = make_client();
  RegistryPool pool;
  // The only holder of slot 2 is member 1 at incarnation 5, and it is not ready.
  deliver(*s, ack(7, {{"workers", pool.upsert({slotted(1, 2, 5, false)})}}));
  struct Case {
    const char* name;
    Previous previous;
    WaitStatus status;
  } cases[] = {
      {"none: any holder, ready or not", WaitCondition::Replacement::None{}, WaitStatus::ready},
      {"the holder itself", std::string("workers/2#5"), WaitStatus::pending},
      {"an older incarnation", std::string("workers/2#4"), WaitStatus::ready},
      {"another pool's identity", std::string("other/2#5"), WaitStatus::ready},
      {"not an identity", std::string("workers-2-5"), WaitStatus::ready},
  };
  for (const auto& c : cases) {
    CacheWaiter waiter(s, "workers", replacement(2, c.previous));
    EXPECT_EQ(waiter.check(false).status, c.status) << c.name;
  }
  // No holder at all is never a replacement.
  EXPECT_EQ(CacheWaiter(s, "workers", replacement(7, WaitCondition::Replacement::None{})).check(true).status,
            WaitStatus::pending);
}

TEST(MembershipCacheWaiter, ClosedWaiterReturnsAtOnceAndCloseRingsOnce) {
  auto s = make_client();
  CacheWaiter waiter(s, "workers", count_of(1));
  auto waiting = blocked([&] { return waiter.wait(std::nullopt, false); });  // no deadline
  const std::uint64_t before = s->cache_revision();
  // The first close returns true and rings the bell once, which wakes the blocked wait. A second
  // close returns false and does not ring.
  EXPECT_TRUE(waiter.close());
  EXPECT_FALSE(waiter.close());
  EXPECT_EQ(s->cache_revision(), before + 1);
  EXPECT_EQ(waiting.get().status, WaitStatus::closed);

  // Closed wins over a condition that holds and over fencing.
  RegistryPool pool;
  deliver(*s, ack(7, {{"workers", pool.upsert({member(1)})}}));
  deliver(*s, refusal(7));
  for (bool initial : {false, true}) {
    // The counts are still filled in: no matching count is reported, but the cached member is.
    const WaitResult r = waiter.wait(std::nullopt, initial);
    EXPECT_EQ(r.status, WaitStatus::closed);
    EXPECT_EQ(r.observed, 0u);
    EXPECT_EQ(r.member_count, 1u);
    EXPECT_EQ(waiter.check(initial).status, WaitStatus::closed);
  }
}

// With initial set a condition that already holds wins over fencing; without
// it fencing (and then the deadline) is reported before looking.
TEST(MembershipCacheWaiter, FencingAndDeadlineOrder) {
  auto s = make_client();
  RegistryPool pool;
  deliver(*s, ack(7, {{"workers", pool.upsert({slotted(1, 2, 5)})}}));
  CacheWaiter holds(s, "workers", count_of(1));
  CacheWaiter pending(s, "workers", count_of(2));

  // Timeout 0 without initial: timeout, and the condition is not looked at,
  // so a capturing waiter captures nothing.
  CacheWaiter capture(s, "workers", replacement(2, WaitCondition::Replacement::Capture{}));
  // Without initial and with kNow, the wait times out before the condition is looked at, so
  // nothing is captured.
  EXPECT_EQ(capture.wait(kNow, false).status, WaitStatus::timeout);
  EXPECT_EQ(holds.wait(kNow, false).status, WaitStatus::timeout);
  EXPECT_EQ(holds.wait(kNow, true).status, WaitStatus::ready);
  // The capture happens only at the next check, against incarnation 6.
  deliver(*s, ack(7, {{"workers", pool.upsert({slotted(1, 2, 6)})}}));
  EXPECT_EQ(capture.check(false).status, WaitStatus::pending);  // captured #6 only now

  auto fenced_while_waiting = blocked([&] { return pending.wait(kForever, false); });
  // The refusal fences the client, which ends a blocked wait whose condition can still not hold.
  deliver(*s, refusal(7, "refused"));
  EXPECT_EQ(fenced_while_waiting.get().status, WaitStatus::fenced);

  EXPECT_EQ(holds.wait(kNow, true).status, WaitStatus::ready);
  EXPECT_EQ(holds.check(true).status, WaitStatus::ready);
  EXPECT_EQ(holds.wait(kForever, false).status, WaitStatus::fenced);
  EXPECT_EQ(holds.check(false).status, WaitStatus::fenced);
  EXPECT_EQ(pending.wait(kForever, true).status, WaitStatus::fenced);
  const WaitResult r = pending.check(true);
  EXPECT_EQ(r.status, WaitStatus::fenced);
  EXPECT_EQ(r.member_count, 1u);
  // No delta was applied by the refusal, so the counts still show revision 2 with one member.
  EXPECT_EQ(r.version, 2u);
}

TEST(MembershipCacheWaiter, DeadlineEndsAWaitThatIsNeverMet) {
  auto s = make_client();
  CacheWaiter waiter(s, "workers", count_of(1));
  // Nothing is ever delivered, so after 20 ms the result times out with zero counts and version 0.
  const WaitResult r = waiter.wait(Millis(20), false);
  EXPECT_EQ(r.status, WaitStatus::timeout);
  EXPECT_EQ(r.member_count, 0u);
  EXPECT_EQ(r.version, 0u);
}

// Many threads wait on one waiter while acknowledgements arrive: each
// evaluates by itself and none misses the ring that satisfies it.
TEST(MembershipCacheWaiter, ManyWaitersOneWaiterObjectNoLostWakeUps) {
  auto s = make_client();
  RegistryPool pool;
  CacheWaiter waiter(s, "workers", count_of(20));
  std::vector<std::future<WaitResult>> waits;
  // Six threads share one waiter, half of them with initial set.
  for (int i = 0; i < 6; ++i) waits.push_back(blocked([&waiter, i] { return waiter.wait(kForever, i % 2 == 0); }));
  // Twenty revisions each add one member, and only the last one reaches the count of 20.
  for (std::uint64_t id = 1; id <= 20; ++id) deliver(*s, ack(7, {{"workers", pool.upsert({member(id)})}}));
  for (auto& w : waits) {
    const WaitResult r = w.get();
    EXPECT_EQ(r.status, WaitStatus::ready);
    EXPECT_EQ(r.observed, 20u);
  }
}

}  // namespace
}  // namespace corvane::membership
