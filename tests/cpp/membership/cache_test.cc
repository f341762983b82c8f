/*
 * Tests CachedPool, the cached view of one pool's members. Deltas built by the pool_fixture
 * helpers go through apply or apply_unless_stale, and each test reads the result back through the
 * lookups, snapshots and encodings. The stat counters "entries", "bytes" and "invalidations" show
 * which lazily built forms survived a delta. An empty incremental delta keeps them, and any member
 * change or full delta drops them. The last test has eight threads read and build those forms at
 * once.
 */
#include "membership/cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "pool_fixture.h"

namespace corvane::membership {
namespace {

using namespace testing;

// A null filter, which filtered answers with the pool's cached snapshot itself rather than a
// filtered copy.
const Value kAll = nullptr;

TEST(CachedPoolApply, FullDeltaReplacesMembersAndTakesTheShape) {
  CachedPool pool;
  // Members are listed out of id order on purpose: ids() comes back sorted by id, and ids(true)
  // keeps only the ready member 3.
  auto d = full(5, {member(3, 1, true, 7), member(1, 2, false)});
  d.roster = 99;
  d.size = 4;
  d.methods = {"run", "stop"};
  pool.apply(d);
  EXPECT_EQ(pool.version(), 5u);
  EXPECT_EQ(pool.roster(), 99u);
  EXPECT_EQ(pool.size(), 4u);
  EXPECT_EQ(*pool.methods(), (std::vector<std::string>{"run", "stop"}));
  EXPECT_EQ(pool.ids(false), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(pool.ids(true), (std::vector<std::uint64_t>{3}));

  // A second full delta drops what the first brought, slots included.
  pool.apply(full(6, {member(2)}));
  EXPECT_EQ(pool.ids(false), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(pool.slot(7, false), nullptr);
  EXPECT_EQ(pool.size(), std::nullopt);
  EXPECT_TRUE(pool.methods()->empty());
}

TEST(CachedPoolApply, EmptyFullDeltaEmptiesThePoolEveryTime) {
  CachedPool pool;
  pool.apply(full(1, {member(1), member(2)}));
  pool.apply(full(2, {}));
  EXPECT_EQ(pool.member_count(), 0u);
  EXPECT_TRUE(pool.ids(false).empty());
  // Every full delta counts one invalidation even when it changes nothing: the same empty delta
  // applied again takes the count from 2 to 3.
  EXPECT_EQ(stat(pool, "invalidations"), 2u);
  pool.apply(full(2, {}));
  EXPECT_EQ(pool.member_count(), 0u);
  EXPECT_EQ(stat(pool, "invalidations"), 3u);
}

TEST(CachedPoolApply, EmptyIncrementalDeltaKeepsEveryCachedForm) {
  CachedPool pool;
  pool.apply(full(1, {member(1, 1, true, {}, {{"role", "w"}}), member(2, 1, false)}));
  auto all = pool.native(false);
  auto ready = pool.native(true);
  auto encoded = pool.serialized(false);
  auto methods = pool.methods();
  ASSERT_NE(pool.matching_ids({{"role", "w"}}, true), nullptr);

  // No member changes, only a new version, roster and size: everything built before must be
  // returned again as the same pointers.
  auto bump = incremental(2, {});
  bump.roster = 42;
  bump.size = 9;
  pool.apply(bump);

  EXPECT_EQ(pool.version(), 2u);
  EXPECT_EQ(pool.roster(), 42u);
  EXPECT_EQ(pool.size(), 9u);
  EXPECT_EQ(pool.native(false), all);
  EXPECT_EQ(pool.native(true), ready);
  EXPECT_EQ(pool.serialized(false).bytes, encoded.bytes);
  EXPECT_EQ(pool.methods(), methods);  // equal list: the shared one is kept
  EXPECT_EQ(stat(pool, "entries"), 1u);
  EXPECT_EQ(stat(pool, "invalidations"), 1u);  // only the first full delta
  // The filtered pool carries the new shape around the snapshot cached before.
  auto fp = pool.filtered(kAll, true);
  EXPECT_EQ(fp.members, ready);
  EXPECT_EQ(fp.revision, 2u);
  EXPECT_EQ(fp.roster, 42u);
  EXPECT_EQ(fp.size, 9u);
}

TEST(CachedPoolApply, MemberChangesDropEveryCachedForm) {
  CachedPool pool;
  pool.apply(full(1, {member(1, 1, true, {}, {{"n", 1u}})}));
  auto snap = pool.native(false);
  auto encoded = pool.serialized(false);
  auto digest = pool.field_digest(std::vector<std::string>{"n"});
  ASSERT_EQ(pool.matching_ids({{"n", 1u}}, false)->size(), 1u);

  pool.apply(incremental(2, {member(1, 1, true, {}, {{"n", 2u}})}));

  // The member's state changed from 1 to 2, so every form is rebuilt, and the filter index entry
  // for n=1 finds nobody now.
  EXPECT_NE(pool.native(false), snap);
  EXPECT_EQ(snap->members()[0]->state["n"], 1);  // the old snapshot keeps the old record
  EXPECT_EQ(pool.native(false)->members()[0]->state["n"], 2);
  EXPECT_NE(*pool.serialized(false).bytes, *encoded.bytes);
  EXPECT_NE(pool.field_digest(std::vector<std::string>{"n"}), digest);
  EXPECT_EQ(stat(pool, "entries"), 0u);
  EXPECT_EQ(stat(pool, "bytes"), 0u);
  EXPECT_EQ(stat(pool, "invalidations"), 2u);
  EXPECT_TRUE(pool.matching_ids({{"n", 1u}}, false)->empty());
}

TEST(CachedPoolApply, IdListsFollowMembershipAndReadiness) {
  CachedPool pool;
  pool.apply(full(1, {member(5), member(2, 1, false), member(9)}));
  EXPECT_EQ(pool.ids(false), (std::vector<std::uint64_t>{2, 5, 9}));
  EXPECT_EQ(pool.ids(true), (std::vector<std::uint64_t>{5, 9}));

  // Readiness alone moves ids between the ready list and the rest: 2 joins it, 9 leaves it, and
  // the full list is unchanged.
  pool.apply(incremental(2, {member(2, 1, true), member(9, 1, false)}));  // readiness only
  EXPECT_EQ(pool.ids(false), (std::vector<std::uint64_t>{2, 5, 9}));
  EXPECT_EQ(pool.ids(true), (std::vector<std::uint64_t>{2, 5}));

  // The third argument lists ids to remove: 5 goes while 1 arrives, in one delta.
  pool.apply(incremental(3, {member(1)}, {5}));
  EXPECT_EQ(pool.ids(false), (std::vector<std::uint64_t>{1, 2, 9}));
  EXPECT_EQ(pool.ids(true), (std::vector<std::uint64_t>{1, 2}));
}

TEST(CachedPoolApply, RemovalsRunAfterUpserts) {
  CachedPool pool;
  pool.apply(full(1, {member(1, 1, true, 3)}));
  // Member 1 is first upserted to incarnation 2 and then removed, so neither it nor its identity
  // p/3#2 remains. Removing the unknown id 77 is ignored.
  pool.apply(incremental(2, {member(1, 2, true, 3), member(4, 1, true, 3)}, {1, 77}));
  EXPECT_EQ(pool.find(1), nullptr);
  EXPECT_EQ(pool.ids(false), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(pool.slot(3, false)->id, 4u);
  EXPECT_EQ(pool.get("p", "p/3#2"), nullptr);
}

TEST(CachedPoolApply, ReplacementKeepsTheSlotIndexExact) {
  CachedPool pool;
  pool.apply(full(1, {member(1, 1, true, 3), member(2, 1, true)}));

  // The only holder of slot 3 moves to slot 5: slot 3 disappears.
  pool.apply(incremental(2, {member(1, 1, true, 5)}));
  EXPECT_EQ(pool.slot(3, false), nullptr);
  EXPECT_EQ(pool.slot(5, false)->id, 1u);

  // Another member takes slot 5 too, then the first one drops its slot.
  pool.apply(incremental(3, {member(2, 1, true, 5)}));
  // Member 1 lists no slot now, so slot 5 keeps only member 2, and member 1 is reached by its id.
  pool.apply(incremental(4, {member(1, 1, true)}));
  EXPECT_EQ(pool.slot(5, false)->id, 2u);
  EXPECT_EQ(pool.get("p", "p/1#1")->id, 1u);  // unslotted now: named by its id

  // A new incarnation simply replaces the cached record.
  pool.apply(incremental(5, {member(2, 9, true, 5)}));
  EXPECT_EQ(pool.slot(5, false)->incarnation, 9u);
  EXPECT_EQ(pool.get("p", "p/5#1"), nullptr);

  // Removing the last holder removes the slot.
  pool.apply(incremental(6, {}, {2}));
  EXPECT_EQ(pool.slot(5, false), nullptr);
  EXPECT_EQ(pool.slot_owned(5, false), nullptr);
}

TEST(CachedPoolApply, StaleDeltasAreSkippedEqualVersionsReapplied) {
  CachedPool pool;
  // Version 4 after 5 is refused and leaves the members alone. Version 5 again is accepted, so a
  // repeated version still applies.
  EXPECT_TRUE(pool.apply_unless_stale(full(5, {member(1)})));
  EXPECT_FALSE(pool.apply_unless_stale(full(4, {member(2)})));
  EXPECT_EQ(pool.ids(false), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(pool.version(), 5u);
  EXPECT_TRUE(pool.apply_unless_stale(incremental(5, {member(3)})));
  EXPECT_EQ(pool.ids(false), (std::vector<std::uint64_t>{1, 3}));
}

TEST(CachedPoolApply, MethodsListReplacedOnlyWhenItDiffers) {
  CachedPool pool;
  auto d = full(1, {});
  d.methods = {"a", "b"};
  pool.apply(d);
  auto before = pool.methods();
  // Applying the same list again must hand back the same shared pointer, so callers can compare
  // lists by pointer.
  pool.apply(d);
  EXPECT_EQ(pool.methods(), before);
  d.methods = {"a", "c"};
  pool.apply(d);
  EXPECT_NE(pool.methods(), before);
  EXPECT_EQ(*before, (std::vector<std::string>{"a", "b"}));  // handed-out lists stay as they were
  EXPECT_EQ(*pool.methods(), (std::vector<std::string>{"a", "c"}));
}

TEST(CachedPoolLookup, SlotHoldersInIdOrderWithReadiness) {
  CachedPool pool;
  // Both hold slot 3: slot(3, false) gives the lower id, 4, and slot(3, true) skips the unready 4
  // for 9.
  pool.apply(full(1, {member(9, 1, true, 3), member(4, 1, false, 3)}));
  EXPECT_EQ(pool.slot(3, false)->id, 4u);
  EXPECT_EQ(pool.slot(3, true)->id, 9u);
  EXPECT_EQ(pool.slot_owned(3, true)->id, 9u);
  // With 9 unready, no ready holder of slot 3 remains.
  pool.apply(incremental(2, {member(9, 1, false, 3)}));
  EXPECT_EQ(pool.slot(3, true), nullptr);
  EXPECT_EQ(pool.slot_owned(3, false)->id, 4u);
}

TEST(CachedPoolLookup, IdentityNamesSlotHolderOrUnslottedId) {
  CachedPool pool;
  // Identities have the form pool/number#incarnation. The number is the slot for a slotted member
  // and the id otherwise, and the incarnation must match too.
  pool.apply(full(1, {member(1, 1, true, 3), member(5, 2, true, 3), member(7, 1), member(8, 1, true, 4)}));
  EXPECT_EQ(pool.get("p", "p/3#2")->id, 5u);  // not the lower id of another incarnation
  EXPECT_EQ(pool.get("p", "p/3#1")->id, 1u);
  EXPECT_EQ(pool.get("p", "p/7#1")->id, 7u);
  EXPECT_EQ(pool.get("p", "p/8#1"), nullptr);  // slotted: not by its id
  EXPECT_EQ(pool.get("p", "p/4#1")->id, 8u);
  // The pool part must equal the given pool name exactly, so "p" does not match "p/x/3#2", while
  // the pool named "p/x" does.
  EXPECT_EQ(pool.get("p", "q/3#2"), nullptr);
  EXPECT_EQ(pool.get("p", "p/x/3#2"), nullptr);
  EXPECT_EQ(pool.get("p/x", "p/x/3#2")->id, 5u);
  EXPECT_EQ(pool.get("p", "p/7#2"), nullptr);
  EXPECT_EQ(pool.get("p", "p/7"), nullptr);
}

TEST(CachedPoolSnapshot, NativeAndFiltered) {
  CachedPool pool;
  auto d = full(3, {member(9, 1, true, {}, {{"z", "a"}}), member(2, 1, false, {}, {{"z", "a"}}),
                    member(4, 1, true, {}, {{"z", "b"}})});
  d.roster = 77;
  d.methods = {"m"};
  pool.apply(d);

  auto all = pool.native(false);
  EXPECT_EQ(ids_of(all->members()), (std::vector<std::uint64_t>{2, 4, 9}));
  EXPECT_EQ(pool.native(false), all);
  EXPECT_EQ(ids_of(pool.native(true)->members()), (std::vector<std::uint64_t>{4, 9}));

  // Null, non-object and empty-object filters give the cached snapshot.
  for (const Value& f : {Value(nullptr), Value(5), Value::object(), Value::array()}) {
    EXPECT_EQ(pool.filtered(f, false).members, all);
  }
  // A keyable filter (through the index) and an unkeyable one (a scan).
  auto z = pool.filtered({{"z", "a"}}, false);
  EXPECT_EQ(ids_of(z.members->members()), (std::vector<std::uint64_t>{2, 9}));
  EXPECT_NE(z.members, all);
  EXPECT_EQ(z.roster, 77u);
  EXPECT_EQ(z.revision, 3u);
  EXPECT_EQ(z.methods, pool.methods());
  // An array value is not keyed through the index. The scan finds nothing, since no member's z
  // equals the array ["a"].
  auto scanned = pool.filtered({{"z", Value::array({"a"})}}, false);
  EXPECT_TRUE(scanned.members->empty());
  EXPECT_EQ(ids_of(pool.filtered({{"z", "a"}}, true).members->members()), (std::vector<std::uint64_t>{9}));
}

TEST(CachedPoolEncoding, SerializedMembersByReadiness) {
  CachedPool pool;
  // Even an empty pool has an encoding: one header byte and fingerprint 0.
  auto empty = pool.serialized(false);
  EXPECT_EQ(*empty.bytes, (proto::Bytes{0x90}));
  EXPECT_EQ(empty.fingerprint, 0u);

  pool.apply(full(1, {member(2, 1, false, 4, {{"k", true}}, "tcp://b"), member(1, 1, true)}));
  auto all = pool.serialized(false);
  proto::Bytes expected{0x92};
  // The expected bytes put member 1 before member 2, the reverse of the delta's order: encoding
  // follows id order.
  for (auto m : {member(1, 1, true), member(2, 1, false, 4, {{"k", true}}, "tcp://b")}) {
    auto one = proto::encode_member(m);
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(*all.bytes, expected);
  EXPECT_EQ(all.fingerprint, 0x953dece7e91cef83ull);  // ids 1 and 2, incarnation 1
  // A second call returns the cached buffer itself.
  EXPECT_EQ(pool.serialized(false).bytes, all.bytes);

  auto ready = pool.serialized(true);
  proto::Bytes one{0x91};
  auto m1 = proto::encode_member(member(1, 1, true));
  one.insert(one.end(), m1.begin(), m1.end());
  EXPECT_EQ(*ready.bytes, one);
  EXPECT_EQ(ready.fingerprint, proto::member_fingerprint(1, 1));
}

TEST(CachedPoolEncoding, OversizedEncodingIsNotKept) {
  CachedPool pool;
  std::vector<Member> list;
  // 5000 members with 250-byte states push the encoding past kMaxCachedEncodingBytes.
  for (std::uint64_t id = 0; id < 5000; ++id) list.push_back(member(id, 1, true, {}, Value(std::string(250, 'y'))));
  pool.apply(full(1, std::move(list)));
  auto a = pool.serialized(false);
  auto b = pool.serialized(false);
  EXPECT_GT(a.bytes->size(), kMaxCachedEncodingBytes);
  // Too large to keep, so each call builds a fresh buffer with the same contents.
  EXPECT_NE(a.bytes, b.bytes);
  EXPECT_EQ(*a.bytes, *b.bytes);
}

// Readers share one pool under the read side of the cache lock: lazily
// built forms must come out whole whichever thread builds them. (Meant to
// be run under the sanitizers too.)
TEST(CachedPoolConcurrency, ReadersBuildDerivedFormsTogether) {
  CachedPool pool;
  std::vector<Member> list;
  for (std::uint64_t id = 0; id < 2000; ++id) {
    // Ids 0 to 1999 with readiness id % 3 != 0 give 667 unready multiples of three and 1333 ready
    // ones. zone = id % 4 puts 500 in each zone.
    list.push_back(member(id, 1, id % 3 != 0, id % 50, {{"zone", id % 4}}));
  }
  pool.apply(full(1, std::move(list)));
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread seeds its own generator, so choose never shares one rng between threads.
      std::uint64_t rng = static_cast<std::uint64_t>(t);
      for (int round = 0; round < 50; ++round) {
        bool ok = pool.ids(true).size() == 1333 && pool.native(false)->size() == 2000 &&
                  pool.count({{"zone", static_cast<std::uint64_t>(round % 4)}}, false) == 500 &&
                  pool.choose({{"zone", 1u}}, true, rng) != nullptr &&
                  pool.serialized(round % 2 == 0).bytes->size() > 0 &&
                  pool.filtered({{"zone", 2u}}, false).members->size() == 500;
        // Dropping the filter index halfway makes the other threads rebuild it while they read.
        if (round == 25 && t == 0) pool.clear_filter_index();
        // Each thread writes only its own element, so the failure counts need no lock.
        if (!ok) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace corvane::membership
