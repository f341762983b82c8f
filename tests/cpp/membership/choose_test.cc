/*
 * Checks the pool's random member choice: the wyrand generator's draws and its bounded reduction,
 * an even spread from choose over each kind of candidate set, how many draws each candidate path
 * uses, and count by filter and readiness. ChooseFixture builds one seven-member pool in SetUp.
 * tally draws from that pool many times from a fixed seed, and chi_square scores the counts
 * against an even spread. The generator state is passed by reference and advanced in place, so
 * tests check how far it moved with advanced, which assumes each draw adds exactly
 * kWyrandIncrement to the state.
 */
#include "membership/wyrand.h"

#include <gtest/gtest.h>

#include <map>

#include "membership/cache.h"
#include "pool_fixture.h"

namespace corvane::membership {
namespace {

using namespace testing;

// The state after `draws` draws from `start`.
std::uint64_t advanced(std::uint64_t start, std::uint64_t draws) { return start + draws * kWyrandIncrement; }

TEST(Wyrand, DrawsMatchTheGenerator) {
  std::uint64_t s = 0;
  EXPECT_EQ(wyrand_next(s), 0x9a45cd888d59f0d6ull);
  EXPECT_EQ(wyrand_next(s), 0x01445b6a189663f5ull);
  EXPECT_EQ(wyrand_next(s), 0x1842218b97e7a496ull);
  EXPECT_EQ(wyrand_next(s), 0x4dda1bc7277a55f9ull);
  // Four draws moved the state by exactly four increments, whatever values were returned, which is
  // what advanced relies on everywhere below.
  EXPECT_EQ(s, advanced(0, 4));
  s = 42;
  EXPECT_EQ(wyrand_next(s), 0xca71d87c76983989ull);
  EXPECT_EQ(wyrand_next(s), 0x7e5ba61552085fc6ull);
  EXPECT_EQ(wyrand_next(s), 0xcdf101e3bab88b9full);
}

TEST(Wyrand, BelowReducesWithoutBias) {
  std::uint64_t s = 42;
  const std::uint64_t n[] = {1, 2, 3, 10, 1000, (1ull << 63) + 5};
  const std::uint64_t expected[] = {0, 0, 2, 0, 542, 4204203887423306888ull};
  // Each bound here takes a single draw; a bound of 1 can only give 0, and each result must lie
  // below its own bound.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(wyrand_below(s, n[k]), expected[k]) << "n=" << n[k];
  EXPECT_EQ(s, 0x0f4152cbfe8ad408ull);  // one draw each

  // A first product in the biased zone is drawn again.
  s = 0;
  // With a bound just over 2^63, close to half of all first products fall in the rejected zone;
  // from state 0 the first one does, so this call uses two draws, not one.
  EXPECT_EQ(wyrand_below(s, (1ull << 63) + 5), 45649201845711354ull);
  EXPECT_EQ(s, advanced(0, 2));

  s = 7;
  for (std::uint64_t k = 0; k < 1000; ++k) {
    // Bounds cycle through 1 to 17 and are never 0; only the range of each result is checked.
    const std::uint64_t bound = k % 17 + 1;
    ASSERT_LT(wyrand_below(s, bound), bound);
  }
}

// Pearson's chi-square of observed counts against a uniform expectation.
double chi_square(const std::map<std::uint64_t, int>& counts, std::size_t categories, int draws) {
  // The expected count per category, for example 40000 draws over 5 candidates gives 8000.
  const double expected = static_cast<double>(draws) / static_cast<double>(categories);
  double chi = 0;
  std::size_t seen = 0;
  for (const auto& [id, n] : counts) {
    chi += (n - expected) * (n - expected) / expected;
    ++seen;
  }
  // A category never drawn adds (0 - e)^2 / e, which equals e, so each one missing from the map
  // adds expected once.
  chi += static_cast<double>(categories - seen) * expected;  // categories never drawn
  return chi;
}

// Each TEST_F gets its own fixture, so SetUp rebuilds the same seven-member pool for every test.
class ChooseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ready members 1..5 (zone a: 1, 2, 4, 5), not ready 6 and 7 (zone a).
    pool_.apply(full(1, {member(1, 1, true, {}, {{"zone", "a"}, {"tags", Value::array({"x"})}}),
                         member(2, 1, true, {}, {{"zone", "a"}, {"tags", Value::array({"x"})}}),
                         member(3, 1, true, {}, {{"zone", "b"}}),
                         member(4, 1, true, {}, {{"zone", "a"}, {"tags", Value::array({"x"})}}),
                         member(5, 1, true, {}, {{"zone", "a"}}),
                         member(6, 1, false, {}, {{"zone", "a"}, {"tags", Value::array({"x"})}}),
                         member(7, 1, false, {}, {{"zone", "a"}})}));
  }

  // Draws `draws` times from one state seeded 0x5eed, so results repeat run to run; the state
  // carries over between draws. The first null result records a failure and stops, so the counts
  // can then sum to fewer than draws.
  std::map<std::uint64_t, int> tally(const Value& filter, bool require_ready, int draws) {
    std::map<std::uint64_t, int> counts;
    std::uint64_t rng = 0x5eed;
    for (int k = 0; k < draws; ++k) {
      const proto::Member* m = pool_.choose(filter, require_ready, rng);
      if (m == nullptr) {
        ADD_FAILURE() << "no member chosen";
        break;
      }
      ++counts[m->id];
    }
    return counts;
  }

  CachedPool pool_;
};

// 0.1% critical values of the chi-square distribution, so a fixed seed
// that passes keeps passing and a skewed chooser fails by a wide margin.
TEST_F(ChooseFixture, UniformOverEachKindOfCandidateSet) {
  struct Case {
    const char* name;
    Value filter;
    bool require_ready;
    std::vector<std::uint64_t> candidates;
    double critical;
  };
  // A null or empty object filter takes the id-list path, a zone filter the filter index, and a
  // filter with an array value, which the index cannot key, the reservoir scan; each critical
  // value matches candidates minus one degrees of freedom.
  const Case cases[] = {
      {"id list, ready", nullptr, true, {1, 2, 3, 4, 5}, 18.47},
      {"id list, all", Value::object(), false, {1, 2, 3, 4, 5, 6, 7}, 22.46},
      {"filter index", {{"zone", "a"}}, true, {1, 2, 4, 5}, 16.27},
      {"reservoir scan", {{"tags", Value::array({"x"})}}, false, {1, 2, 4, 6}, 16.27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int draws = 40000;
    auto counts = tally(c.filter, c.require_ready, draws);
    // Any chosen id outside the candidates fails, such as a not-ready member when readiness is
    // required.
    for (const auto& [id, n] : counts) {
      EXPECT_TRUE(std::find(c.candidates.begin(), c.candidates.end(), id) != c.candidates.end()) << id;
    }
    EXPECT_LT(chi_square(counts, c.candidates.size(), draws), c.critical);
  }
}

TEST_F(ChooseFixture, NoCandidateDrawsNothing) {
  CachedPool empty;
  std::uint64_t rng = 99;
  EXPECT_EQ(empty.choose(nullptr, false, rng), nullptr);
  EXPECT_EQ(empty.choose({{"zone", "a"}}, false, rng), nullptr);
  EXPECT_EQ(pool_.choose({{"zone", "c"}}, false, rng), nullptr);             // index answers []
  EXPECT_EQ(pool_.choose_arc({{"tags", Value::array({"y"})}}, false, rng), nullptr);  // scan, no match
  // The state is still 99, so no path draws when it has no candidates, whether from an empty pool,
  // an index answer with no ids or a scan with no match.
  EXPECT_EQ(rng, 99u);
  EXPECT_EQ(empty.count(nullptr, false), 0u);
  EXPECT_EQ(pool_.count({{"zone", "c"}}, false), 0u);
}

TEST_F(ChooseFixture, ReservoirTakesOneDrawPerMatch) {
  std::uint64_t rng = 5;
  ASSERT_NE(pool_.choose({{"tags", Value::array({"x"})}}, true, rng), nullptr);
  // The reservoir takes one draw per matching member, three here, even though only one is
  // returned.
  EXPECT_EQ(rng, advanced(5, 3));  // ready matches: 1, 2, 4

  // Delta 2 adds ready member 8 with a tag no other member has, so the scan finds one match and
  // takes one draw.
  pool_.apply(incremental(2, {member(8, 1, true, {}, {{"tags", Value::array({"only"})}})}));
  rng = 5;
  auto chosen = pool_.choose_arc({{"tags", Value::array({"only"})}}, true, rng);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->id, 8u);
  EXPECT_EQ(rng, advanced(5, 1));
}

TEST_F(ChooseFixture, ListPathIsDeterministicPerState) {
  std::uint64_t a = 1234, b = 1234;
  // The same starting state must give the same member and leave both states equal.
  const auto first = pool_.choose({{"zone", "a"}}, true, a)->id;
  EXPECT_EQ(pool_.choose({{"zone", "a"}}, true, b)->id, first);
  EXPECT_EQ(a, b);
  // At least one draw was used.
  EXPECT_NE(a, 1234u);
  std::uint64_t c = 1234;
  // choose_arc, starting from the same state, picks the same member as choose.
  EXPECT_EQ(pool_.choose_arc({{"zone", "a"}}, true, c)->id, first);
}

TEST_F(ChooseFixture, CountByFilterAndReadiness) {
  EXPECT_EQ(pool_.count(nullptr, false), 7u);
  EXPECT_EQ(pool_.count(nullptr, true), 5u);
  EXPECT_EQ(pool_.count(Value::object(), true), 5u);
  // A filter that is not an object matches every member.
  EXPECT_EQ(pool_.count(Value("zone"), false), 7u);  // non-object: everyone
  EXPECT_EQ(pool_.count({{"zone", "a"}}, true), 4u);
  EXPECT_EQ(pool_.count({{"zone", "a"}}, false), 6u);
  EXPECT_EQ(pool_.count({{"tags", Value::array({"x"})}}, true), 3u);
  EXPECT_EQ(pool_.count({{"tags", Value::array({"x"})}}, false), 4u);
  // Only the two counts with the tags array could not be keyed, and each of them counts one
  // fallback; the list and index counts add none.
  EXPECT_EQ(stat(pool_, "fallbacks"), 2u);
}

}  // namespace
}  // namespace corvane::membership
