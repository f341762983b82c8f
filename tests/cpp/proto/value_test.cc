// Member-state values: the MessagePack mapping, the depth rule, numeric-aware
// equality and the filter test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/member.h"
#include "test_support.h"

namespace corvane::proto {
namespace {

using testing::Doc;
using testing::to_hex;

// Parses JSON text into a Value to keep the cases short.
Value V(const char* json) { return Value::parse(json); }

// Integers take their smallest form: 127 is a fixint, 128 needs uint 8, 65536 needs uint 32, and
// -33, just below the fixint range, needs int 8. Doubles are always float 64, with the sign of
// -0.0 kept. Map keys come out sorted, so "a" precedes "b".
TEST(ValueEncoding, SmallestFormsAndFloat64) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(std::uint64_t{127}), "7f"},
      {Value(std::uint64_t{128}), "cc 80"},
      {Value(std::uint64_t{65536}), "ce 00 01 00 00"},
      {Value(std::int64_t{-1}), "ff"},
      {Value(std::int64_t{-33}), "d0 df"},
      {Value(1.0), "cb 3f f0 00 00 00 00 00 00"},
      {Value(-0.0), "cb 80 00 00 00 00 00 00 00"},
      {V(R"({"b":1,"a":2})"), "82 a1 61 02 a1 62 01"},
  };
  for (const auto& [v, hex] : cases) EXPECT_EQ(to_hex(encode_value(v)), hex) << v.dump();
}

TEST(ValueDecoding, KindsAndRefusals) {
  // A non-negative int 16 such as 300 decodes as an unsigned number.
  auto int16 = decode_value(Doc().raw("d1 01 2c"));
  ASSERT_TRUE(int16.ok());
  EXPECT_TRUE(int16->is_number_unsigned());
  EXPECT_EQ(int16->get<std::uint64_t>(), 300u);
  auto max = decode_value(Doc().u(UINT64_MAX));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->get<std::uint64_t>(), UINT64_MAX);
  // These non-finite floats, in float 32 and float 64 form, decode to null rather than being
  // refused.
  for (const char* nan_or_inf : {"ca 7f c0 00 00", "cb 7f f0 00 00 00 00 00 00"}) {
    auto r = decode_value(Doc().raw(nan_or_inf));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
  }
  // With key "a" repeated, the later value 2 is kept, and re-encoding gives two entries in sorted
  // key order.
  auto dup = decode_value(Doc().map(3).s("b").u(0).s("a").u(1).s("a").u(2));
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(to_hex(encode_value(*dup)), "82 a1 61 02 a1 62 00");

  // Map keys must be strings, including nil. Bin and extension values have no JSON counterpart,
  // and a str holding invalid UTF-8 is refused.
  const std::vector<std::pair<Doc, std::string>> refusals = {
      {Doc().map(1).u(1).u(1), "invalid type: integer `1`, expected a string key"},
      {Doc().map(2).s("a").u(1).nil().u(1), "invalid type: unit value, expected a string key"},
      {Doc().bin("x"), "invalid type: byte array, expected any valid JSON value"},
      {Doc().raw("d4 01 00"), "invalid type: extension type 1, expected any valid JSON value"},
      {Doc().raw("a1 ff"), "invalid value: invalid UTF-8, expected a string"},
  };
  for (const auto& [doc, text] : refusals) {
    auto r = decode_value(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
  }
}

// Wraps inner in the given number of one-element arrays; zero levels returns inner unchanged.
Value nested_arrays(int levels, Value inner = Value(std::uint64_t{1})) {
  Value v = std::move(inner);
  for (int k = 0; k < levels; ++k) v = Value::array({std::move(v)});
  return v;
}

// Depth counts any value below the top, container or scalar. nested_arrays(128) puts its scalar at
// level 128, which is allowed, while an empty array wrapped 129 times sits at level 129 and is
// refused.
TEST(ValueDepth, LimitIs128LevelsBelowTheTop) {
  EXPECT_TRUE(value_within_depth_limit(Value(5)));
  EXPECT_TRUE(value_within_depth_limit(Value::array()));
  EXPECT_TRUE(value_within_depth_limit(nested_arrays(128)));
  EXPECT_FALSE(value_within_depth_limit(nested_arrays(129)));
  EXPECT_TRUE(value_within_depth_limit(nested_arrays(128, Value::array())));
  EXPECT_FALSE(value_within_depth_limit(nested_arrays(129, Value::array())));
  Value shallow_but_one_deep_branch = V(R"({"a":1,"b":[2]})");
  // "z" is at level 1, so its innermost scalar is at 129. One deep branch fails the whole value
  // even though the others are shallow.
  shallow_but_one_deep_branch["z"] = nested_arrays(128);
  EXPECT_FALSE(value_within_depth_limit(shallow_but_one_deep_branch));
}

TEST(SameValue, NumericAwareEquality) {
  const Value u1(std::uint64_t{1}), d1(1.0), d15(1.5), sm3(std::int64_t{-3}), dm3(-3.0);
  struct Case {
    Value a, b;
    bool equal;
  };
  // Numbers compare by exact value across kinds. UINT64_MAX differs from 2^64 even though
  // converting it to double would round up to 2^64, while 2^63 and INT64_MIN match their double
  // forms. Zero equals -0.0, and -1e19 lies beyond int64.
  const std::vector<Case> cases = {
      {u1, d1, true},
      {u1, d15, false},
      {sm3, dm3, true},
      {Value(std::uint64_t{UINT64_MAX}), Value(18446744073709551616.0), false},
      {Value(std::uint64_t{9223372036854775808ull}), Value(9223372036854775808.0), true},
      {Value(std::uint64_t{0}), Value(-0.0), true},
      {Value(0.0), Value(-0.0), true},
      {Value(std::int64_t{-1}), Value(std::uint64_t{1}), false},
      {Value(-9223372036854775808.0), Value(std::int64_t{INT64_MIN}), true},
      {Value(-1e19), Value(std::int64_t{INT64_MIN}), false},
      {V(R"([1,{"x":2}])"), V(R"([1.0,{"x":2.0}])"), true},
      {V(R"({"x":1})"), V(R"({"x":1,"y":2})"), false},
      {Value(nullptr), Value(false), false},
      {Value("1"), u1, false},
      {Value::array(), Value::object(), false},
  };
  // Each pair is checked in both orders, so the comparison must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(same_value(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(same_value(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(IdenticalValue, KindsMatterWhereSameValueLooksAtNumbersOnly) {
  struct Case {
    Value a, b;
    bool identical;
  };
  // Nested arrays, compared level by level without recursion.
  auto nested = [](int depth, Value leaf) {
    Value v = std::move(leaf);
    for (int k = 0; k < depth; ++k) {
      Value outer = Value::array();
      outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  const Value deep = nested(1000, Value(std::uint64_t{7}));
  // Unlike same_value, kind matters: 1 and 1.0 differ, yet 5 held as unsigned or signed is one
  // integer. 0.0 and -0.0 still count as identical, and arrays compare in order.
  const std::vector<Case> cases = {
      {Value(std::uint64_t{1}), Value(1.0), false},  // same_value calls these equal
      {Value(std::uint64_t{5}), Value(std::int64_t{5}), true},  // one integer, held either way
      {Value(std::int64_t{-3}), Value(std::int64_t{-3}), true},
      {Value(std::int64_t{-1}), Value(std::uint64_t{UINT64_MAX}), false},
      {Value(1.5), Value(1.5), true},
      {Value(0.0), Value(-0.0), true},
      {Value(true), Value(std::uint64_t{1}), false},
      {Value("a"), Value("a"), true},
      {Value(nullptr), Value(nullptr), true},
      {Value::binary({1, 2}), Value::binary({1, 2}), true},
      {Value::binary({1, 2}), Value::binary({1, 3}), false},
      {V(R"([1,{"x":2}])"), V(R"([1,{"x":2}])"), true},
      {V(R"([1,{"x":2}])"), V(R"([1,{"x":2.0}])"), false},
      {V(R"({"x":1})"), V(R"({"y":1})"), false},
      {V(R"({"x":1})"), V(R"({"x":1,"y":2})"), false},
      {V(R"([1,2])"), V(R"([2,1])"), false},
      {Value::array(), Value::object(), false},
      {deep, nested(1000, Value(std::uint64_t{7})), true},
      {deep, nested(1000, Value(7.0)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identical_value(c.a, c.b), c.identical) << c.a.type_name() << " vs " << c.b.type_name();
    EXPECT_EQ(identical_value(c.b, c.a), c.identical) << c.b.type_name() << " vs " << c.a.type_name();
  }
}

TEST(MemberMatches, FilterIsATopLevelSubset) {
  auto member = [](Value state) {
    Member m;
    m.state = std::move(state);
    return m;
  };
  // Each of these filters, which is not an object with keys, matches a member whose state is null.
  for (const Value& f : {Value(nullptr), Value(5), Value::array(), Value::object()}) {
    EXPECT_TRUE(member(Value(nullptr)).matches(f));
  }
  // Each top-level filter key must be in the state with a same_value match, so 2.0 matches 2. A
  // nested object must match whole, not as a subset, and a null or array state fails.
  const Value zone_a = V(R"({"zone":"a"})");
  EXPECT_TRUE(member(V(R"({"zone":"a","gpu":true})")).matches(zone_a));
  EXPECT_FALSE(member(V(R"({"zone":"b"})")).matches(zone_a));
  EXPECT_FALSE(member(Value::object()).matches(zone_a));
  EXPECT_FALSE(member(Value(nullptr)).matches(zone_a));
  EXPECT_FALSE(member(V(R"(["zone","a"])")).matches(zone_a));
  EXPECT_TRUE(member(V(R"({"n":2.0})")).matches(V(R"({"n":2})")));
  EXPECT_FALSE(member(V(R"({"cfg":{"a":1,"b":2}})")).matches(V(R"({"cfg":{"a":1}})")));
}

TEST(JsonTextLength, MatchesDump) {
  for (const char* text : {"null", "true", "false", "0", "-12", "18446744073709551615", "1.5", "\"a\\\"b\\u0001\\n\"",
                           "[]", "{}", R"({"a":[1,2,{"b":null}],"c":"\u00e9"})", "[[[]],[1]]"}) {
    // The computed length must equal dump()'s text size for scalars, escapes, the largest u64 and
    // nested containers.
    Value v = V(text);
    EXPECT_EQ(json_text_length(v), v.dump().size()) << text;
  }
}

}  // namespace
}  // namespace corvane::proto
