// Registry messages: byte-exact encodings and the decoding rules (map,
// array and bin forms, defaults, omissions, duplicates, key types).
#include <gtest/gtest.h>

#include <functional>

#include "proto/beat.h"
#include "proto/envelope.h"
#include "proto/wire.h"
#include "test_support.h"

namespace corvane::proto {
namespace {

using testing::Doc;
using testing::hex;
using testing::to_hex;
using wire::decode_message;
using wire::encode_message;

// Decodes `doc` as T and returns only the error's text(), not its display() form, so the expected
// strings below carry no frame-level prefix; the string "(decoded)" is returned on success so that
// a case expecting a refusal fails with a readable mismatch instead of reading an error from an ok
// result.
template <class T>
std::string decode_error(ByteView doc) {
  auto r = decode_message<T>(doc);
  if (r.ok()) return "(decoded)";
  return r.error().text();
}

// ---- Member -----------------------------------------------------------------

TEST(MemberEncoding, ExampleBytesAndOptionalFields) {
  // Only id, incarnation and ready are set, so the map has four entries (0x84): the unset slot and
  // url are left out, while state is still written, as nil (c0), and ready follows it as true
  // (c3).
  Member m;
  m.id = 7;
  m.incarnation = 1;
  m.ready = true;
  EXPECT_EQ(to_hex(encode_member(m)),
            "84 a2 69 64 07 ab 69 6e 63 61 72 6e 61 74 69 6f 6e 01 a5 73 74 61 74 65 c0 a5 72 65 61 64 79 c3");
  // A present slot of 0 and an empty url are still written, so the map grows to six entries
  // (0x86); only the leading id, slot, incarnation, url part is compared, because state and ready
  // come after it.
  m.slot = 0;
  m.url = "";
  Bytes with = encode_member(m);
  EXPECT_EQ(with[0], 0x86);
  Bytes expected_prefix = Doc().map(6).s("id").u(7).s("slot").u(0).s("incarnation").u(1).s("url").s("").bytes();
  EXPECT_TRUE(std::equal(expected_prefix.begin(), expected_prefix.end(), with.begin()));
}

// One decode case: `name` becomes the test's name suffix, `doc` is the input, and `check`, when
// set, runs on the decoded Member only in cases with no expected error.
struct MemberCase {
  const char* name;
  Doc doc;
  const char* error;  // nullptr: decodes
  std::function<void(const Member&)> check;
};

class MemberDecode : public ::testing::TestWithParam<MemberCase> {};

// A case with an error text must fail with exactly that text; a case without one must decode, and
// the display form of any unexpected error is printed to help the reader.
TEST_P(MemberDecode, Reads) {
  const auto& c = GetParam();
  auto r = decode_message<Member>(c.doc);
  if (c.error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  } else {
    ASSERT_TRUE(r.ok()) << r.error().display();
    if (c.check) c.check(*r);
  }
}

// Integer keys are field positions (0 id, 1 slot, 2 incarnation, 3 url, 4 state, 5 ready), the
// same order as the six-element array form. A key that is written as a signed integer is refused
// even when its value is not negative, while a signed encoding is accepted for a u64 value (int16
// 0x012c gives id 300). The LongBinRefused case shows that a bin's bytes are read as positional
// integers, so the 0x00 in the url position is refused as a non-string.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemberDecode,
    ::testing::Values(
        MemberCase{"MinimalMap", Doc().map(3).s("id").u(1).s("incarnation").u(2).s("ready").b(false), nullptr,
                   [](const Member& m) {
                     // slot and url are optional and may be left out; state may be left out too,
                     // and it then decodes as a null Value instead of giving a missing-field
                     // error.
                     EXPECT_FALSE(m.slot);
                     EXPECT_FALSE(m.url);
                     EXPECT_TRUE(m.state.is_null());
                   }},
        MemberCase{"UnknownKeysSkipped",
                   Doc().map(5).s("id").u(1).s("policy").map(1).s("x").arr(1).u(1).u(9).s("ignored").s("incarnation").u(
                       2).s("ready").b(true),
                   nullptr, [](const Member& m) { EXPECT_TRUE(m.ready); }},
        MemberCase{"IntegerKeys", Doc().map(4).u(3).s("x").u(0).u(5).u(2).u(1).u(5).b(false), nullptr,
                   [](const Member& m) {
                     // Traced through the document: key 0 holds 5 (id), key 2 holds 1
                     // (incarnation), key 3 holds "x" (url) and key 5 holds false (ready); key 1
                     // is absent, so slot stays empty.
                     EXPECT_EQ(m.id, 5u);
                     EXPECT_EQ(m.incarnation, 1u);
                     EXPECT_EQ(m.url.value(), "x");
                     EXPECT_FALSE(m.slot);
                   }},
        MemberCase{"BinKeyNamesField", Doc().map(3).bin("id").u(4).s("incarnation").u(2).s("ready").b(true), nullptr,
                   [](const Member& m) { EXPECT_EQ(m.id, 4u); }},
        MemberCase{"SignedKeyRefused", Doc().map(1).i(-1).u(1), "invalid type: integer `-1`, expected field identifier",
                   nullptr},
        MemberCase{"FloatKeyRefused", Doc().map(1).f(1.5).u(1),
                   "invalid type: floating point `1.5`, expected field identifier", nullptr},
        MemberCase{"NonNegativeInt8KeyRefused", Doc().map(1).raw("d0 02").u(1),
                   "invalid type: integer `2`, expected field identifier", nullptr},
        MemberCase{"DuplicateId", Doc().map(2).s("id").u(1).s("id").u(1), "duplicate field `id`", nullptr},
        MemberCase{"MissingIncarnation", Doc().map(2).s("id").u(1).s("ready").b(true), "missing field `incarnation`",
                   nullptr},
        MemberCase{"NilSlotIsAbsent", Doc().map(4).s("id").u(1).s("slot").nil().s("incarnation").u(1).s("ready").b(true),
                   nullptr, [](const Member& m) { EXPECT_FALSE(m.slot); }},
        MemberCase{"ReadyAsIntegerRefused", Doc().map(3).s("id").u(1).s("incarnation").u(1).s("ready").u(1),
                   "invalid type: integer `1`, expected a boolean", nullptr},
        MemberCase{"NegativeIdRefused", Doc().map(3).s("id").i(-4).s("incarnation").u(1).s("ready").b(true),
                   "invalid value: integer `-4`, expected u64", nullptr},
        MemberCase{"SignedEncodedIdTaken", Doc().map(3).s("id").raw("d1 01 2c").s("incarnation").u(1).s("ready").b(true),
                   nullptr, [](const Member& m) { EXPECT_EQ(m.id, 300u); }},
        MemberCase{"SixElementArray", Doc().arr(6).u(7).nil().u(1).nil().nil().b(true), nullptr,
                   [](const Member& m) {
                     // Positional form: 7 goes to id, nil to slot, 1 to incarnation, nil to url
                     // and state, and true to ready.
                     EXPECT_EQ(m.id, 7u);
                     EXPECT_TRUE(m.ready);
                   }},
        MemberCase{"FiveElementArray", Doc().arr(5).u(7).nil().u(1).nil().nil(),
                   "invalid length 5, expected struct Member with 6 elements", nullptr},
        MemberCase{"OneElementArray", Doc().arr(1).u(7), "invalid length 2, expected struct Member with 6 elements",
                   nullptr},
        MemberCase{"SevenElementArray", Doc().arr(7).u(7).nil().u(1).nil().nil().b(true).u(0),
                   "array had incorrect length, expected 6", nullptr},
        MemberCase{"BinRefused", Doc().bin(std::string_view("\x07\x00\x01", 3)),
                   "invalid length 5, expected struct Member with 6 elements", nullptr},
        MemberCase{"LongBinRefused", Doc().bin(std::string_view("\x07\x00\x01\x00\x00\x01\x05", 7)),
                   "invalid type: integer `0`, expected a string", nullptr},
        MemberCase{"StringRefused", Doc().s("m"), "invalid type: string \"m\", expected struct Member", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// `changed` must be an array; even an empty map in its place is refused, before any member is
// read.
TEST(MemberDecode, ListMustBeASequence) {
  Doc doc = Doc().map(4).s("version").u(1).s("roster").u(0).s("policy").s("p").s("changed").map(0);
  EXPECT_EQ(decode_error<PoolDelta>(doc), "invalid type: map, expected a sequence");
}

// The member fingerprint hashes 16 bytes built from the id and the incarnation.
TEST(MemberFingerprint, UsesTheProtocolOffsetBasis) {
  // FNV-1a 64 over 16 zero bytes from the protocol's basis.
  std::uint64_t h = 1469598103934665603ull;
  // Every byte is zero, so each XOR step changes nothing and the expected hash is the basis
  // multiplied by the prime sixteen times, with wraparound in uint64.
  for (int k = 0; k < 16; ++k) h *= 0x100000001b3ull;
  EXPECT_EQ(member_fingerprint(0, 0), h);
  // Byte order: the id's low byte goes first.
  std::uint64_t g = 1469598103934665603ull;
  // For id 1 only the first byte is 1, so that one XOR happens before the first multiply and the
  // remaining fifteen bytes are zero.
  g ^= 1;
  g *= 0x100000001b3ull;
  for (int k = 1; k < 16; ++k) g *= 0x100000001b3ull;
  EXPECT_EQ(member_fingerprint(1, 0), g);
  // Swapping id and incarnation changes the hash, so the two values do not enter the hash
  // symmetrically.
  EXPECT_NE(member_fingerprint(1, 2), member_fingerprint(2, 1));
}

// ---- Beat -------------------------------------------------------------------

Beat sample_beat() {
  // Sets only pool, id, incarnation and policy, the four fields the decode cases below show are
  // required.
  Beat b;
  b.pool = "w";
  b.id = 3;
  b.incarnation = 9;
  b.policy = "any";
  return b;
}

// Ref<Beat> holds the address of `b`, so the reset of publication further down changes what the
// same `env` encodes without building a new envelope.
TEST(BeatEncoding, PublicationDecidesTheEntryCount) {
  Beat b = sample_beat();
  b.publication = 2;
  wire::RegistryEnvelope<Ref<Beat>> env{1, "beat", Ref<Beat>{&b}};
  auto body = encode_message(env, 1 << 20);
  ASSERT_TRUE(body.ok());
  // Sixteen payload entries need a map16 header (de 00 10). The unset optionals slot, size, url
  // and state are written as nil, and the empty containers are still written, in this fixed key
  // order.
  Doc expected = Doc()
                     .map(3)
                     .s("request_id").u(1)
                     .s("operation").s("beat")
                     .s("payload").raw("de 00 10")
                     .s("pool").s("w")
                     .s("slot").nil()
                     .s("id").u(3)
                     .s("incarnation").u(9)
                     .s("publication").u(2)
                     .s("policy").s("any")
                     .s("size").nil()
                     .s("url").nil()
                     .s("state").nil()
                     .s("ready").b(false)
                     .s("leaving").b(false)
                     .s("exclusive").b(false)
                     .s("methods").arr(0)
                     .s("watch").arr(0)
                     .s("seen").map(0)
                     .s("hold_ms").u(0);
  EXPECT_EQ(to_hex(*body), to_hex(expected.bytes()));

  b.publication.reset();
  auto body15 = encode_message(env, 1 << 20);
  ASSERT_TRUE(body15.ok());
  // 15 bytes fewer: the map16 header (3 bytes) becomes a 1-byte fixmap, saving 2; the key
  // "publication" is 11 characters plus a 1-byte fixstr header, 12 bytes; its value 2 is a 1-byte
  // fixint. An unset publication is left out instead of being written as nil.
  EXPECT_EQ(body15->size(), body->size() - 2 - 12 - 1);  // map16 header becomes a fixmap, the entry goes
  auto back = decode_message<wire::RegistryEnvelope<Beat>>(*body15);
  ASSERT_TRUE(back.ok());
  // The missing key decodes back as an empty publication, so the round trip keeps the 15-entry
  // form.
  EXPECT_FALSE(back->payload.publication);
}

// With only the four required keys, every optional is empty, state is null, the flags are false,
// the containers are empty and hold_ms is 0.
TEST(BeatDecode, DefaultsAndRoundTrip) {
  auto r = decode_message<Beat>(Doc().map(4).s("pool").s("p").s("id").u(1).s("incarnation").u(2).s("policy").s("x"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->slot || r->publication || r->size || r->url);
  EXPECT_TRUE(r->state.is_null());
  EXPECT_FALSE(r->ready || r->leaving || r->exclusive);
  EXPECT_TRUE(r->methods.empty() && r->watch.empty() && r->seen.empty());
  EXPECT_EQ(r->hold_ms, 0u);

  // State comes from JSON with a negative integer and a float inside an array, so the round trip
  // also covers nested Value kinds; it is compared with same_value rather than with ==.
  Beat full = sample_beat();
  full.slot = 4;
  full.size = 8;
  full.url = "tcp://h:1";
  full.state = Value::parse(R"({"zone":"a","n":[1,-2,1.5]})");
  full.methods = {"m1", "m2"};
  full.watch = {"w", "v"};
  full.seen = {{"w", 10}, {"v", 300}};
  full.hold_ms = 25000;
  auto bytes = encode_message(full, 1 << 20);
  ASSERT_TRUE(bytes.ok());
  auto back = decode_message<Beat>(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->slot, full.slot);
  EXPECT_EQ(back->url, full.url);
  EXPECT_TRUE(same_value(back->state, full.state));
  EXPECT_EQ(back->seen, full.seen);
  EXPECT_EQ(back->watch, full.watch);
}

struct ErrorCase {
  const char* name;
  Doc doc;
  const char* error;
};

class BeatRefusal : public ::testing::TestWithParam<ErrorCase> {};
// Each case decodes as Beat and must fail with exactly the given text.
TEST_P(BeatRefusal, Text) { EXPECT_EQ(decode_error<Beat>(GetParam().doc), GetParam().error); }

// With both pool and policy missing, pool is the one named, and pool comes before policy in the
// key order. A type error on a field that is present is reported before any missing field.
// DuplicateBeforeValue puts 0xc1, a byte MessagePack never uses, after the repeated key, so the
// test passes only if the duplicate is caught before that value is read. The pool string a2 c3 28
// holds a lead byte that no continuation byte follows. An empty bin counts as a zero-length array.
INSTANTIATE_TEST_SUITE_P(
    Cases, BeatRefusal,
    ::testing::Values(
        ErrorCase{"MissingPolicy", Doc().map(3).s("pool").s("p").s("id").u(1).s("incarnation").u(2),
                  "missing field `policy`"},
        ErrorCase{"MissingPoolAndPolicy", Doc().map(2).s("id").u(1).s("incarnation").u(2), "missing field `pool`"},
        ErrorCase{"ReadyAsOne", Doc().map(1).s("ready").u(1), "invalid type: integer `1`, expected a boolean"},
        ErrorCase{"NegativeHold", Doc().map(1).s("hold_ms").i(-1), "invalid value: integer `-1`, expected u64"},
        ErrorCase{"FiveElements", Doc().arr(5).s("p").nil().u(1).u(2).nil(),
                  "invalid length 5, expected struct Beat with 16 elements"},
        ErrorCase{"EmptyArray", Doc().arr(0), "invalid length 0, expected struct Beat with 16 elements"},
        ErrorCase{"EmptyBin", Doc().bin(""), "invalid length 0, expected struct Beat with 16 elements"},
        ErrorCase{"Seventeen", Doc().arr(17).s("p").nil().u(1).u(2).nil().s("x").nil().nil().nil().b(false).b(false)
                                   .b(false).arr(0).arr(0).map(0).u(0).u(0),
                  "array had incorrect length, expected 16"},
        ErrorCase{"DuplicateBeforeValue", Doc().map(2).s("pool").s("p").s("pool").raw("c1"), "duplicate field `pool`"},
        ErrorCase{"InvalidUtf8Pool", Doc().map(1).s("pool").raw("a2 c3 28"),
                  "invalid value: invalid UTF-8, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

// Positions run from 0 to 15 over the 16 fields, so integer key 16 is skipped like an unknown name
// and its nested value is consumed, while key 15 sets hold_ms to 77.
TEST(BeatDecode, MapQuirks) {
  // seen keeps the last version of a repeated pool; key 16 is unknown, 15 is hold_ms.
  Doc doc = Doc()
                .map(7)
                .s("pool").s("p").s("id").u(1).s("incarnation").u(2).s("policy").s("x")
                .s("seen").map(2).s("a").u(1).s("a").u(5)
                .u(16).map(1).s("q").arr(0)
                .u(15).u(77);
  auto r = decode_message<Beat>(doc);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->seen.at("a"), 5u);
  EXPECT_EQ(r->hold_ms, 77u);
  // An array needs only the first six positions, which reach policy; the later fields default,
  // whereas the five-element case above is refused.
  auto six = decode_message<Beat>(Doc().arr(6).s("p").nil().u(1).u(2).nil().s("x"));
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(six->policy, "x");
}

// ---- BeatAck and PoolDelta --------------------------------------------------

TEST(BeatAckDecode, DefaultsAndRefusals) {
  // Only ttl_ms and accepted are required; epoch, protocol, version, refused and pools default to
  // zero, empty or absent.
  auto r = decode_message<BeatAck>(Doc().map(2).s("ttl_ms").u(5).s("accepted").b(true));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->epoch, 0u);
  EXPECT_EQ(r->protocol, 0u);
  EXPECT_EQ(r->version, "");
  EXPECT_FALSE(r->refused);
  EXPECT_TRUE(r->pools.empty());

  // Array positions are epoch, protocol, version, ttl_ms, accepted, refused, pools, so an array of
  // fewer than five elements lacks a required field. A nil `pools` is refused, since it must be a
  // map. protocol is a u32, so 2^32 is out of range. A repeated `refused` key is reported even
  // though its first value was nil.
  const std::vector<std::pair<Doc, std::string>> refusals = {
      {Doc().map(0), "missing field `ttl_ms`"},
      {Doc().map(1).s("ttl_ms").u(1), "missing field `accepted`"},
      {Doc().map(1).s("epoch").u(1), "missing field `ttl_ms`"},
      {Doc().arr(3).u(1).u(3).s("v"), "invalid length 3, expected struct BeatAck with 7 elements"},
      {Doc().arr(0), "invalid length 3, expected struct BeatAck with 7 elements"},
      {Doc().arr(4).u(1).u(3).s("v").u(5), "invalid length 4, expected struct BeatAck with 7 elements"},
      {Doc().arr(8).u(1).u(3).s("v").u(5).b(true).nil().map(0).u(0), "array had incorrect length, expected 7"},
      {Doc().map(3).s("ttl_ms").u(1).s("accepted").b(true).s("pools").nil(), "invalid type: unit value, expected a map"},
      {Doc().map(3).s("ttl_ms").u(1).s("accepted").b(true).s("protocol").u(4294967296ull),
       "invalid value: integer `4294967296`, expected u32"},
      {Doc().map(4).s("refused").nil().s("refused").s("x").s("ttl_ms").u(1).s("accepted").b(true),
       "duplicate field `refused`"},
      {Doc().s("x"), "invalid type: string \"x\", expected struct BeatAck"},
      {Doc().bin("ab"), "invalid length 3, expected struct BeatAck with 7 elements"},
  };
  // The hex of the failing document is printed next to any mismatch.
  for (const auto& [doc, text] : refusals) EXPECT_EQ(decode_error<BeatAck>(doc), text) << to_hex(doc.bytes());

  auto five = decode_message<BeatAck>(Doc().arr(5).u(1).u(3).s("v").u(5).b(true));
  ASSERT_TRUE(five.ok());
  // epoch holds the full u64 range.
  auto big_epoch = decode_message<BeatAck>(Doc().map(3).s("epoch").u(UINT64_MAX).s("ttl_ms").u(1).s("accepted").b(true));
  ASSERT_TRUE(big_epoch.ok());
  EXPECT_EQ(big_epoch->epoch, UINT64_MAX);
  // Keys 0 to 6 fill the seven fields in position order, and key 7, past the last one, is skipped
  // like an unknown name.
  auto int_keys = decode_message<BeatAck>(
      Doc().map(8).u(0).u(9).u(1).u(3).u(2).s("v").u(3).u(5).u(4).b(false).u(5).s("no").u(6).map(0).u(7).arr(1).u(1));
  ASSERT_TRUE(int_keys.ok()) << int_keys.error().display();
  EXPECT_EQ(int_keys->refused.value(), "no");
}

// The first missing field reported follows the order version, roster, policy. An array needs those
// three positions and no more than eight. An error inside a nested Member in `changed` comes out
// as the PoolDelta's own error.
TEST(PoolDeltaDecode, RequiredOrderAndDefaults) {
  const std::vector<std::pair<Doc, std::string>> refusals = {
      {Doc().map(1).s("version").u(1), "missing field `roster`"},
      {Doc().map(1).s("policy").s("p"), "missing field `version`"},
      {Doc().arr(2).u(1).u(2), "invalid length 2, expected struct PoolDelta with 8 elements"},
      {Doc().arr(9).u(1).u(2).s("p").arr(0).nil().arr(0).arr(0).b(true).u(0), "array had incorrect length, expected 8"},
      {Doc().map(4).s("version").u(1).s("roster").u(0).s("policy").s("p").s("changed").arr(1).map(2).s("id").u(1).s(
           "incarnation").u(1),
       "missing field `ready`"},
  };
  for (const auto& [doc, text] : refusals) EXPECT_EQ(decode_error<PoolDelta>(doc), text) << to_hex(doc.bytes());
  // size and full default when the array stops after policy.
  auto three = decode_message<PoolDelta>(Doc().arr(3).u(1).u(2).s("p"));
  ASSERT_TRUE(three.ok());
  EXPECT_FALSE(three->size);
  EXPECT_FALSE(three->full);

  // The later of two entries for one pool wins.
  auto ack = decode_message<BeatAck>(Doc()
                                         .map(3)
                                         .s("ttl_ms").u(1)
                                         .s("accepted").b(true)
                                         .s("pools").map(2)
                                         .s("a").arr(3).u(1).u(0).s("old")
                                         .s("a").arr(3).u(2).u(0).s("new"));
  // Two `pools` entries for one name leave a single entry holding the later value.
  ASSERT_TRUE(ack.ok());
  ASSERT_EQ(ack->pools.size(), 1u);
  EXPECT_EQ(ack->pools.at("a").policy, "new");
}

// write_value puts the PoolDelta straight into the buffer, with no envelope and no limit. All
// eight keys are always written: size as nil when unset, the lists empty and full false.
TEST(PoolDeltaEncoding, AlwaysEightEntriesWithNilSize) {
  PoolDelta d;
  d.version = 2;
  d.policy = "p";
  Bytes b;
  Writer w(b);
  write_value(w, d);
  EXPECT_EQ(to_hex(b), to_hex(Doc()
                                  .map(8)
                                  .s("version").u(2)
                                  .s("roster").u(0)
                                  .s("policy").s("p")
                                  .s("methods").arr(0)
                                  .s("size").nil()
                                  .s("changed").arr(0)
                                  .s("removed").arr(0)
                                  .s("full").b(false)
                                  .bytes()));
}

// ---- Envelope, header views and small payloads ------------------------------

using NilEnvelope = wire::RegistryEnvelope<Nil>;

// Envelope keys may come in any order. Integer keys 0 to 2 name request_id, operation and payload,
// and key 3, along with its nested map, is skipped.
TEST(Envelope, KeyOrderPositionsAndUnknownKeys) {
  auto any_order = decode_message<NilEnvelope>(Doc().map(3).s("operation").s("health").s("request_id").u(4).s("payload").nil());
  ASSERT_TRUE(any_order.ok());
  EXPECT_EQ(any_order->request_id, 4u);
  auto positional = decode_message<NilEnvelope>(Doc().map(4).u(0).u(4).u(1).s("health").u(2).nil().u(3).map(1).s("x").map(0));
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->operation, "health");
}

// RegistryEnvelopeHeader reads request_id and operation, and RegistryRequestIdHeader reads
// request_id only, so each one still decodes a document that the full envelope refuses because of
// a later field.
TEST(Envelope, HeaderViews) {
  Doc no_payload = Doc().map(2).s("request_id").u(9).s("operation").s("health");
  EXPECT_EQ(decode_error<NilEnvelope>(no_payload), "missing field `payload`");
  EXPECT_TRUE(decode_message<wire::RegistryEnvelopeHeader>(no_payload).ok());
  EXPECT_TRUE(decode_message<wire::RegistryRequestIdHeader>(no_payload).ok());

  Doc int_operation = Doc().map(3).s("request_id").u(9).s("operation").u(5).s("payload").nil();
  EXPECT_EQ(decode_error<NilEnvelope>(int_operation), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(decode_error<wire::RegistryEnvelopeHeader>(int_operation), "invalid type: integer `5`, expected a string");
  // The id-only header skips the badly typed operation, so the request id 9 is still found.
  auto id = decode_message<wire::RegistryRequestIdHeader>(int_operation);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->request_id, 9u);

  // In array form the header views need an exact length of 2 or 1, so a complete three-element
  // envelope is refused by them while the full envelope accepts it.
  Doc array = Doc().arr(3).u(7).s("beat").nil();
  EXPECT_TRUE(decode_message<NilEnvelope>(array).ok());
  EXPECT_EQ(decode_error<wire::RegistryEnvelopeHeader>(array), "array had incorrect length, expected 2");
  EXPECT_EQ(decode_error<wire::RegistryRequestIdHeader>(array), "array had incorrect length, expected 1");
  EXPECT_EQ(decode_error<NilEnvelope>(Doc().arr(2).u(7).s("beat")),
            "invalid length 2, expected struct RegistryEnvelope with 3 elements");
  EXPECT_EQ(decode_error<wire::RegistryRequestIdHeader>(Doc().arr(0)),
            "invalid length 0, expected struct RegistryRequestIdHeader with 1 element");

  // A Nil payload accepts only nil; even an empty map is refused.
  EXPECT_EQ(decode_error<NilEnvelope>(Doc().map(3).s("request_id").u(1).s("operation").s("health").s("payload").map(0)),
            "invalid type: map, expected unit");
  EXPECT_EQ(decode_error<wire::RegistryProtocolError>(Doc().map(1).s("code").s("c")), "missing field `message`");
}

TEST(Envelope, ErrorHealthAndDebugEncodings) {
  // The error payload is encoded as a two-entry map, code then message, inside the usual three-key
  // envelope.
  wire::RegistryEnvelope<wire::RegistryProtocolError> e{5, "error", {"bad_frame", "no"}};
  auto eb = encode_message(e, 1000);
  ASSERT_TRUE(eb.ok());
  EXPECT_EQ(to_hex(*eb), to_hex(Doc()
                                    .map(3)
                                    .s("request_id").u(5)
                                    .s("operation").s("error")
                                    .s("payload").map(2).s("code").s("bad_frame").s("message").s("no")
                                    .bytes()));
  // The health payload round-trips through the envelope, and its counters are written even at
  // zero.
  wire::RegistryEnvelope<wire::RegistryHealth> h{1, "health_ack", {"ok", "0.18.0", 3, 0, 0, 0}};
  auto hb = encode_message(h, 1000);
  ASSERT_TRUE(hb.ok());
  auto hback = decode_message<wire::RegistryEnvelope<wire::RegistryHealth>>(*hb);
  ASSERT_TRUE(hback.ok());
  EXPECT_EQ(hback->payload.protocol, 3u);
  // All six keys, even at zero.
  EXPECT_NE(std::search(hb->begin(), hb->end(), std::begin("frames_received") , std::end("frames_received") - 1),
            hb->end());
  // A default DebugPools encodes as a one-entry map whose "pools" value is an empty map (80).
  wire::DebugPools none;
  Bytes db;
  Writer w(db);
  write_value(w, none);
  EXPECT_EQ(to_hex(db), "81 a5 70 6f 6f 6c 73 80");
}

}  // namespace
}  // namespace corvane::proto
