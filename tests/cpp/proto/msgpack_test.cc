// The MessagePack cursor: nesting budget, length checks, skipping, and
// robustness against truncated and random input.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <regex>

#include "proto/beat.h"
#include "proto/envelope.h"
#include "proto/rpc.h"
#include "proto/wire.h"
#include "test_support.h"

namespace corvane::proto {
namespace {

using testing::Doc;

Bytes nested(std::size_t levels, std::uint8_t opener) {
  Bytes b(levels, opener);
  b.back() = opener & 0xf0;  // innermost container is empty
  return b;
}

// A double shows as the shortest text that reads back to it.
TEST(ItemDescribe, DoublesInTheirShortestForm) {
  const std::pair<double, std::string> cases[] = {
      {0.1, "0.1"},
      {1.5, "1.5"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {100.0, "100.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {static_cast<double>(0.1f), "0.10000000149011612"},  // a float 32 widened exactly
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) {
    Item item;
    item.type = Type::F64;
    item.f = value;
    EXPECT_EQ(item.describe(), "floating point `" + text + "`") << text;
  }
}

TEST(CursorDepth, ContainersNest1023DeepNot1024) {
  for (std::uint8_t opener : {std::uint8_t{0x91}, std::uint8_t{0x81}}) {
    Bytes ok = nested(1023, opener);
    if (opener == 0x81) {
      // A map's entry needs a key: {"": {"": ...}}
      ok.clear();
      for (int k = 0; k < 1022; ++k) ok.insert(ok.end(), {0x81, 0xa0});
      ok.push_back(0x80);
    }
    Cursor c(ok);
    ASSERT_TRUE(c.skip().ok());
    EXPECT_TRUE(c.at_end());
    EXPECT_EQ(c.depth_left(), Cursor::kDepthBudget);
  }
  Bytes too_deep = nested(1024, 0x91);
  Cursor c(too_deep);
  auto r = c.skip();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "depth limit exceeded");
  // The value decoder refuses the same way, through the message decoder.
  auto v = wire::decode_message<Member>(Doc().map(4).s("id").u(1).s("incarnation").u(1).s("ready").b(true).s("state"));
  EXPECT_FALSE(v.ok());
  Bytes member_with_deep_state = Doc().map(4).s("id").u(1).s("incarnation").u(1).s("ready").b(true).s("state").bytes();
  Bytes deep = nested(1023, 0x91);
  member_with_deep_state.insert(member_with_deep_state.end(), deep.begin(), deep.end());
  auto m = wire::decode_message<Member>(member_with_deep_state);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "depth limit exceeded");  // 1 (member) + 1023 (state)
}

TEST(CursorDepth, ExtensionValuesCount) {
  Bytes b = nested(1023, 0x91);
  b.back() = 0x91;
  b.insert(b.end(), {0xd4, 0x01, 0x00});  // fixext 1 at level 1024
  Cursor c(b);
  auto r = c.skip();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "depth limit exceeded");
}

TEST(CursorLengths, DeclaredCountsAreCheckedBeforeUse) {
  // An array claiming 2^32-1 elements in a 5-byte document, a str claiming
  // more bytes than remain: both refused without sizing anything from them.
  for (const char* hex : {"dd ff ff ff ff", "df ff ff ff ff", "db 00 01 00 00 61", "c6 ff ff ff ff 00"}) {
    Bytes b = testing::hex(hex);
    Cursor c(b);
    auto r = c.next();
    EXPECT_FALSE(r.ok()) << hex;
  }
  Bytes reserved = testing::hex("c1");
  Cursor c(reserved);
  EXPECT_FALSE(c.next().ok());
}

// The texts a decode error may carry, after "cannot decode MessagePack: ".
bool known_decode_text(const std::string& text) {
  static const std::regex kKnown(
      "cannot decode MessagePack: ("
      "invalid type: .+, expected .+"
      "|invalid value: .+, expected .+"
      "|invalid length [0-9]+, expected .+"
      "|missing field `[a-z_]+`"
      "|duplicate field `[a-z_]+`"
      "|unknown variant `.*`, expected one of .+"
      "|depth limit exceeded"
      "|invalid MessagePack marker 0xc1"
      "|[0-9]+ trailing byte\\(s\\) after the envelope"
      "|unexpected end of MessagePack input"
      ")");
  return std::regex_match(text, kKnown);
}

// One decode of `m` as T: an error is one of the known texts; a success
// encodes again, and that encoding decodes to an equal encoding. Returns
// whether it decoded.
template <class T>
bool holds_its_rules(const Bytes& m) {
  auto r = wire::decode_message<T>(m);
  if (!r.ok()) {
    EXPECT_TRUE(known_decode_text(r.error().display())) << r.error().display();
    return false;
  }
  auto again = wire::encode_message(*r, 1 << 20);
  EXPECT_TRUE(again.ok());
  if (!again.ok()) return true;
  auto back = wire::decode_message<T>(*again);
  EXPECT_TRUE(back.ok()) << back.error().display();
  if (back.ok()) {
    EXPECT_EQ(*wire::encode_message(*back, 1 << 20), *again) << "encoding is not stable";
  }
  return true;
}

// Every valid document of the protocol, cut short at every length and mutated
// at random, is refused with a text or decoded -- never a crash or an
// out-of-bounds read (the sanitizer build checks the latter).
TEST(CursorRobustness, TruncatedAndRandomPrefixes) {
  Beat beat;
  beat.pool = "p";
  beat.id = 1;
  beat.incarnation = 2;
  beat.policy = "any";
  beat.state = Value::parse(R"({"a":[1,-2,3.5,"x",{"b":null}],"c":true})");
  beat.watch = {"p", "q"};
  beat.seen = {{"p", 4}};
  beat.publication = 7;
  wire::RegistryEnvelope<Ref<Beat>> env{99, "beat", {&beat}};
  Bytes doc = *wire::encode_message(env, 1 << 20);

  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto r = wire::decode_message<wire::RegistryEnvelope<Beat>>(ByteView(doc.data(), n));
    EXPECT_FALSE(r.ok()) << n;
  }
  std::mt19937_64 rng(42);
  std::size_t decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes m = doc;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
    m.resize(rng() % (m.size() + 1));
    decoded += holds_its_rules<wire::RegistryEnvelope<Beat>>(m);
    decoded += holds_its_rules<BeatAck>(m);
    decoded += holds_its_rules<rpc::RpcReply>(m);
    decoded += holds_its_rules<wire::RegistryRequestIdHeader>(m);
  }
  EXPECT_GT(decoded, 0u) << "some mutations still decode, so the success branch is exercised";
}

}  // namespace
}  // namespace corvane::proto
