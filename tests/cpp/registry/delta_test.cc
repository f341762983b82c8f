// Pool deltas: incremental or full at the edges of the history, their
// contents, the shared per-pool cache with its bounds, parking and waking,
// and the byte-exact wire form of the acknowledgement that carries them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proto/envelope.h"
#include "proto/wire.h"
#include "registry/delta.h"
#include "registry/state.h"
#include "registry_fixture.h"

namespace corvane::registry::testing {
namespace {

using proto::Beat;
using proto::Value;

// Collects member ids in the order the delta lists them, so a test can compare that order exactly
// or sort a copy first when the order is not the point.
std::vector<std::uint64_t> ids_of(const std::vector<proto::Member>& members) {
  std::vector<std::uint64_t> ids;
  for (const auto& m : members) ids.push_back(m.id);
  return ids;
}

// A state whose compact JSON text is exactly `n` bytes.
Value state_of_length(std::size_t n) { return Value(std::string(n - 2, 's')); }

// Adds delta lookups and revision bumping to the fixture's registry; the tests call `reg` and
// `send` directly, always at `t0` unless they pass another instant.
class DeltaTest : public RegistryTest {
 protected:
  // Asks the registry for a watcher beat's deltas and picks out one pool; a null result means the
  // pool is absent from the map, which the tests read as "nothing new for this seen revision".
  SharedDelta delta_for(std::string_view pool, std::optional<std::uint64_t> seen) {
    SharedPools pools = reg.deltas_shared_for(watcher(std::string(pool), seen));
    auto it = pools.find(std::string(pool));
    return it == pools.end() ? nullptr : it->second;
  }

  // Revision `n` of pool "jobs": member 1 publishes n times.
  void bump_to(std::uint64_t n) {
    // Each beat changes member 1's state to `k`, so every accepted beat raises the revision by
    // exactly one. A state change is what bumps: a renewal with the same state does not (see
    // RenewalWithoutChangeWakesNobody).
    Beat b = beat("jobs", 1, 1);
    // Starts one above the current revision, so calling again with a target already reached sends
    // nothing. The same beat object is reused, so `publication` rises with every send.
    for (std::uint64_t k = view(reg, "jobs").revision + 1; k <= n; ++k) {
      b.publication = k;
      b.state = Value(k);
      ASSERT_TRUE(send(b).accepted);
    }
  }
};

// ---- which kind of delta ----------------------------------------------------

TEST_F(DeltaTest, KindFollowsTheSeenRevisionAndTheHistory) {
  // The history holds 4096 revisions, 905 through 5000. Seen 904 needs entries 905 onward, all
  // present, so it is incremental. Seen 903 needs 904, which is gone, so it is full.
  bump_to(5000);  // history covers 905..5000
  // `present` says whether any delta comes back; `full` is only checked when one does.
  struct Case {
    std::optional<std::uint64_t> seen;
    bool present;
    bool full;
  };
  // Seen equal to the current revision yields no delta. Any seen value above it, up to the largest
  // uint64, is treated as stale and answered in full rather than ignored.
  const std::vector<std::pair<const char*, Case>> cases = {
      {"current", {5000, false, false}},
      {"one behind", {4999, true, false}},
      {"oldest coverable", {904, true, false}},
      {"just out of the history", {903, true, true}},
      {"nothing seen", {std::nullopt, true, true}},
      {"ahead, as after a registry restart", {5001, true, true}},
      {"far ahead", {std::numeric_limits<std::uint64_t>::max(), true, true}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    SharedDelta d = delta_for("jobs", c.seen);
    // The check uses ASSERT, so a presence mismatch stops the whole test instead of going on to
    // dereference a null delta.
    ASSERT_EQ(d != nullptr, c.present);
    if (!d) continue;
    EXPECT_EQ(d->full, c.full);
    // Whatever the kind, the delta holds the same content here. Only member 1 ever existed and it
    // changed in every revision, so both an incremental and a full delta list just id 1 at version
    // 5000.
    EXPECT_EQ(d->version, 5000u);
    EXPECT_EQ(d->roster, proto::member_fingerprint(1, 1));
    EXPECT_EQ(ids_of(d->changed), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(d->removed.empty());
  }
}

// Parking on "fresh" creates the pool at revision 0 with no members. A watcher with no seen
// revision still gets a full, empty delta, while one that has seen 0 gets none.
TEST_F(DeltaTest, EmptyPoolGetsAFullEmptyDelta) {
  auto waker = std::make_shared<Waker>();
  const std::vector<std::string> names = {"fresh"};
  reg.park(names, waker);
  SharedDelta d = delta_for("fresh", std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->full);
  EXPECT_EQ(d->version, 0u);
  EXPECT_EQ(d->roster, 0u);
  EXPECT_TRUE(d->changed.empty());
  EXPECT_FALSE(delta_for("fresh", 0)) << "revision 0 seen: nothing new";
}

// The policy, size and method list travel in both kinds of delta. Seen unset yields a full delta;
// seen 0 against revision 1 yields an incremental one.
TEST_F(DeltaTest, DeltaCarriesThePoolShape) {
  Beat b = beat("jobs", 1, 1);
  b.size = 3;
  b.methods = {"run", "stop"};
  ASSERT_TRUE(send(b).accepted);
  for (auto seen : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    SharedDelta d = delta_for("jobs", seen);
    EXPECT_EQ(d->policy, "fifo");
    EXPECT_EQ(d->size, 3u);
    EXPECT_EQ(d->methods, (std::vector<std::string>{"run", "stop"}));
  }
}

// Three joins bring the pool to revision 3; `seen` is taken there, so only the steps after it
// count toward the delta.
TEST_F(DeltaTest, IncrementalListsEachTouchedIdOnceInAscendingOrder) {
  for (std::uint64_t id : {5u, 20u, 40u}) ASSERT_TRUE(send(beat("jobs", id, 1)).accepted);
  const std::uint64_t seen = view(reg, "jobs").revision;

  // Member 30 is unknown at `seen` and gone now, so it appears only in `removed`, never in
  // `changed`.
  Beat b = beat("jobs", 30, 1);  // joins, changes, leaves: removed only
  ASSERT_TRUE(send(b).accepted);
  b.state = Value("busy");
  ASSERT_TRUE(send(b).accepted);
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);
  // Member 5 leaves and rejoins with incarnation 2. It is present now, so it appears in `changed`
  // with the new incarnation and not in `removed`.
  b = beat("jobs", 5, 1);  // leaves, comes back higher: changed only
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);
  ASSERT_TRUE(send(beat("jobs", 5, 2)).accepted);
  // Member 20 changes twice, yet it is listed once, carrying the last state sent.
  b = beat("jobs", 20, 1);  // changes twice
  b.state = Value(1u);
  ASSERT_TRUE(send(b).accepted);
  b.state = Value(2u);
  ASSERT_TRUE(send(b).accepted);
  ASSERT_TRUE(send(beat("jobs", 10, 1)).accepted);  // joins
  b = beat("jobs", 40, 1);                           // leaves
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);

  SharedDelta d = delta_for("jobs", seen);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->full);
  // The ids come out sorted, 5, 10 and 20, whatever order the beats arrived in; ids 30 and 40
  // appear only in `removed`.
  EXPECT_EQ(ids_of(d->changed), (std::vector<std::uint64_t>{5, 10, 20}));
  EXPECT_EQ(d->changed[0].incarnation, 2u);
  EXPECT_EQ(d->changed[2].state, Value(2u));
  EXPECT_EQ(d->removed, (std::vector<std::uint64_t>{30, 40}));
  EXPECT_EQ(d->roster, view(reg, "jobs").roster);

  // A full delta lists every current member and never anything removed. Its order is not checked,
  // hence the sort.
  SharedDelta full = delta_for("jobs", std::nullopt);
  std::vector<std::uint64_t> all = ids_of(full->changed);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::uint64_t>{5, 10, 20}));
  EXPECT_TRUE(full->removed.empty());
}

// Pool "a" is at revision 1, which the watcher has seen, so it is omitted. "missing" does not
// exist, and the second "b" repeats a name. Only "b", at revision 2 and seen at 1, yields a delta.
TEST_F(DeltaTest, DeltasOfABeatAndOfAHeldBeatAgree) {
  ASSERT_TRUE(send(beat("a", 1, 1)).accepted);
  ASSERT_TRUE(send(beat("b", 1, 1)).accepted);
  ASSERT_TRUE(send(beat("b", 2, 1)).accepted);
  Beat w = beat("c", 1, 1);
  w.watch = {"a", "b", "missing", "b"};
  w.seen = {{"a", 1}, {"b", 1}};
  // The delta is fetched before the beat is sent. `send` bumps pool "c", not "b", so the later
  // acknowledgement finds the entry this call cached for "b".
  SharedPools held = reg.deltas_shared_for(w);
  SharedBeatAck ack = send(w);
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(ack.pools.size(), 1u);
  EXPECT_EQ(held.at("b").get(), ack.pools.at("b").get()) << "the cached delta is shared";
  EXPECT_FALSE(held.at("b")->full);
  EXPECT_EQ(ids_of(held.at("b")->changed), std::vector<std::uint64_t>{2});
  EXPECT_FALSE(view(reg, "missing").exists) << "neither call creates watched pools";
}

// ---- the cache --------------------------------------------------------------

TEST_F(DeltaTest, MembersWithTheSameSeenRevisionShareOneDelta) {
  bump_to(20);
  SharedDelta a = delta_for("jobs", 10);
  SharedDelta b = delta_for("jobs", 10);
  EXPECT_EQ(a.get(), b.get());
  SharedDelta c = delta_for("jobs", 11);
  EXPECT_NE(a.get(), c.get());
  SharedDelta f1 = delta_for("jobs", std::nullopt);
  SharedDelta f2 = delta_for("jobs", 25);  // ahead: full as well
  EXPECT_EQ(f1.get(), f2.get());
  EXPECT_EQ(view(reg, "jobs").cache_entries, 3u);
}

// Seen revisions 0 through 7 are all below revision 10, so each is a distinct incremental entry,
// eight in all.
TEST_F(DeltaTest, CacheKeepsEightEntriesAndEvictsTheOldest) {
  bump_to(10);
  std::vector<SharedDelta> first;
  for (std::uint64_t seen = 0; seen < 8; ++seen) first.push_back(delta_for("jobs", seen));
  EXPECT_EQ(view(reg, "jobs").cache_entries, 8u);
  // Dropping the test's strong reference leaves the cache as the only holder, so eviction alone
  // decides whether the delta is freed.
  std::weak_ptr<const proto::PoolDelta> oldest = first[0];
  first[0].reset();
  SharedDelta ninth = delta_for("jobs", 8);  // evicts base 0
  EXPECT_EQ(view(reg, "jobs").cache_entries, 8u);
  EXPECT_TRUE(oldest.expired()) << "an evicted delta nobody holds is released";
  // Base 2 survived the eviction of base 0, so the same object comes back. `first[1]` still holds
  // the old base-1 delta, so a rebuilt one cannot reuse its address and the inequality is
  // meaningful.
  EXPECT_EQ(delta_for("jobs", 2).get(), first[2].get());
  SharedDelta again = delta_for("jobs", 0);  // rebuilt, evicting base 1
  EXPECT_NE(delta_for("jobs", 1).get(), first[1].get());
}

// `cached` is a weak reference to an object only the cache keeps alive, while `held` keeps its own
// strong copy.
TEST_F(DeltaTest, EveryBumpEmptiesTheCacheAndReleasesItsDeltas) {
  bump_to(3);
  std::weak_ptr<const proto::PoolDelta> cached = delta_for("jobs", std::nullopt);
  SharedDelta held = delta_for("jobs", 1);
  EXPECT_FALSE(cached.expired());
  // The bump to revision 4 clears both the entry count and the byte total; `held` still reads
  // revision 3.
  bump_to(4);
  EXPECT_EQ(view(reg, "jobs").cache_entries, 0u);
  EXPECT_EQ(view(reg, "jobs").cache_bytes, 0u);
  EXPECT_TRUE(cached.expired());
  EXPECT_EQ(held->version, 3u) << "a delta an acknowledgement holds outlives its entry";
  SharedDelta fresh = delta_for("jobs", std::nullopt);
  EXPECT_EQ(fresh->version, 4u);
}

// Each figure is the cache's byte estimate for a single entry.
TEST_F(DeltaTest, SizeEstimatesOfTheWorkedExamples) {
  Beat b = beat("jobs", 1, 1);
  b.methods = {"run"};
  b.state = Value::object();
  b.url = "tcp://host:123";  // 14 bytes
  ASSERT_TRUE(send(b).accepted);
  // Here the only entry is the full delta, so the bytes are 643, the sum in the comment: 256 + 24
  // + 21 + 256 + 2 + 84.
  ASSERT_TRUE(delta_for("jobs", std::nullopt));
  EXPECT_EQ(view(reg, "jobs").cache_bytes, 643u);  // 256 + 24 + 21 + 256 + 2 + 84

  // The leave bumps the revision and empties the cache. The incremental delta from 1 then becomes
  // the only entry, at 322 bytes, the sum 256 + 24 + 21 + 21.
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);
  SharedDelta d = delta_for("jobs", 1);
  ASSERT_EQ(d->removed, std::vector<std::uint64_t>{1});
  EXPECT_EQ(view(reg, "jobs").cache_bytes, 322u);  // 256 + 24 + 21 + 21
}

// 106 members costing 19712 each (state 16384, url 512) plus one costing
// 256 + last_state, in a "fifo" pool without methods (280): the full delta
// is estimated at 2089752 + 256 + last_state.
void fill_big_pool(Registry& reg, TimePoint at, std::size_t last_state) {
  // 106 members at 19712 each come to 2089472; adding the 280 for the pool makes the 2089752 in
  // the comment above.
  for (std::uint64_t id = 1; id <= 106; ++id) {
    Beat b = beat("big", id, 1);
    b.state = state_of_length(16384);
    b.url = std::string(512, 'u');
    // The beats go through the registry directly, since this free function has no fixture `send`.
    // The ASSERT can still return early because the function returns void.
    ASSERT_TRUE(reg.beat_shared(b, at).accepted);
  }
  // Member 107's state length sets the total: 2089752 + 256 + 7144 = 2097152, exactly the bound,
  // and one byte more (7145) goes just over it.
  Beat last = beat("big", 107, 1);
  last.state = state_of_length(last_state);
  ASSERT_TRUE(reg.beat_shared(last, at).accepted);
}

// The incremental delta from 106 holds only member 107 and costs 7680 bytes. Adding the
// 2097152-byte full delta would exceed the bound, so the small entry is evicted and the full one
// fills the cache alone. `small` stays valid because the test holds it.
TEST_F(DeltaTest, DeltaOfExactlyTheByteBoundIsCachedAfterEvictingTheRest) {
  fill_big_pool(reg, t0, 7144);  // full estimate 2097152
  SharedDelta small = delta_for("big", 106);
  ASSERT_EQ(view(reg, "big").cache_bytes, 280u + 256 + 7144);
  SharedDelta full = delta_for("big", std::nullopt);
  ASSERT_TRUE(full && full->full);
  PoolView v = view(reg, "big");
  EXPECT_EQ(v.cache_entries, 1u);
  EXPECT_EQ(v.cache_bytes, 2097152u);
  EXPECT_EQ(delta_for("big", std::nullopt).get(), full.get());
}

// A full delta over the bound is kept aside, out of the entries and their
// bytes: every watcher without a seen revision shares it until the next
// bump (rebuilt per beat under the write lock, a copy of the whole pool
// each time, a watcher beating back to back starved every other beat).
TEST_F(DeltaTest, FullDeltaOverTheByteBoundIsSharedOutsideTheBound) {
  // At 2097153 the full delta cannot fit even in an empty cache. It is shared outside the entries
  // instead, so the small entry and its 7681 bytes stay.
  fill_big_pool(reg, t0, 7145);  // full estimate 2097153
  SharedDelta small = delta_for("big", 106);
  SharedDelta full = delta_for("big", std::nullopt);
  ASSERT_TRUE(full && full->full);
  EXPECT_EQ(full->changed.size(), 107u);
  PoolView v = view(reg, "big");
  EXPECT_EQ(v.cache_entries, 1u) << "nothing was evicted for it";
  EXPECT_EQ(v.cache_bytes, 280u + 256 + 7145);
  EXPECT_EQ(delta_for("big", std::nullopt).get(), full.get());
  // Incremental ones come and go (evicting one another) beside it.
  for (std::uint64_t seen = 98; seen <= 106; ++seen) ASSERT_TRUE(delta_for("big", seen));
  EXPECT_EQ(delta_for("big", std::nullopt).get(), full.get());

  // A bump lets it go: the next one is built at the new revision.
  ASSERT_TRUE(reg.beat_shared(beat("big", 200, 1), t0).accepted);
  // Member 200's join makes 108 members, and the full delta is built afresh at the new revision.
  SharedDelta after = delta_for("big", std::nullopt);
  ASSERT_TRUE(after && after->full);
  EXPECT_EQ(after->changed.size(), 108u);
  EXPECT_NE(after.get(), full.get());
}

TEST_F(DeltaTest, ConcurrentReadersBuildOneDelta) {
  bump_to(50);
  constexpr int kThreads = 8;
  // The vector is sized before any thread starts, so each thread writes only its own slot and the
  // storage never moves underneath them.
  std::vector<SharedDelta> got(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] { got[k] = delta_for("jobs", 7); });
  }
  for (auto& t : threads) t.join();
  // However the race goes, every thread ends up with the same object, and the cache holds one
  // entry for base 7.
  for (const auto& d : got) EXPECT_EQ(d.get(), got[0].get());
  EXPECT_EQ(view(reg, "jobs").cache_entries, 1u);
}

// ---- parking and waking -----------------------------------------------------

TEST_F(DeltaTest, ParkCreatesMissingPoolsWhichAnyBeatMayThenOpen) {
  // Parking on a name that does not exist creates the pool, and a name listed twice registers the
  // same waker twice.
  auto waker = std::make_shared<Waker>();
  const std::vector<std::string> names = {"later", "later"};
  reg.park(names, waker);
  PoolView v = view(reg, "later");
  EXPECT_TRUE(v.exists);
  EXPECT_EQ(v.waiters, 2u) << "a name listed twice registers twice";
  // A pool that only parked connections created takes the policy of its first beat, here "lifo"
  // rather than the fixture's "fifo".
  Beat b = beat("later", 1, 1);
  b.policy = "lifo";
  EXPECT_TRUE(send(b).accepted);
  EXPECT_EQ(view(reg, "later").policy, "lifo");
}

TEST_F(DeltaTest, FirstBumpWakesAParkedConnectionOnceAndStoresTheSignal) {
  ASSERT_TRUE(send(beat("a", 1, 1)).accepted);
  std::atomic<int> calls{0};
  std::size_t pools_seen_in_callback = 0;
  // The callback reads the registry's snapshot, which would block if the waker ran under the
  // registry lock. `calls` is atomic because a waker may be run on whichever thread bumps the
  // pool.
  auto waker = std::make_shared<Waker>([&] {
    ++calls;
    // No registry lock is held while wakers run: this would deadlock.
    pools_seen_in_callback = reg.snapshot().size();
  });
  const std::vector<std::string> names = {"a", "b"};
  reg.park(names, waker);
  EXPECT_FALSE(waker->pending());

  // Member 1's join bumps "b" while "a" is unchanged. The waker fires once and sees both pools,
  // then stays listed on "a".
  ASSERT_TRUE(send(beat("b", 1, 1)).accepted);  // b is bumped first
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(pools_seen_in_callback, 2u);
  EXPECT_EQ(view(reg, "b").waiters, 0u) << "a bump hands the whole list over";
  EXPECT_EQ(view(reg, "a").waiters, 1u);
  // `take` returns the signal once and clears it, so a second `take` is false.
  EXPECT_TRUE(waker->take()) << "a signal given before the wait is kept";
  EXPECT_FALSE(waker->take());

  ASSERT_TRUE(send(beat("b", 2, 1)).accepted);
  EXPECT_EQ(calls.load(), 1) << "woken once: a later bump needs a new park";
}

// Only the publication changes, not the state, so the revision stays at 1 and the parked waker
// gets no signal.
TEST_F(DeltaTest, RenewalWithoutChangeWakesNobody) {
  Beat b = beat("a", 1, 1);
  b.publication = 1;
  ASSERT_TRUE(send(b).accepted);
  auto waker = std::make_shared<Waker>();
  const std::vector<std::string> names = {"a"};
  reg.park(names, waker);
  b.publication = 2;
  ASSERT_TRUE(send(b).accepted);
  EXPECT_FALSE(waker->pending());
  EXPECT_EQ(view(reg, "a").revision, 1u);
}

// Once the test drops its only reference, the bump skips the waker rather than signalling it, and
// the waiter list still ends up empty.
TEST_F(DeltaTest, DroppedWakerIsSkipped) {
  auto waker = std::make_shared<Waker>();
  const std::vector<std::string> names = {"a"};
  reg.park(names, waker);
  waker.reset();
  ASSERT_TRUE(send(beat("a", 1, 1)).accepted);  // nothing to signal, nothing crashes
  EXPECT_EQ(view(reg, "a").waiters, 0u);
}

// ---- wire form --------------------------------------------------------------

proto::Bytes str_bytes(std::string_view s) {
  // Writes a MessagePack fixstr: the header carries the length in its low five bits, so it is
  // correct only for strings under 32 bytes, which every key and value here is.
  proto::Bytes out;
  out.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

proto::Bytes concat(std::initializer_list<proto::Bytes> parts) {
  proto::Bytes out;
  for (const auto& p : parts) {
    for (std::uint8_t b : p) out.push_back(b);
  }
  return out;
}

// Wraps the acknowledgement in the registry envelope under operation "beat_ack", the same way the
// server side encodes it.
proto::Bytes encode_ack(const SharedBeatAck& ack, std::uint64_t request_id) {
  proto::wire::RegistryEnvelope<SharedBeatAck> env{request_id, "beat_ack", ack};
  auto body = proto::wire::encode_message(env, 67108864);
  EXPECT_TRUE(body.ok());
  return std::move(body).value();
}

TEST_F(DeltaTest, AcknowledgementWithoutNewsIsByteExact) {
  // This registry uses a 5000 ms lease and a distinctive epoch, so both can be traced into the
  // expected bytes below.
  Registry r(5000, 0x0123456789abcdefull);
  SharedBeatAck ack = r.beat_shared(beat("jobs", 1, 1), t0);
  ASSERT_TRUE(ack.accepted);
  // The outer map has three keys and the payload map six, in a fixed key order. The epoch is a
  // big-endian uint64 (0xcf). 5000 is 0x1388 (0x13 × 256 + 0x88), so it is written as a uint16
  // (0xcd). `pools` is an empty map because the beat watched nothing.
  const proto::Bytes expected = concat({
      {0x83},
      str_bytes("request_id"), {0x07},
      str_bytes("operation"), str_bytes("beat_ack"),
      str_bytes("payload"), {0x86},
      str_bytes("epoch"), {0xcf, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
      str_bytes("protocol"), {0x03},
      str_bytes("version"), str_bytes("0.18.0"),
      str_bytes("ttl_ms"), {0xcd, 0x13, 0x88},
      str_bytes("accepted"), {0xc3},
      str_bytes("pools"), {0x80},
  });
  EXPECT_EQ(encode_ack(ack, 7), expected);
}

// With the version cleared and no refusal, the payload map has five keys and no "version" key at
// all. Setting both makes seven. Absent fields are dropped from the map, never written as nil.
TEST_F(DeltaTest, OptionalAcknowledgementFieldsAreLeftOutNeverNil) {
  SharedBeatAck ack;
  ack.epoch = 1;
  ack.version.clear();
  ack.ttl_ms = 200;
  ack.accepted = false;
  const proto::Bytes five = encode_ack(ack, 1);
  const proto::Bytes payload_key = str_bytes("payload");
  // The byte right after the "payload" key is that map's header, whose low nibble is the key
  // count.
  auto at = std::search(five.begin(), five.end(), payload_key.begin(), payload_key.end());
  ASSERT_NE(at, five.end());
  EXPECT_EQ(*(at + static_cast<std::ptrdiff_t>(payload_key.size())), 0x85);
  const proto::Bytes version_key = str_bytes("version");
  EXPECT_EQ(five.end(), std::search(five.begin(), five.end(), version_key.begin(), version_key.end()));

  ack.version = "0.18.0";
  ack.refused = "pool \"a\" is running as \"b\", this member says \"c\"";
  const proto::Bytes seven = encode_ack(ack, 1);
  at = std::search(seven.begin(), seven.end(), payload_key.begin(), payload_key.end());
  EXPECT_EQ(*(at + static_cast<std::ptrdiff_t>(payload_key.size())), 0x87);
  // The shared form decodes as the client's plain acknowledgement, and the refusal text and
  // `accepted` survive the round trip.
  auto decoded = proto::wire::decode_message<proto::wire::RegistryEnvelope<proto::BeatAck>>(seven);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ(decoded->payload.refused, ack.refused);
  EXPECT_FALSE(decoded->payload.accepted);
}

TEST_F(DeltaTest, SharedDeltasEncodeAsPoolDeltasTheClientReads) {
  // Member 3 joins at revision 1; member 4 joins at 2 and leaves at 3. The watcher has seen 1, so
  // "jobs" is incremental, and it has no seen value for "other", so that one is full.
  Beat a = beat("jobs", 3, 9);
  a.slot = 1;
  a.url = "tcp://a";
  a.ready = true;
  a.state = Value::object({{"k", Value::array({1u, -2, 2.5, "x"})}});
  a.methods = {"run"};
  ASSERT_TRUE(send(a).accepted);
  ASSERT_TRUE(send(beat("jobs", 4, 1)).accepted);
  Beat b = beat("jobs", 4, 1);
  b.leaving = true;
  ASSERT_TRUE(send(b).accepted);
  Beat w = watcher("jobs", 1);
  w.watch.push_back("other");
  ASSERT_TRUE(send(beat("other", 1, 1)).accepted);
  SharedBeatAck ack = send(w);
  ASSERT_EQ(ack.pools.size(), 2u);

  const proto::Bytes body = encode_ack(ack, 42);
  // Every delta is a map of 8 entries; an absent size is written as nil.
  const proto::Bytes size_nil = concat({str_bytes("size"), {0xc0}});
  EXPECT_NE(body.end(), std::search(body.begin(), body.end(), size_nil.begin(), size_nil.end()));

  auto decoded = proto::wire::decode_message<proto::wire::RegistryEnvelope<proto::BeatAck>>(body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display();
  EXPECT_EQ(decoded->request_id, 42u);
  const proto::BeatAck& got = decoded->payload;
  ASSERT_EQ(got.pools.size(), 2u);
  const proto::PoolDelta& jobs = got.pools.at("jobs");
  const proto::PoolDelta& shared = *ack.pools.at("jobs");
  EXPECT_EQ(jobs.version, shared.version);
  EXPECT_EQ(jobs.roster, shared.roster);
  EXPECT_EQ(jobs.policy, "fifo");
  EXPECT_EQ(jobs.methods, std::vector<std::string>{"run"});
  EXPECT_FALSE(jobs.size);
  EXPECT_FALSE(jobs.full);
  EXPECT_EQ(jobs.removed, std::vector<std::uint64_t>{4});
  ASSERT_EQ(jobs.changed.size(), 0u) << "member 3 joined at revision 1, already seen";
  const proto::PoolDelta& other = got.pools.at("other");
  EXPECT_TRUE(other.full);
  ASSERT_EQ(other.changed.size(), 1u);

  // The incremental delta listed no members, so a full one is encoded as well, to check that each
  // field of member 3 decodes unchanged, including its mixed-type array state.
  SharedPools full = reg.deltas_shared_for(watcher("jobs", std::nullopt));
  SharedBeatAck with_member;
  with_member.pools = full;
  auto again = proto::wire::decode_message<proto::wire::RegistryEnvelope<proto::BeatAck>>(
      encode_ack(with_member, 1));
  ASSERT_TRUE(again.ok());
  const proto::Member& m = again->payload.pools.at("jobs").changed.at(0);
  EXPECT_EQ(m.id, 3u);
  EXPECT_EQ(m.slot, 1u);
  EXPECT_EQ(m.incarnation, 9u);
  EXPECT_EQ(m.url, "tcp://a");
  EXPECT_TRUE(m.ready);
  EXPECT_TRUE(proto::same_value(m.state, a.state));
}

}  // namespace
}  // namespace corvane::registry::testing
