// The expiry sweep and the pool snapshot, and the registry under beats,
// sweeps and readers from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proto/member.h"
#include "registry/state.h"
#include "registry_fixture.h"

namespace corvane::registry::testing {
namespace {

using proto::Beat;

// Fixture that adds `expiry()`: the instant `kTtlMs` after `t0`, when a member whose only beat
// arrived at `t0` runs out. Tests sweep just before it, or exactly at it.
class SweepTest : public RegistryTest {
 protected:
  TimePoint expiry() const { return t0 + std::chrono::milliseconds(kTtlMs); }
};

TEST_F(SweepTest, ExpiresAtTheDeadlineNotBefore) {
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  // One nanosecond short of the deadline nothing expires. `sweep` returns how many members it
  // expired: 0 here, and 3 in the next test for three members.
  EXPECT_EQ(reg.sweep(expiry() - 1ns), 0u);
  EXPECT_EQ(view(reg, "jobs").records, 1u);
  // The deadline is inclusive: a sweep at exactly `t0 + kTtlMs` expires the member.
  EXPECT_EQ(reg.sweep(expiry()), 1u);
  PoolView v = view(reg, "jobs", 1);
  EXPECT_EQ(v.records, 0u);
  // Revision 1 was the join and revision 2 is the expiry.
  EXPECT_EQ(v.revision, 2u);
  EXPECT_FALSE(v.leave) << "expiry writes no leave record";
}

TEST_F(SweepTest, EachExpiryIsOneRevisionAndWatchersSeeThemAsRemoved) {
  // The joins of 30, 10 and 20 take revisions 1 to 3. Member 40 joins a second later as revision
  // 4, so its deadline lies past `expiry()`.
  for (std::uint64_t id : {30u, 10u, 20u}) ASSERT_TRUE(send(beat("jobs", id, 1)).accepted);
  ASSERT_TRUE(send(beat("jobs", 40, 1), t0 + 1s).accepted);  // outlives the sweep
  EXPECT_EQ(reg.sweep(expiry()), 3u);
  PoolView v = view(reg, "jobs");
  // Four joins plus one revision per expiry gives 4 + 3 = 7, and all seven entries are still in
  // the history.
  EXPECT_EQ(v.revision, 7u);
  ASSERT_EQ(v.history.size(), 7u);
  // The roster is the XOR of the fingerprints of the members present; only member 40 is left.
  EXPECT_EQ(v.roster, proto::member_fingerprint(40, 1));
  // A watcher at revision 4, the state just before the sweep, gets an incremental delta for
  // revisions 5 to 7. Nothing changed, and the removed ids come as 10, 20, 30 although they joined
  // as 30, 10, 20.
  SharedDelta d = reg.deltas_shared_for(watcher("jobs", 4)).at("jobs");
  EXPECT_FALSE(d->full);
  EXPECT_TRUE(d->changed.empty());
  EXPECT_EQ(d->removed, (std::vector<std::uint64_t>{10, 20, 30}));
}

TEST_F(SweepTest, ExpiryWakesParkedConnections) {
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  auto waker = std::make_shared<Waker>();
  const std::vector<std::string> names = {"jobs"};
  // Parks the waker on "jobs" so that the next revision of that pool is reported to it.
  reg.park(names, waker);
  ASSERT_EQ(reg.sweep(expiry()), 1u);
  // `take()` reports the wake-up that the expiry's new revision caused.
  EXPECT_TRUE(waker->take());
}

// A sweep that expires no member still prunes: the leave of member 2, sent at `t0`, is past its
// deadline, and so is the waker whose last strong reference is gone. Neither may cost a revision
// or a wake-up.
TEST_F(SweepTest, QuietSweepDropsExpiredLeavesAndDeadWakersOnly) {
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  Beat leave = beat("jobs", 2, 1);
  leave.leaving = true;
  ASSERT_TRUE(send(leave).accepted);
  Beat late_leave = beat("jobs", 3, 1);
  late_leave.leaving = true;
  ASSERT_TRUE(send(late_leave, t0 + 1s).accepted);
  auto alive = std::make_shared<Waker>();
  auto dead = std::make_shared<Waker>();
  const std::vector<std::string> names = {"jobs"};
  reg.park(names, dead);
  reg.park(names, alive);
  // Releasing the test's only `shared_ptr` kills this waker. The registry still lists it until a
  // sweep prunes it, which is why `waiters` ends at 1.
  dead.reset();
  ASSERT_TRUE(send(beat("jobs", 1, 1), t0 + 1s).accepted);  // renews member 1

  EXPECT_EQ(reg.sweep(expiry()), 0u);
  PoolView v = view(reg, "jobs");
  // Only member 1's first join counted. The leaves of members that never joined, the renewal and
  // the quiet sweep add no revision.
  EXPECT_EQ(v.revision, 1u);
  EXPECT_EQ(v.leaves, 1u) << "the leave record expiring later stays";
  EXPECT_EQ(v.waiters, 1u);
  // No revision changed, so the surviving waker is not woken.
  EXPECT_FALSE(alive->pending());
}

TEST_F(SweepTest, SnapshotListsEveryPoolIncludingEmptyOnes) {
  // A registry with no beats and no parks has no pools at all.
  EXPECT_TRUE(reg.snapshot().empty());
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  ASSERT_TRUE(send(beat("jobs", 2, 1), t0 + 1s).accepted);
  auto waker = std::make_shared<Waker>();
  // Parking on an unknown name creates that pool, which the snapshot then lists with revision 0
  // and no members.
  const std::vector<std::string> names = {"parked"};
  reg.park(names, waker);

  Snapshot s = reg.snapshot();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at("jobs").revision, 2u);
  EXPECT_EQ(s.at("jobs").members, 2u);
  EXPECT_EQ(s.at("jobs").roster, proto::member_fingerprint(1, 1) ^ proto::member_fingerprint(2, 1));
  EXPECT_EQ(s.at("parked").revision, 0u);
  EXPECT_EQ(s.at("parked").members, 0u);

  // An hour past `t0` both members are expired, adding revisions 3 and 4, and the roster XOR falls
  // back to 0.
  reg.sweep(t0 + 1h);
  s = reg.snapshot();
  EXPECT_EQ(s.at("jobs").revision, 4u);
  EXPECT_EQ(s.at("jobs").members, 0u);
  EXPECT_EQ(s.at("jobs").roster, 0u);
}

TEST_F(SweepTest, ExpiredMemberComesBackWithTheSameIncarnation) {
  Beat b = beat("jobs", 1, 1);
  b.slot = 0;
  ASSERT_TRUE(send(b).accepted);
  ASSERT_EQ(reg.sweep(expiry()), 1u);
  // The same beat, re-sent at the old deadline, is accepted as a new join (revision 3). Its
  // deadline is one more TTL from then.
  ASSERT_TRUE(send(b, expiry()).accepted);
  PoolView v = view(reg, "jobs", 1);
  EXPECT_EQ(v.revision, 3u);
  EXPECT_EQ(v.records, 1u);
  EXPECT_EQ(v.record->deadline, expiry() + std::chrono::milliseconds(kTtlMs));
}

// Beats, sweeps, parks, delta checks and snapshots from many threads: the
// invariants hold at the end and every held delta stays readable. Run under
// the sanitizers, this is what finds a missed lock.
TEST_F(SweepTest, ConcurrentUseKeepsTheInvariants) {
  constexpr int kBeaters = 6;
  constexpr int kRounds = 400;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kBeaters; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        // Ids are `t * 100 + k % 7`, so no two threads share a member id. Rounds rotate over pool0
        // to pool2 by `k % 3`, and every eleventh round (`k % 11 == 0`) is a leave.
        Beat b = beat("pool" + std::to_string(k % 3), static_cast<std::uint64_t>(t * 100 + k % 7), 1);
        b.publication = static_cast<std::uint64_t>(k);
        b.state = proto::Value(static_cast<std::uint64_t>(k));
        b.leaving = k % 11 == 0;
        b.watch = {"pool0", "pool1", "pool2"};
        b.seen = {{"pool0", static_cast<std::uint64_t>(k)}};
        // Beats use the real clock so that the sweeper thread can expire members while other
        // threads renew them.
        SharedBeatAck ack = reg.beat_shared(b, Clock::now());
        for (const auto& [name, delta] : ack.pools) ASSERT_LE(delta->removed.size() + delta->changed.size(), 1000u);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      // The sweep time of now + TTL + 1 ms is past the deadline of every beat sent before it, so
      // each sweep expires every member present at that moment.
      reg.sweep(Clock::now() + std::chrono::milliseconds(kTtlMs) + 1ms);
      (void)reg.snapshot();
    }
  });
  threads.emplace_back([&] {
    const std::vector<std::string> names = {"pool0", "pool1"};
    while (!stop.load()) {
      // A fresh waker is made on each pass and dropped at the end of it, which keeps feeding dead
      // waiters to the sweeps.
      auto waker = std::make_shared<Waker>();
      reg.park(names, waker);
      (void)reg.deltas_shared_for(watcher("pool1", 3));
    }
  });
  // Beaters are joined first and only then is `stop` set, so the sweeper and the parker run for
  // the whole beating phase.
  for (int t = 0; t < kBeaters; ++t) threads[static_cast<std::size_t>(t)].join();
  stop.store(true);
  for (std::size_t t = kBeaters; t < threads.size(); ++t) threads[t].join();

  for (const char* name : {"pool0", "pool1", "pool2"}) {
    reg.inspect(name, [](const Pool* p) {
      ASSERT_TRUE(p);
      std::uint64_t roster = 0;
      for (const auto& [id, r] : p->records) {
        EXPECT_EQ(id, r.member.id);
        // Rebuilds the roster as the XOR of the fingerprints of the records held; it must equal
        // the pool's running value.
        roster ^= proto::member_fingerprint(id, r.member.incarnation);
      }
      EXPECT_EQ(p->roster, roster);
      // The history keeps one entry per revision since `base`, capped at `kHistoryLimit`, and the
      // newest entry carries the current revision.
      EXPECT_EQ(p->history.size(), std::min<std::uint64_t>(p->revision - p->base, kHistoryLimit));
      if (!p->history.empty()) {
        EXPECT_EQ(p->history.back().revision, p->revision);
      }
      // The cache is read under its own mutex. Every cached delta must have been built for the
      // current revision.
      std::lock_guard<std::mutex> guard(p->cache_mutex);
      for (const auto& c : p->cache.entries) EXPECT_EQ(c.delta->version, p->revision);
    });
  }
}

}  // namespace
}  // namespace corvane::registry::testing
