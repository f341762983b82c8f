/*
 * Checks the memo of filter results behind CachedPool: which values can be keyed and their byte
 * measure, how many builds, hits, evictions, fallbacks and invalidations each call adds, and the
 * limits on fields, key bytes, ids per entry, entries and total bytes. matching_ids returns a
 * shared id list, or null when a filter cannot be keyed, while count and filtered scan in that
 * case. Entries are evicted least recently used first, and clear_filter_index or a full delta
 * drops them all. fill makes pools whose ids fall into groups by id modulo a count.
 * FilterIndexCache is also driven directly, to check eviction order when its use clock wraps.
 */
#include "membership/filter_index.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "membership/cache.h"
#include "pool_fixture.h"

namespace corvane::membership {
namespace {

using namespace testing;

// A pool of n ready members whose states hold {"g": id % groups}.
void fill(CachedPool& pool, std::uint64_t n, std::uint64_t groups) {
  std::vector<Member> list;
  // Ids start at 0, so 10 members in 3 groups put ids 1, 4 and 7 in group 1.
  for (std::uint64_t id = 0; id < n; ++id) list.push_back(member(id, 1, true, {}, {{"g", id % groups}}));
  pool.apply(full(1, std::move(list)));
}

TEST(IndexedScalar, KindsAndMeasures) {
  using K = IndexedScalar::Kind;
  struct Case {
    Value value;
    K kind;
    std::size_t measure;
  };
  // From these cases a null measures 1 byte, a bool 2, a string 1 plus its length (4 for "abc")
  // and any number 9.
  const Case cases[] = {
      {nullptr, K::Null, 1},
      {true, K::Bool, 2},
      {"abc", K::String, 4},
      {-1, K::I64, 9},
      {5u, K::I64, 9},
      {std::uint64_t{9223372036854775807ull}, K::I64, 9},
      {std::uint64_t{9223372036854775808ull}, K::U64, 9},
      {1.0, K::F64, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto s = IndexedScalar::from_value(c.value);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind(), c.kind);
    EXPECT_EQ(s->measure(), c.measure);
  }
  EXPECT_FALSE(IndexedScalar::from_value(Value::array()).has_value());
  EXPECT_FALSE(IndexedScalar::from_value(Value::object()).has_value());
  // Doubles are keyed by bit pattern; equal numbers of different kinds differ.
  EXPECT_FALSE(*IndexedScalar::from_value(0.0) == *IndexedScalar::from_value(-0.0));
  // 1u and 1 are both I64 and compare equal, while 1.0 is F64 and so never equals either of them.
  EXPECT_FALSE(*IndexedScalar::from_value(1u) == *IndexedScalar::from_value(1.0));
  EXPECT_TRUE(*IndexedScalar::from_value(1u) == *IndexedScalar::from_value(1));
}

TEST(FilterIndex, StatsReportCountersAndLimits) {
  CachedPool pool;
  const std::map<std::string, std::uint64_t> expected{
      {"entries", 0},       {"bytes", 0},         {"hits", 0},           {"builds", 0},
      {"evictions", 0},     {"invalidations", 0}, {"fallbacks", 0},      {"uncached", 0},
      {"max_entries", 32},  {"max_fields", 8},    {"max_key_bytes", 4096}, {"max_ids_per_entry", 8192},
      {"max_bytes", 1048576},
  };
  // A new pool reports every counter at zero alongside its fixed limits: 32 entries, 8 fields,
  // 4096 key bytes, 8192 ids per entry and 1 MiB in all.
  EXPECT_EQ(pool.filter_index_stats(), expected);
}

TEST(FilterIndex, BuildThenHitSharesOneList) {
  CachedPool pool;
  fill(pool, 10, 3);
  auto first = pool.matching_ids({{"g", 1u}}, true);
  EXPECT_EQ(*first, (std::vector<std::uint64_t>{1, 4, 7}));
  EXPECT_EQ(stat(pool, "builds"), 1u);
  // One entry costs 128 bytes, plus 11 for the key {"g": 1}, plus 8 per stored id: 128 + 11 + 24 =
  // 163.
  EXPECT_EQ(stat(pool, "bytes"), 128u + (1 + 1 + 9) + 3 * 8);

  // A hit hands back the same shared list, compared here by pointer rather than by content.
  EXPECT_EQ(pool.matching_ids({{"g", 1u}}, true), first);
  EXPECT_EQ(stat(pool, "hits"), 1u);

  // The other readiness flag, and the float 1.0, are keys of their own with
  // the same ids.
  EXPECT_EQ(*pool.matching_ids({{"g", 1u}}, false), *first);
  EXPECT_EQ(*pool.matching_ids({{"g", 1.0}}, true), *first);
  EXPECT_EQ(stat(pool, "builds"), 3u);
  EXPECT_EQ(stat(pool, "entries"), 3u);
  // Each of the two new keys missed and was built, so there are three builds and entries and still
  // one hit.
  EXPECT_EQ(stat(pool, "hits"), 1u);
}

TEST(FilterIndex, UnkeyableFiltersFallBackToTheScan) {
  CachedPool pool;
  Value state = Value::object();
  for (char c = 'a'; c <= 'i'; ++c) state[std::string(1, c)] = 1u;
  state["arr"] = Value::array({1u});
  state["obj"] = Value{{"x", 1u}};
  state["k"] = std::string(4094, 's');
  // Members 1 and 2 share a state that every unkeyable filter below matches; member 3 is not ready
  // and drops out when readiness is required.
  pool.apply(full(1, {member(1, 1, true, {}, state), member(2, 1, true, {}, state), member(3, 1, false)}));

  Value nine = Value::object();
  for (char c = 'a'; c <= 'i'; ++c) nine[std::string(1, c)] = 1u;
  const Value unkeyable[] = {
      nine,                                   // 9 fields
      Value{{"arr", Value::array({1u})}},     // array value
      Value{{"obj", Value{{"x", 1u}}}},       // object value
      Value{{"k", std::string(4094, 's')}},   // key bytes 1 + 1 + 1 + 4094 = 4097
  };
  std::uint64_t fallbacks = 0;
  for (const auto& f : unkeyable) {
    SCOPED_TRACE(f.dump().substr(0, 40));
    // matching_ids gives null for a filter it cannot key, yet count and filtered still answer by
    // scanning; the three calls add three fallbacks.
    EXPECT_EQ(pool.matching_ids(f, true), nullptr);
    EXPECT_EQ(pool.count(f, true), 2u);
    EXPECT_EQ(ids_of(pool.filtered(f, true).members->members()), (std::vector<std::uint64_t>{1, 2}));
    fallbacks += 3;
    EXPECT_EQ(stat(pool, "fallbacks"), fallbacks);
  }
  // None of the unkeyable filters stored anything.
  EXPECT_EQ(stat(pool, "entries"), 0u);
  EXPECT_EQ(stat(pool, "builds"), 0u);

  // Exactly 4096 key bytes, and exactly 8 fields, are still keyable.
  EXPECT_NE(pool.matching_ids({{"k", std::string(4093, 's')}}, true), nullptr);
  nine.erase("i");
  // Without "i", eight fields remain, the most a key may hold.
  EXPECT_EQ(*pool.matching_ids(nine, true), (std::vector<std::uint64_t>{1, 2}));
  // The two entries are the 4093-character string and the eight-field filter.
  EXPECT_EQ(stat(pool, "entries"), 2u);
}

TEST(FilterIndex, ResultsOverTheIdLimitAreNotKept) {
  CachedPool pool;
  fill(pool, 8193, 1);
  // 8193 matches exceed the 8192 ids an entry may hold, so the list is returned but counted as
  // uncached and not stored.
  auto all = pool.matching_ids({{"g", 0u}}, true);
  EXPECT_EQ(all->size(), 8193u);
  EXPECT_EQ(stat(pool, "uncached"), 1u);
  EXPECT_EQ(stat(pool, "entries"), 0u);
  // Delta 2 takes id 0 out, leaving 8192 matches, which is just within the limit and so is stored.
  pool.apply(incremental(2, {}, {0}));
  EXPECT_EQ(pool.matching_ids({{"g", 0u}}, true)->size(), 8192u);
  EXPECT_EQ(stat(pool, "entries"), 1u);
  EXPECT_EQ(stat(pool, "uncached"), 1u);
}

TEST(FilterIndex, EntryLimitEvictsTheLeastRecentlyUsed) {
  CachedPool pool;
  // 64 members in 40 groups give 32 distinct non-empty keys for g 0 to 31, exactly the entry
  // limit.
  fill(pool, 64, 40);
  for (std::uint64_t g = 0; g < 32; ++g) (void)pool.matching_ids({{"g", g}}, true);
  EXPECT_EQ(stat(pool, "entries"), 32u);
  (void)pool.matching_ids({{"g", 0u}}, true);  // 0 is now the most recent; 1 the least
  (void)pool.matching_ids({{"g", 32u}}, true);
  // Storing g 32 evicted one entry, g 1, the least recently used.
  EXPECT_EQ(stat(pool, "evictions"), 1u);
  EXPECT_EQ(stat(pool, "entries"), 32u);

  const auto hits = stat(pool, "hits");
  const auto builds = stat(pool, "builds");
  (void)pool.matching_ids({{"g", 0u}}, true);
  EXPECT_EQ(stat(pool, "hits"), hits + 1);
  (void)pool.matching_ids({{"g", 1u}}, true);
  // g 0 is still a hit, while g 1 must be built again.
  EXPECT_EQ(stat(pool, "builds"), builds + 1);
}

TEST(FilterIndex, ByteLimitEvictsToMakeRoom) {
  // 8192 members whose states hold the keys a..p, all 0: each single-key
  // filter matches everyone and costs 128 + 11 + 8 * 8192 = 65675 bytes,
  // so only 15 fit in 1 MiB.
  CachedPool pool;
  Value state = Value::object();
  for (char c = 'a'; c <= 'p'; ++c) state[std::string(1, c)] = 0u;
  std::vector<Member> list;
  for (std::uint64_t id = 0; id < 8192; ++id) list.push_back(member(id, 1, true, {}, state));
  pool.apply(full(1, std::move(list)));
  // Sixteen filters a to p: the sixteenth would bring the total to 16 × 65675 = 1050800 bytes,
  // over 1048576, so the oldest, a, is evicted first.
  for (char c = 'a'; c <= 'p'; ++c) (void)pool.matching_ids({{std::string(1, c), 0u}}, false);
  EXPECT_EQ(stat(pool, "entries"), 15u);
  EXPECT_EQ(stat(pool, "evictions"), 1u);
  EXPECT_EQ(stat(pool, "bytes"), 15u * 65675u);
  const auto builds = stat(pool, "builds");
  (void)pool.matching_ids({{"a", 0u}}, false);  // the first one went
  EXPECT_EQ(stat(pool, "builds"), builds + 1);
}

TEST(FilterIndex, ClearCountsAnInvalidationEvenWhenEmpty) {
  CachedPool pool;
  pool.clear_filter_index();
  EXPECT_EQ(stat(pool, "invalidations"), 1u);
  fill(pool, 4, 2);
  (void)pool.matching_ids({{"g", 0u}}, false);
  pool.clear_filter_index();
  EXPECT_EQ(stat(pool, "entries"), 0u);
  EXPECT_EQ(stat(pool, "bytes"), 0u);
  // Three invalidations: one from the first clear on an empty memo, one from the full delta in
  // fill, one from this clear.
  EXPECT_EQ(stat(pool, "invalidations"), 3u);  // fill's full delta counted one
}

TEST(FilterIndex, DebugScanBypassesTheMemo) {
  CachedPool pool;
  pool.apply(full(1, {member(3, 1, false, {}, {{"g", 1u}}), member(1, 1, true, {}, {{"g", 1u}}),
                      member(2, 1, true, {}, {{"g", 0u}})}));
  const auto before = pool.filter_index_stats();
  // debug_scan_ids returns ascending ids straight from a scan and changes no stat.
  EXPECT_EQ(pool.debug_scan_ids(nullptr, false), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(pool.debug_scan_ids(Value::object(), true), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(pool.debug_scan_ids({{"g", 1u}}, false), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(pool.debug_scan_ids({{"g", 1u}}, true), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(pool.filter_index_stats(), before);
  // The memo and the direct scan agree on the same filter and readiness.
  EXPECT_EQ(*pool.matching_ids({{"g", 1u}}, false), pool.debug_scan_ids({{"g", 1u}}, false));
}

TEST(FilterIndexCache, ClockWrapMakesOldEntriesTheLeastRecent) {
  auto key = [](std::uint64_t g) { return *IndexedFilterKey::from_filter(Value{{"g", g}}, false); };
  auto ids = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1});
  FilterIndexCache memo;
  // The clock starts two below the maximum, so the next store stamps key 0 with 2^64-1.
  memo.debug_set_clock(std::numeric_limits<std::uint64_t>::max() - 1);
  memo.store(key(0), ids);  // last used at 2^64-1
  for (std::uint64_t g = 1; g < 32; ++g) {
    ASSERT_EQ(memo.lookup(key(g)), nullptr);  // the first of these wraps the clock
    memo.store(key(g), ids);
  }
  memo.store(key(32), ids);
  // The 33rd key went over the limit of 32 and evicted one entry.
  EXPECT_EQ(memo.entry_count(), 32u);
  // Key 0 has the largest stamp, yet it was stored before the wrap and must count as the oldest,
  // so it is the one evicted.
  EXPECT_EQ(memo.lookup(key(0)), nullptr);
  EXPECT_NE(memo.lookup(key(1)), nullptr);
}

}  // namespace
}  // namespace corvane::membership
