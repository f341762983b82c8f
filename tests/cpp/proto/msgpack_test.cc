// The MessagePack cursor: nesting budget, length checks, skipping, and
// robustness against truncated and random input.
#include <gtest/gtest.h>

#include <random>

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
  for (int round = 0; round < 20000; ++round) {
    Bytes m = doc;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
    m.resize(rng() % (m.size() + 1));
    (void)wire::decode_message<wire::RegistryEnvelope<Beat>>(m);
    (void)wire::decode_message<BeatAck>(m);
    (void)wire::decode_message<rpc::RpcReply>(m);
    (void)wire::decode_message<wire::RegistryRequestIdHeader>(m);
  }
}

}  // namespace
}  // namespace corvane::proto
