/*
 * Checks FrozenMembers, a fixed snapshot of shared member records, and identity_parts, which
 * splits a "pool/key#incarnation" text. The snapshot sorts members by id, keeps a fingerprint of
 * the set, and finds members by id, by slot and by identity text. It encodes every state into one
 * MessagePack buffer, which it keeps and shares while small and rebuilds on each call once over
 * kMaxCachedEncodingBytes. frozen moves each test member into its own shared record and builds a
 * snapshot from them.
 */
#include "membership/frozen.h"

#include <gtest/gtest.h>

#include <memory>

#include "pool_fixture.h"

namespace corvane::membership {
namespace {

using testing::member;
using testing::Value;

FrozenMembers frozen(std::vector<proto::Member> list) {
  std::vector<MemberRef> refs;
  // Each member is moved out of the list, so the list is left emptied.
  for (auto& m : list) refs.push_back(std::make_shared<const proto::Member>(std::move(m)));
  return FrozenMembers(std::move(refs));
}

TEST(IdentityParts, ParsesFromTheRight) {
  struct Case {
    const char* text;
    bool parses;
    const char* pool = "";
    std::uint64_t key = 0;
    std::uint64_t incarnation = 0;
  };
  // The split is at the last '/' and the last '#', so "p/a#b/3#2" keeps "p/a#b" as the pool. Key
  // and incarnation are decimal with at most one leading '+', allow leading zeros and must fit in
  // 64 bits; a minus sign, a space or an empty number fails.
  const Case cases[] = {
      {"p/3#7", true, "p", 3, 7},
      {"p/+3#2", true, "p", 3, 2},
      {"p/3#+2", true, "p", 3, 2},
      {"p/x/3#2", true, "p/x", 3, 2},
      {"/3#2", true, "", 3, 2},
      {"p/007#0", true, "p", 7, 0},
      {"p/18446744073709551615#18446744073709551615", true, "p", 18446744073709551615ull,
       18446744073709551615ull},
      {"p/a#b/3#2", true, "p/a#b", 3, 2},
      {"p/-3#2", false, "", 0, 0},
      {"p/#2", false, "", 0, 0},
      {"p/3#", false, "", 0, 0},
      {"p3#2", false, "", 0, 0},
      {"p/3", false, "", 0, 0},
      {"p/+#2", false, "", 0, 0},
      {"p/++3#2", false, "", 0, 0},
      {"p/3 #2", false, "", 0, 0},
      {"p/18446744073709551616#2", false, "", 0, 0},
      {"p/3#99999999999999999999", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parts = identity_parts(c.text);
    ASSERT_EQ(parts.has_value(), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(parts->pool, c.pool);
    EXPECT_EQ(parts->key, c.key);
    EXPECT_EQ(parts->incarnation, c.incarnation);
  }
}

TEST(FrozenMembers, EmptySnapshot) {
  auto f = frozen({});
  // With no members the fingerprint is 0 and the states encode as an empty array.
  EXPECT_EQ(f.fingerprint(), 0u);
  EXPECT_EQ(*f.serialized_states(), (proto::Bytes{0x90}));
  EXPECT_EQ(f.slot_arc(0), nullptr);
  EXPECT_EQ(f.get_arc("p", "p/0#0"), nullptr);
}

TEST(FrozenMembers, SortsByIdAndFingerprintsTheSet) {
  auto f = frozen({member(10, 3), member(4, 2), member(9, 9)});
  // Members given out of order come back in ascending id order.
  EXPECT_EQ(testing::ids_of(f.members()), (std::vector<std::uint64_t>{4, 9, 10}));
  // FNV-1a 64 from the protocol's offset basis over (id, incarnation), XORed.
  EXPECT_EQ(f.fingerprint(), 0xce18ceae91c031ccull);
  EXPECT_EQ(frozen({member(7, 1)}).fingerprint(), 0x111703f133f58ea5ull);
  EXPECT_EQ(f.find_id(9)->incarnation, 9u);
  // An id not in the snapshot gives null.
  EXPECT_EQ(f.find_id(5), nullptr);
}

TEST(FrozenMembers, IdentityLookupPrefersSlotThenUnslottedId) {
  // Slot 3 is held by ids 10 (incarnation 7) and 4 (incarnation 5); id 3 is
  // unslotted with incarnation 7; id 8 holds slot 1.
  auto f = frozen({member(10, 7, true, 3), member(4, 5, true, 3), member(3, 7), member(8, 2, true, 1)});
  EXPECT_EQ(f.get_arc("p", "p/3#7")->id, 10u);  // slot holder first
  EXPECT_EQ(f.get_arc("p", "p/3#5")->id, 4u);
  // The key part of an identity is matched as a slot first, taking the holder whose incarnation
  // matches.
  EXPECT_EQ(f.get_arc("p", "p/1#2")->id, 8u);
  EXPECT_EQ(f.get_arc("p", "p/8#2"), nullptr);  // slotted: never by id

  auto g = frozen({member(10, 1, true, 3), member(3, 7)});
  // With no slot 3 holder of incarnation 7, key 3 falls back to the unslotted member with id 3.
  EXPECT_EQ(g.get_arc("p", "p/3#7")->id, 3u);  // no slot holder of that incarnation
  EXPECT_EQ(g.get_arc("q", "q/3#7")->id, 3u);  // the caller names the pool
  // The pool in the text must equal the pool the caller names; a bad key, a missing incarnation or
  // one that matches nothing also give null.
  EXPECT_EQ(g.get_arc("p", "q/3#7"), nullptr);
  EXPECT_EQ(g.get_arc("p", "p/x#7"), nullptr);
  EXPECT_EQ(g.get_arc("p", "p/3"), nullptr);
  EXPECT_EQ(g.get_arc("p", "p/3#8"), nullptr);

  auto h = frozen({member(3, 7, true, 9)});
  EXPECT_EQ(h.get_arc("p", "p/3#7"), nullptr);  // id 3 holds a slot
  EXPECT_EQ(h.get_arc("p", "p/9#7")->id, 3u);

  auto nested = frozen({member(3, 2)});
  EXPECT_EQ(nested.get_arc("p/x", "p/x/3#2")->id, 3u);
  // The pool part may itself hold '/', but only the whole prefix counts.
  EXPECT_EQ(nested.get_arc("p", "p/x/3#2"), nullptr);
}

TEST(FrozenMembers, SlotArcIsTheLowestIdHolder) {
  auto f = frozen({member(10, 1, true, 3), member(4, 1, false, 3), member(5, 1, true, 6)});
  // The lowest id among the holders wins, ready or not: member 4 is not ready.
  EXPECT_EQ(f.slot_arc(3)->id, 4u);
  EXPECT_EQ(f.slot_arc(6)->id, 5u);
  EXPECT_EQ(f.slot_arc(7), nullptr);
}

TEST(FrozenMembers, SerializedStatesInMemberOrderAndKept) {
  auto f = frozen({member(2, 1, true, {}, Value{{"b", 1}, {"a", -1}}), member(1, 1, true, {}, nullptr)});
  // [nil, {"a": -1, "b": 1}]: member order is id order, keys sorted.
  const proto::Bytes expected{0x92, 0xc0, 0x82, 0xa1, 'a', 0xff, 0xa1, 'b', 0x01};
  auto first = f.serialized_states();
  EXPECT_EQ(*first, expected);
  // A second call returns the same buffer by pointer, not a new one.
  EXPECT_EQ(f.serialized_states(), first);  // same shared buffer
}

TEST(FrozenMembers, OversizedStatesAreRebuiltNotKept) {
  // 5000 states of about 250 bytes: well over the 1 MiB bound.
  std::vector<proto::Member> list;
  for (std::uint64_t id = 0; id < 5000; ++id) list.push_back(member(id, 1, true, {}, Value(std::string(250, 'x'))));
  auto f = frozen(std::move(list));
  auto a = f.serialized_states();
  auto b = f.serialized_states();
  // Over the bound, each call encodes again, so the two buffers are different objects with equal
  // bytes.
  EXPECT_GT(a->size(), kMaxCachedEncodingBytes);
  EXPECT_NE(a, b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace corvane::membership
