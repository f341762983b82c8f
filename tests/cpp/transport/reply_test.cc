/*
 * Pins down the reply encoder byte for byte. Minimal, fully populated and refusal replies are
 * compared as hex against fixed documents, and each status is looked for by name. An oversized
 * body must be refused, reject_blob_response must rewrite a populated reply, and
 * encoded_reply_size must match real encodings.
 */
#include "transport/server/reply.h"

#include <gtest/gtest.h>

#include <cstring>

#include "proto/test_support.h"

namespace corvane::transport::server {
namespace {

using proto::Bytes;
using proto::rpc::RpcError;
using proto::rpc::RpcReply;
using proto::rpc::RpcStatus;
using proto::testing::hex;
using proto::testing::to_hex;

// If encoding is refused, this records a failure and returns an empty string, so the caller's
// comparison fails instead of dereferencing an error result.
std::string encoded(const RpcReply& r) {
  auto b = encode_reply(r);
  EXPECT_TRUE(b.ok());
  return b.ok() ? to_hex(*b) : "";
}

// Each expected document fixes both the key order and which entries appear. The minimal reply sets
// only an id, while the full one sets every optional field.
TEST(ReplyEncoder, KeysInOrderOptionalEntriesOnlyWhenPresent) {
  RpcReply minimal;
  minimal.id = "a";
  EXPECT_EQ(encoded(minimal), to_hex(hex("84 a1 76 01 a2 69 64 a1 61 a6 73 74 61 74 75 73 a7 73 75 63 63 65 73 73 "
                                         "a4 62 6f 64 79 c4 00")));

  RpcReply full;
  full.id = "r-7";
  full.status = RpcStatus::remote_error;
  full.batch_index = 3;
  full.completed = 300;
  full.error = RpcError{"ValueError", "bad", "tb"};
  full.blobs = true;
  full.body.bytes = {0x01, 0xff};
  EXPECT_EQ(encoded(full),
            to_hex(hex("88 a1 76 01 a2 69 64 a3 72 2d 37 a6 73 74 61 74 75 73 ac 72 65 6d 6f 74 65 5f 65 72 72 6f 72 "
                       "ab 62 61 74 63 68 5f 69 6e 64 65 78 03 a9 63 6f 6d 70 6c 65 74 65 64 cd 01 2c "
                       "a5 65 72 72 6f 72 83 a4 74 79 70 65 aa 56 61 6c 75 65 45 72 72 6f 72 a7 6d 65 73 73 61 67 65 "
                       "a3 62 61 64 a9 74 72 61 63 65 62 61 63 6b a2 74 62 a5 62 6c 6f 62 73 c3 a4 62 6f 64 79 c4 02 "
                       "01 ff")));

  // An error record with an empty type and traceback holds only "message";
  // a refusal without an id writes an empty id.
  RpcReply bare = RpcReply::error_reply("", RpcStatus::malformed_protocol, "", "");
  EXPECT_EQ(encoded(bare), to_hex(hex("85 a1 76 01 a2 69 64 a0 a6 73 74 61 74 75 73 b2 6d 61 6c 66 6f 72 6d 65 64 "
                                      "5f 70 72 6f 74 6f 63 6f 6c a5 65 72 72 6f 72 81 a7 6d 65 73 73 61 67 65 a0 "
                                      "a4 62 6f 64 79 c4 00")));
}

TEST(ReplyEncoder, EveryStatusIsWrittenAsItsName) {
  const char* names[] = {"success",      "method_not_found", "fenced",             "caller_fault",
                         "concurrency_refused", "remote_error", "malformed_protocol", "internal"};
  // Casts 0 through 7 to RpcStatus, so names[] must follow the enumeration's order. The needle is
  // the key, then one byte of 0xa0 plus the name's length (0xa7 for the 7-letter "success"), then
  // the name.
  for (int s = 0; s < 8; ++s) {
    RpcReply r;
    r.status = static_cast<RpcStatus>(s);
    auto b = encode_reply(r);
    ASSERT_TRUE(b.ok());
    std::string doc(b->begin(), b->end());
    EXPECT_NE(doc.find(std::string("status") + char(0xa0 + std::strlen(names[s])) + names[s]), std::string::npos)
        << names[s];
  }
}

TEST(ReplyEncoder, BodyOverTheFrameLimitIsNotEncoded) {
  RpcReply r;
  // A body of exactly kMaxReplyBytes is refused once the rest of the reply is added around it, and
  // the error reports the limit itself.
  r.body.bytes.assign(kMaxReplyBytes, 0);
  auto b = encode_reply(r);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), proto::wire::FrameError::Kind::TooLarge);
  EXPECT_EQ(b.error().limit(), kMaxReplyBytes);
}

TEST(ReplyEncoder, RejectedBlobResponseKeepsOnlyIdAndVersion) {
  RpcReply r;
  r.id = "q";
  r.status = RpcStatus::success;
  r.batch_index = 1;
  r.completed = 2;
  r.blobs = true;
  r.error = RpcError{"X", "y", "z"};
  r.body.bytes = {1, 2, 3};
  reject_blob_response(r, "m");
  EXPECT_EQ(encoded(r), to_hex(hex("85 a1 76 01 a2 69 64 a1 71 a6 73 74 61 74 75 73 a8 69 6e 74 65 72 6e 61 6c "
                                   "a5 65 72 72 6f 72 82 a4 74 79 70 65 a9 42 6c 6f 62 45 72 72 6f 72 "
                                   "a7 6d 65 73 73 61 67 65 a1 6d a4 62 6f 64 79 c4 00")));
}

// The size is known without encoding the body, exactly, across the three
// bin header widths and with the optional entries present.
TEST(ReplyEncoder, EncodedSizeWithoutEncodingTheBody) {
  // Sizes 255/256 and 65535/65536 sit on either side of the bin header's width changes. Odd sizes
  // add an error record, sizes above 60000 a batch index, and 256 sets blobs, so 65535 carries
  // both an error and batch_index 3.
  for (std::size_t n : {0ul, 255ul, 256ul, 65535ul, 65536ul, 100000ul}) {
    RpcReply r;
    r.id = "id-" + std::to_string(n);
    r.status = n % 2 ? RpcStatus::remote_error : RpcStatus::success;
    if (n % 2) r.error = RpcError{"T", "message", "tb"};
    if (n > 60000) r.batch_index = 3;
    r.blobs = n == 256;
    r.body.bytes.assign(n, 7);
    EXPECT_EQ(encoded_reply_size(r), encode_reply(r).value().size()) << n;
  }
}

}  // namespace
}  // namespace corvane::transport::server
