// Reclaiming vacant pools: when a pool may go, what stays, what a member
// holding a revision of a reclaimed pool gets, and the bound on pools that
// a peer parking on ever new names can keep alive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/envelope.h"
#include "proto/wire.h"
#include "registry/state.h"
#include "registry_fixture.h"

namespace corvane::registry::testing {
namespace {

using proto::Beat;

class ReclaimTest : public RegistryTest {
 protected:
  static constexpr auto kLease = std::chrono::milliseconds(kTtlMs);

  Beat leaving(std::string pool, std::uint64_t id, std::uint64_t inc) {
    Beat b = beat(std::move(pool), id, inc);
    b.leaving = true;
    return b;
  }
  static std::vector<std::string> names(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) out.push_back(prefix + std::to_string(k));
    return out;
  }
  // A leaving beat for an id without record, watching `watched` at revision
  // `seen`: accepted, it writes a leave record and changes no revision.
  Beat quiet_watcher(std::string pool, const std::vector<std::string>& watched, std::uint64_t seen) {
    Beat b = leaving(std::move(pool), 77, 1);
    b.hold_ms = kTtlMs;
    for (const auto& name : watched) {
      b.watch.push_back(name);
      b.seen[name] = seen;
    }
    return b;
  }
  // A hostile round: one beat watches 64 pools that do not exist at the
  // revision a new pool starts at (`base`), and is held as the hold does
  // it (park, which creates them, then the look for news), then goes away;
  // its own pool only gets a leave record. Neither kind of pool ever
  // changes. Then the sweep reclaims them all.
  void reclaim_quiet_pools(Registry& r, const std::string& prefix, TimePoint at, std::uint64_t base) {
    const auto parked = names(prefix + "parked", static_cast<int>(kMaxWatch));
    const Beat held = quiet_watcher(prefix + "left", parked, base);
    SharedBeatAck ack = r.beat_shared(held, at);
    ASSERT_TRUE(ack.accepted);
    ASSERT_TRUE(ack.pools.empty()) << "no news for missing pools at " << base << ": the beat is held";
    auto waker = std::make_shared<Waker>();
    r.park(held.watch, waker);
    ASSERT_TRUE(r.deltas_shared_for(held).empty()) << "parked at revision " << base << ", still nothing new";
    waker.reset();
    ASSERT_EQ(r.pool_count(), parked.size() + 1);
    r.sweep(at + kReclaimLeases * kLease + 1h);
    ASSERT_EQ(r.pool_count(), 0u);
  }
  // The reply's bytes, in hex so that a mismatch reads.
  static std::string encoded(const SharedBeatAck& ack) {
    proto::wire::RegistryEnvelope<SharedBeatAck> env{1, "beat_ack", ack};
    auto body = proto::wire::encode_message(env, 67108864);
    EXPECT_TRUE(body.ok());
    std::string hex;
    if (!body.ok()) return hex;
    for (std::uint8_t byte : *body) {
      hex.push_back("0123456789abcdef"[byte >> 4]);
      hex.push_back("0123456789abcdef"[byte & 15]);
    }
    return hex;
  }
};

// A pool whose last member left stays kReclaimLeases leases, serving
// incremental deltas; then it goes, and the next pool of the name starts
// above its last revision, so every old revision gets a full delta.
TEST_F(ReclaimTest, VacantPoolStaysItsGraceThenComesBackAboveEveryOldRevision) {
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);    // revision 1
  ASSERT_TRUE(send(leaving("jobs", 1, 1)).accepted);  // revision 2, leave record
  const TimePoint quiet_until = t0 + kReclaimLeases * kLease;

  reg.sweep(t0 + kLease);  // the leave record expires; the pool is vacant
  PoolView v = view(reg, "jobs");
  ASSERT_TRUE(v.exists);
  EXPECT_EQ(v.leaves, 0u);
  reg.sweep(quiet_until - 1ms);
  ASSERT_TRUE(view(reg, "jobs").exists);
  SharedDelta soon = reg.deltas_shared_for(watcher("jobs", 1)).at("jobs");
  EXPECT_FALSE(soon->full) << "a member back within the grace gets its incremental delta";
  EXPECT_EQ(soon->removed, std::vector<std::uint64_t>{1});

  reg.sweep(quiet_until);
  EXPECT_FALSE(view(reg, "jobs").exists);
  EXPECT_TRUE(reg.snapshot().empty());
  // A member back after the pool went learns that it is empty, once.
  SharedDelta gone = reg.deltas_shared_for(watcher("jobs", 1)).at("jobs");
  EXPECT_TRUE(gone->full);
  EXPECT_TRUE(gone->changed.empty());
  EXPECT_EQ(gone->version, 3u) << "where the next pool of the name starts";
  EXPECT_EQ(gone->roster, 0u);
  EXPECT_TRUE(reg.deltas_shared_for(watcher("jobs", 3)).empty());
  EXPECT_TRUE(reg.deltas_shared_for(watcher("jobs", std::nullopt)).empty()) << "no revision, nothing to correct";

  ASSERT_TRUE(send(beat("jobs", 2, 1), quiet_until).accepted);
  v = view(reg, "jobs");
  EXPECT_EQ(v.revision, 4u) << "started at 3, one above the reclaimed pool's last revision";
  for (std::uint64_t seen : {0u, 1u, 2u}) {
    SharedPools news = reg.deltas_shared_for(watcher("jobs", seen));
    ASSERT_EQ(news.count("jobs"), 1u) << seen;
    const proto::PoolDelta& d = *news.at("jobs");
    EXPECT_TRUE(d.full) << seen;
    ASSERT_EQ(d.changed.size(), 1u);
    EXPECT_EQ(d.changed[0].id, 2u);
    EXPECT_EQ(d.version, 4u);
  }
  EXPECT_FALSE(reg.deltas_shared_for(watcher("jobs", 3)).at("jobs")->full) << "3 is the new pool's own start";
  EXPECT_TRUE(reg.deltas_shared_for(watcher("jobs", 4)).empty());
  ASSERT_TRUE(send(beat("jobs", 3, 1), quiet_until).accepted);
  SharedDelta next = reg.deltas_shared_for(watcher("jobs", 4)).at("jobs");
  EXPECT_FALSE(next->full) << "the new pool's own revisions are incremental again";
  EXPECT_EQ(next->changed.size(), 1u);
}

// Pools that never changed hold nothing a member could mistake: reclaiming
// them leaves the registry answering every beat byte for byte as a fresh
// one, with a new pool's revisions starting at 0 and a hold of revision 0
// of a missing pool held, not answered.
TEST_F(ReclaimTest, ReclaimedQuietPoolsLeaveNoTrace) {
  Registry fresh{kTtlMs, kEpoch};
  for (int round = 0; round < 3; ++round) {
    reclaim_quiet_pools(reg, "round" + std::to_string(round) + "-", t0 + round * 2h, 0);
  }
  const TimePoint later = t0 + 8h;

  Beat first = beat("jobs", 1, 1);
  first.watch = {"jobs"};
  Beat left = leaving("jobs", 2, 1);
  left.watch = {"jobs"};
  left.seen["jobs"] = 1;
  const std::vector<Beat> script = {
      first, beat("jobs", 2, 1), left,
      watcher("jobs", std::nullopt), watcher("jobs", 0), watcher("jobs", 2), watcher("jobs", 3),
      watcher("nowhere", std::nullopt), watcher("nowhere", 0), watcher("nowhere", 5),
  };
  for (std::size_t k = 0; k < script.size(); ++k) {
    EXPECT_EQ(encoded(reg.beat_shared(script[k], later)), encoded(fresh.beat_shared(script[k], later))) << k;
  }
  EXPECT_EQ(view(reg, "jobs").revision, 3u) << "two joins and a leave";
  for (const auto& name : {std::string("jobs"), std::string("watchers")}) {
    EXPECT_EQ(reg.snapshot().at(name).revision, fresh.snapshot().at(name).revision) << name;
  }
  for (Registry* r : {&reg, &fresh}) {
    EXPECT_EQ(r->beat_shared(watcher("nowhere", 5), later).pools.count("nowhere"), 0u) << "a missing pool is no news";
  }
  EXPECT_FALSE(view(reg, "nowhere").exists) << "a beat's watch creates no pool";

  // What a held beat does: park (which creates the pool), then look for news.
  const std::vector<std::string> held = {"held"};
  auto waker = std::make_shared<Waker>();
  for (Registry* r : {&reg, &fresh}) {
    r->park(held, waker);
    EXPECT_TRUE(r->deltas_shared_for(watcher("held", 0)).empty()) << "revision 0 is current: the beat stays held";
    EXPECT_EQ(r->snapshot().at("held").revision, 0u);
  }
}

// A reclaimed pool that changed raises the base of every later pool, and
// quiet pools reclaimed after it raise it no further.
TEST_F(ReclaimTest, OnlyPoolsThatChangedRaiseTheBase) {
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  ASSERT_TRUE(send(leaving("jobs", 1, 1)).accepted);  // revision 2
  reg.sweep(t0 + kReclaimLeases * kLease + kLease);
  ASSERT_EQ(reg.pool_count(), 0u);
  const TimePoint later = t0 + kReclaimLeases * kLease + 2h;
  for (int round = 0; round < 3; ++round) {
    reclaim_quiet_pools(reg, "round" + std::to_string(round) + "-", later + round * 2h, 3);
  }
  const TimePoint last = later + 8h;
  // A member that saw the old pool learns once that it is empty, at 3.
  SharedPools news = reg.deltas_shared_for(watcher("jobs", 2));
  ASSERT_EQ(news.count("jobs"), 1u);
  EXPECT_EQ(news.at("jobs")->version, 3u);
  EXPECT_TRUE(reg.deltas_shared_for(watcher("jobs", 3)).empty());
  ASSERT_TRUE(send(beat("fresh", 1, 1), last).accepted);
  EXPECT_EQ(view(reg, "fresh").revision, 4u) << "started at 3, above the reclaimed pool's revision 2, no higher";
}

// Records, leave records and floors keep a pool; a touch restarts its grace.
TEST_F(ReclaimTest, WhatKeepsAPool) {
  Beat slotted = beat("floors", 7, 5);
  slotted.slot = 0;
  ASSERT_TRUE(send(slotted).accepted);
  ASSERT_TRUE(send(leaving("floors", 7, 5)).accepted);
  ASSERT_TRUE(send(leaving("leaves", 8, 1), t0 + 10 * kLease).accepted);
  ASSERT_TRUE(send(beat("members", 9, 1), t0 + 10 * kLease).accepted);
  ASSERT_TRUE(send(beat("touched", 1, 1)).accepted);
  ASSERT_TRUE(send(leaving("touched", 1, 1)).accepted);

  reg.sweep(t0 + 10 * kLease);
  EXPECT_TRUE(view(reg, "members").exists);
  EXPECT_TRUE(view(reg, "leaves").exists);
  EXPECT_FALSE(view(reg, "touched").exists);
  reg.sweep(t0 + 1000 * kLease);
  PoolView floors = view(reg, "floors", 7);
  ASSERT_TRUE(floors.exists) << "a floor is never pruned, so its pool stays";
  EXPECT_EQ(floors.floor, 5u);
  Beat stale = slotted;
  stale.incarnation = 4;
  EXPECT_FALSE(send(stale, t0 + 1000 * kLease).accepted) << "the floor still keeps the older process out";

  // A beat into a pool vacant for a while restarts its grace.
  ASSERT_TRUE(send(beat("again", 1, 1)).accepted);
  ASSERT_TRUE(send(leaving("again", 1, 1)).accepted);
  reg.sweep(t0 + kLease);
  ASSERT_TRUE(send(leaving("again", 1, 1), t0 + 3 * kLease).accepted);
  reg.sweep(t0 + kReclaimLeases * kLease);
  EXPECT_TRUE(view(reg, "again").exists);
  reg.sweep(t0 + (3 + kReclaimLeases) * kLease + kLease);
  EXPECT_FALSE(view(reg, "again").exists);
}

// A pool that only parked connections ever held goes soon after the last
// of them; one with a live parked connection stays.
TEST_F(ReclaimTest, ParkedOnlyPoolsGoSoonAfterTheirConnections) {
  auto live = std::make_shared<Waker>();
  auto gone = std::make_shared<Waker>();
  const auto kept = names("kept", 3);
  const auto dropped = names("dropped", 3);
  reg.park(kept, live);
  reg.park(dropped, gone);
  gone.reset();
  const TimePoint after_park = Clock::now();

  reg.sweep(after_park + 1h);
  EXPECT_EQ(reg.pool_count(), 3u);
  for (const auto& name : kept) EXPECT_EQ(view(reg, name).waiters, 1u);
  live.reset();
  reg.sweep(after_park + 2h);
  EXPECT_EQ(reg.pool_count(), 0u);
}

// A peer that parks on 64 new names per beat and walks away: the pools it
// leaves behind stay bounded by what one quiet grace holds, and one sweep
// call reclaims far more pools than one batch.
TEST_F(ReclaimTest, PeerParkingOnNewNamesKeepsABoundedNumberOfPools) {
  constexpr int kRounds = 200;
  std::size_t most = 0;
  TimePoint now = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    auto waker = std::make_shared<Waker>();
    reg.park(names("r" + std::to_string(round) + "-", static_cast<int>(kMaxWatch)), waker);
    now = Clock::now() + std::chrono::milliseconds(50) * round;
    reg.sweep(now);
    most = std::max(most, reg.pool_count());
  }
  // Parks happen in real time, sweeps run 50 ms of fake time apart: a
  // quiet grace (one second) spans at most 21 rounds.
  EXPECT_LE(most, kMaxWatch * 22);
  EXPECT_GT(kRounds * kMaxWatch, 4 * kSweepBatch);
  reg.sweep(now + 1h);
  EXPECT_EQ(reg.pool_count(), 0u);
}

// Dead references of connections that parked and went away without a bump
// do not pile up in a pool.
TEST_F(ReclaimTest, DeadWaitersDoNotPileUp) {
  auto live = std::make_shared<Waker>();
  const std::vector<std::string> jobs = {"jobs"};
  reg.park(jobs, live);
  for (int k = 0; k < 1000; ++k) {
    auto brief = std::make_shared<Waker>();
    reg.park(jobs, brief);
  }
  EXPECT_LE(view(reg, "jobs").waiters, 16u);
  ASSERT_TRUE(send(beat("jobs", 1, 1)).accepted);
  EXPECT_TRUE(live->take()) << "the live waiter survived the drops";
}

}  // namespace
}  // namespace corvane::registry::testing
