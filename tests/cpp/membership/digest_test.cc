#include "membership/siphash.h"

#include <gtest/gtest.h>

#include <numeric>

#include "membership/cache.h"
#include "pool_fixture.h"

namespace corvane::membership {
namespace {

using namespace testing;

std::uint64_t siphash(std::span<const std::uint8_t> bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

std::vector<std::uint8_t> le64(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  return out;
}

// Check values of SipHash-1-3 with zero keys, taken from an independent
// implementation, around the 8-byte block boundaries.
TEST(SipHash13, ZeroKeyCheckValues) {
  std::vector<std::uint8_t> upto64(64);
  std::iota(upto64.begin(), upto64.end(), 0);
  const std::string_view abc = "abcdefghi";
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {{0x00}, 0x68a914128e01e473ull},
      {{abc.begin(), abc.begin() + 7}, 0x6db12aae9070f506ull},
      {{abc.begin(), abc.begin() + 8}, 0x3f7b849c0b8e35eaull},
      {{abc.begin(), abc.end()}, 0xf89b34a3d11eb6e5ull},
      {upto64, 0x75e05fd5bbc870c6ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash(c.bytes), c.digest) << c.bytes.size() << " bytes";
    // Fed in pieces of every size, the stream hashes the same.
    for (std::size_t piece = 1; piece <= 9; ++piece) {
      SipHasher13 h;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        h.write(std::span(c.bytes).subspan(at, std::min(piece, c.bytes.size() - at)));
      }
      EXPECT_EQ(h.finish(), c.digest) << "pieces of " << piece;
    }
  }
}

TEST(FieldDigest, HashesTheLaidOutStream) {
  CachedPool pool;
  pool.apply(full(1, {member(2, 1, false), member(1, 1, true)}));
  // ids ascending: 1, incarnation 1, ready 01; 2, incarnation 1, ready 00.
  std::vector<std::uint8_t> stream;
  for (auto part : {le64(1), le64(1), std::vector<std::uint8_t>{1}, le64(2), le64(1), std::vector<std::uint8_t>{0}}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  const std::vector<std::string> ready{"ready"};
  EXPECT_EQ(pool.field_digest(ready), 0x9e1291de53519b4full);
  EXPECT_EQ(pool.field_digest(ready), siphash(stream));
  EXPECT_EQ(CachedPool().field_digest(ready), SipHasher13().finish());
}

TEST(FieldDigest, StateKeysAndUrl) {
  CachedPool states;
  states.apply(full(1, {member(5, 2, true, {}, {{"role", "abc"}, {"url", 1u}})}));
  // "role" -> "abc" as JSON then 0xFF; "zone" missing -> 0xFF alone.
  EXPECT_EQ(states.field_digest(std::vector<std::string>{"role", "zone"}), 0x44859d5d6f90261bull);

  CachedPool urls;
  urls.apply(full(1, {member(4, 1, true, {}, {{"url", "state"}}), member(3, 1, true, {}, nullptr, "http://a")}));
  // "url" names the member's url, never a state key: presence flag, bytes, 0xFF.
  EXPECT_EQ(urls.field_digest(std::vector<std::string>{"url"}), 0x6f293a0ef62c5c91ull);
}

TEST(FieldDigest, CachedListFollowsTheMembersAndTheFields) {
  CachedPool pool;
  pool.apply(full(1, {member(1, 1, true, {}, {{"n", 1u}}), member(2, 1, true, {}, {{"n", 2u}})}));
  const std::vector<std::string> n{"n"}, ready{"ready"};
  const auto dn = pool.field_digest(n);
  const auto dr = pool.field_digest(ready);
  EXPECT_NE(dn, dr);
  EXPECT_EQ(pool.field_digest(n), dn);  // alternating lists are each right

  std::vector<std::string> many(65, "n");
  const auto dmany = pool.field_digest(many);
  EXPECT_EQ(pool.field_digest(many), dmany);

  pool.apply(incremental(2, {member(2, 1, true, {}, {{"n", 3u}})}));
  EXPECT_NE(pool.field_digest(n), dn);
  EXPECT_EQ(pool.field_digest(ready), dr);  // readiness and identities unchanged
  pool.apply(incremental(3, {member(2, 1, true, {}, {{"n", 2u}})}));
  EXPECT_EQ(pool.field_digest(n), dn);
}

}  // namespace
}  // namespace corvane::membership
