// A connection's beats read with its StateCache: a renewal whose state bytes
// repeat reuses the tree, and whatever the bytes, the registry sees exactly
// the value the frame carries (the exact-kind rule included).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/envelope.h"
#include "proto/wire.h"
#include "registry/server.h"
#include "registry_fixture.h"

namespace corvane::registry::testing {
namespace {

using proto::Bytes;
using proto::Value;
using server::BeatFrame;
using server::parse_request;
using server::Request;
using server::StateCache;

// A beat frame of member 7 in pool "p" whose state field is `state`, as
// encoded (empty: the field is written as nil).
Bytes beat_frame(const Bytes& state, std::uint64_t request_id = 1) {
  BeatFrame b;
  b.pool = "p";
  b.id = 7;
  b.incarnation = 1;
  b.policy = "fifo";
  b.state.bytes = proto::ByteView(state);
  proto::wire::RegistryEnvelope<BeatFrame> env{request_id, "beat", b};
  return *proto::wire::encode_message(env, 1 << 20);
}

// One connection: each frame parsed with the connection's cache, admitted,
// and its state handed back as the server does.
struct Connection {
  Registry reg{kTtlMs, kEpoch};
  StateCache cache;

  Request beat(const Bytes& state) {
    const Bytes frame = beat_frame(state);
    Request r = parse_request(proto::ByteView(frame), cache);
    if (r.kind == Request::Kind::kBeat) {
      (void)reg.beat_shared(r.beat);
      Request copy = r;
      cache.keep(std::move(r.beat.state));
      return copy;
    }
    return r;
  }
  std::uint64_t revision() const { return view(reg, "p").revision; }
};

const Bytes kFix5{0x05};
const Bytes kU8Five{0xcc, 0x05};
const Bytes kU16Five{0xcd, 0x00, 0x05};
const Bytes kOne{0x01};
const Bytes kOnePointZero{0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
const Bytes kSix{0x06};
const Bytes kU32One{0xce, 0, 0, 0, 0x01};
const Bytes kF32One{0xca, 0x3f, 0x80, 0, 0};
const Bytes kI8One{0xd0, 0x01};
const Bytes kU8One{0xcc, 0x01};
const Bytes kMapA1{0x81, 0xa1, 'a', 0x01};
const Bytes kMapA1Float{0x81, 0xa1, 'a', 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0};

TEST(StateReuseTest, SecondBeatChangesTheRecordExactlyWhenTheValueDiffers) {
  struct Case {
    const char* name;
    Bytes first;
    Bytes second;
    bool changes;
    Value expected;  // the second beat's state as the registry sees it
  };
  const std::vector<Case> cases = {
      {"same bytes", kFix5, kFix5, false, Value(5u)},
      {"same map", kMapA1, kMapA1, false, Value{{"a", 1u}}},
      {"fixint then uint8 of 5", kFix5, kU8Five, false, Value(5u)},
      {"uint8 then uint16 of 5", kU8Five, kU16Five, false, Value(5u)},
      {"5 then 6", kFix5, kSix, true, Value(6u)},
      {"int8 then uint8 of 1", kI8One, kU8One, false, Value(1u)},
      {"uint32 1 then float32 1.0 (same length)", kU32One, kF32One, true, Value(1.0)},
      {"1 then 1.0", kOne, kOnePointZero, true, Value(1.0)},
      {"1.0 then 1", kOnePointZero, kOne, true, Value(1u)},
      {"map value 1 then 1.0", kMapA1, kMapA1Float, true, Value{{"a", 1.0}}},
      {"absent then nil", {}, Bytes{0xc0}, false, Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    ASSERT_EQ(conn.beat(c.first).kind, Request::Kind::kBeat);
    const std::uint64_t before = conn.revision();
    const Request second = conn.beat(c.second);
    ASSERT_EQ(second.kind, Request::Kind::kBeat);
    EXPECT_TRUE(proto::identical_value(second.beat.state, c.expected)) << second.beat.state.dump();
    EXPECT_EQ(conn.revision() != before, c.changes);
    const auto record = view(conn.reg, "p", 7).record;
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(proto::identical_value(record->member.state, c.expected)) << record->member.state.dump();
  }
}

TEST(StateReuseTest, RefusedStateIsWordedAsWithoutReuseAndLeavesNoStaleTree) {
  // A bin is no member state; 130 nested arrays exceed the depth rule.
  const Bytes bin{0xc4, 0x01, 0x00};
  Bytes deep(130, 0x91);
  deep.push_back(0x01);
  for (const Bytes& bad : {bin, deep}) {
    Connection conn;
    ASSERT_EQ(conn.beat(kMapA1).kind, Request::Kind::kBeat);
    const Request refused = conn.beat(bad);
    ASSERT_EQ(refused.kind, Request::Kind::kError);
    const Bytes frame = beat_frame(bad);
    const Request plain = parse_request(proto::ByteView(frame));
    EXPECT_EQ(refused.error.code, plain.error.code);
    EXPECT_EQ(refused.error.message, plain.error.message);
    EXPECT_EQ(refused.request_id, plain.request_id);
    // The next beat repeats the first state: it is read from its bytes, not
    // taken from whatever the cache held before the refusal.
    const Request again = conn.beat(kMapA1Float);
    ASSERT_EQ(again.kind, Request::Kind::kBeat);
    EXPECT_TRUE(proto::identical_value(again.beat.state, Value{{"a", 1.0}}));
  }
}

TEST(StateReuseTest, StateOverTheSizeLimitIsNotKept) {
  // n empty maps: n + 3 bytes on the wire, 3n + 1 bytes of JSON, over the
  // limit from 5462 maps on. A frame of such maps builds a tree
  // some 80 times its size; a connection must not keep one the registry
  // refused (it would hold tens of megabytes for as long as it stays open).
  auto maps = [](std::size_t n) {
    Bytes out{0xdc, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};  // array 16
    out.insert(out.end(), n, 0x80);
    return out;
  };
  const Bytes within = maps(4000);
  const Bytes over = maps(6000);
  Connection conn;
  ASSERT_EQ(conn.beat(within).kind, Request::Kind::kBeat);
  ASSERT_TRUE(view(conn.reg, "p", 7).record.has_value());
  EXPECT_TRUE(conn.cache.take(proto::ByteView(within)).has_value());  // kept for the next renewal

  ASSERT_EQ(conn.beat(over).kind, Request::Kind::kBeat);
  EXPECT_EQ(view(conn.reg, "p", 7).record->member.state.size(), 4000u);  // refused: the record is unchanged
  EXPECT_FALSE(conn.cache.take(proto::ByteView(over)).has_value());
}

TEST(StateReuseTest, UnkeptTreeIsNotReused) {
  // A beat whose tree was never handed back (its connection ended before
  // admission) leaves nothing to reuse: the same bytes decode again.
  StateCache cache;
  const Bytes frame = beat_frame(kMapA1);
  Request first = parse_request(proto::ByteView(frame), cache);
  ASSERT_EQ(first.kind, Request::Kind::kBeat);
  Request second = parse_request(proto::ByteView(frame), cache);
  ASSERT_EQ(second.kind, Request::Kind::kBeat);
  EXPECT_TRUE(proto::identical_value(second.beat.state, Value{{"a", 1u}}));
  EXPECT_TRUE(proto::identical_value(first.beat.state, Value{{"a", 1u}}));
}

}  // namespace
}  // namespace corvane::registry::testing
