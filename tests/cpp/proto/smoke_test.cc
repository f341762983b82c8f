/*
 * Encodes a sample member, checks that the encoding is 32 bytes long, and decodes it back to the
 * same id.
 */
#include <gtest/gtest.h>
#include "proto/beat.h"
#include "proto/envelope.h"
#include "proto/rpc.h"
#include "proto/wire.h"
#include "proto/wire_io.h"
using namespace corvane::proto;
TEST(Smoke, MemberExample) {
  Member m; m.id = 7; m.incarnation = 1; m.ready = true;
  auto b = encode_member(m);
  EXPECT_EQ(b.size(), 32u);
  auto back = wire::decode_message<Member>(b);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->id, 7u);
}
