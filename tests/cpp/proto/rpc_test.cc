// RPC messages: request encoding, reply decoding, the enumerations and the
// rules a request obeys.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/rpc.h"
#include "proto/wire.h"
#include "test_support.h"

namespace corvane::proto::rpc {
namespace {

using testing::Doc;
using testing::to_hex;
using wire::decode_message;
using wire::encode_message;

// An unset method and batch are left out entirely, so a default request is six entries with op
// "call" and the body as an empty bin (c4 00); setting both adds two entries between op and body.
TEST(RpcRequestEncoding, EntriesAndForms) {
  RpcRequest r;
  r.id = "a";
  r.from = "f";
  r.to = "t";
  auto six = encode_message(r, kMaxFrameBytes);
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(to_hex(*six), to_hex(Doc()
                                     .map(6)
                                     .s("v").u(1)
                                     .s("id").s("a")
                                     .s("from").s("f")
                                     .s("to").s("t")
                                     .s("op").s("call")
                                     .s("body").raw("c4 00")
                                     .bytes()));
  r.method = "m";
  r.batch = 300;
  r.op = RpcOperation::batch;
  // 300 is above 255, so the batch length needs the uint 16 form: cd followed by 0x012c, which is
  // 300.
  auto eight = encode_message(r, kMaxFrameBytes);
  ASSERT_TRUE(eight.ok());
  EXPECT_EQ(to_hex(*eight), to_hex(Doc()
                                       .map(8)
                                       .s("v").u(1)
                                       .s("id").s("a")
                                       .s("from").s("f")
                                       .s("to").s("t")
                                       .s("op").s("batch")
                                       .s("method").s("m")
                                       .s("batch").raw("cd 01 2c")
                                       .s("body").raw("c4 00")
                                       .bytes()));
}

TEST(RpcRequestEncoding, FrameLimitIsInclusive) {
  RpcRequest r;
  r.id = "x";
  auto base = encode_message(r, kMaxFrameBytes);
  ASSERT_TRUE(base.ok());
  // A bin 32 header is 5 bytes; pick the body so the whole request is exactly the limit.
  std::size_t overhead = base->size() - 2 + 5;
  r.body.bytes.assign(kMaxFrameBytes - overhead, 0);
  auto exact = encode_message(r, kMaxFrameBytes);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kMaxFrameBytes);
  // One byte past the limit makes 33554433 bytes, and the encoder refuses with both the declared
  // size and the limit in its text.
  r.body.bytes.push_back(0);
  auto over = encode_message(r, kMaxFrameBytes);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(), "frame declares 33554433 bytes, over the 33554432-byte limit");
}

// Each field is sized to its widest header: 70000 bytes forces str 32 and bin 32, 300 bytes forces
// str 16, and 65535 is the largest uint 16 batch. This makes encode_capacity's bound face its
// hardest case.
TEST(RpcRequestEncoding, ItsBufferIsAllocatedOnceEvenAtItsWidest) {
  RpcRequest r;
  r.id = std::string(200, 'i');
  r.from = std::string(70000, 'f');  // str 32 headers
  r.to = std::string(300, 't');      // str 16
  r.method = std::string(40, 'm');
  r.batch = 65535;
  r.op = RpcOperation::batch;
  r.body.bytes.assign(70000, 1);  // bin 32
  auto out = encode_message(r, kMaxFrameBytes);
  ASSERT_TRUE(out.ok());
  EXPECT_LE(out->size(), encode_capacity(r));
  // An equal capacity shows the encoder reserved encode_capacity's bound up front and the output
  // fitted within it.
  EXPECT_EQ(out->capacity(), encode_capacity(r));  // never grown
}

// Builds a four-entry reply whose status value is the given document, spliced in as raw hex after
// the "status" key, followed by an empty bin body.
Doc reply_with_status(Doc status) {
  Doc d = Doc().map(4).s("v").u(1).s("id").s("r").s("status");
  Bytes b = d.bytes();
  Bytes st = status.bytes();
  b.insert(b.end(), st.begin(), st.end());
  Doc out;
  out.raw(to_hex(b));
  out.s("body").bin("");
  return out;
}

// A status may be a variant name as str or bin, an index, or a one-entry map from the name to nil.
// Index 7 is the last of eight variants (internal), so index 8 is refused.
TEST(RpcReplyDecode, StatusFormsAndDefaults) {
  struct Case {
    Doc status;
    const char* error;
    RpcStatus expect;
  };
  const std::vector<Case> cases = {
      {Doc().s("success"), nullptr, RpcStatus::success},
      {Doc().u(0), nullptr, RpcStatus::success},
      {Doc().u(7), nullptr, RpcStatus::internal},
      {Doc().bin("fenced"), nullptr, RpcStatus::fenced},
      {Doc().map(1).s("fenced").nil(), nullptr, RpcStatus::fenced},
      {Doc().u(8), "invalid value: integer `8`, expected variant index 0 <= i < 8", RpcStatus::success},
      {Doc().s("nope"),
       "unknown variant `nope`, expected one of `success`, `method_not_found`, `fenced`, `caller_fault`, "
       "`concurrency_refused`, `remote_error`, `malformed_protocol`, `internal`",
       RpcStatus::success},
      {Doc().b(true), "invalid type: boolean `true`, expected enum RpcStatus", RpcStatus::success},
  };
  // A case with an error text must fail with exactly that text. Any other case must decode to the
  // expected status with every optional field absent.
  for (const auto& c : cases) {
    auto r = decode_message<RpcReply>(reply_with_status(c.status));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->status, c.expect);
    EXPECT_FALSE(r->blobs);
    EXPECT_FALSE(r->error || r->batch_index || r->completed);
  }
}

TEST(RpcReplyDecode, RequiredFieldsAndErrors) {
  const std::vector<std::pair<Doc, std::string>> refusals = {
      {Doc().map(3).s("v").u(1).s("id").s("r").s("status").s("success"), "missing field `body`"},
      {Doc().map(1).s("status").s("success"), "missing field `v`"},
      {Doc().map(5).s("v").u(1).s("id").s("r").s("status").u(0).s("body").bin("").s("error").map(1).s("type").s("T"),
       "missing field `message`"},
      {Doc().arr(3).u(1).s("r").u(0), "invalid length 7, expected struct RpcReply with 8 elements"},
      {Doc().arr(1).u(1), "invalid length 1, expected struct RpcReply with 8 elements"},
      {Doc().map(1).s("v").u(65536), "invalid value: integer `65536`, expected u16"},
      {Doc().bin(""), "invalid length 0, expected struct RpcReply with 8 elements"},
  };
  // Each refusal names the first rule it breaks: a missing required field, even one nested in
  // error, or v beyond u16, since 65536 is one above the u16 maximum of 65535.
  for (const auto& [doc, text] : refusals) {
    auto r = decode_message<RpcReply>(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), text);
  }
  // Unknown keys, "zzz" at the top level and "extra" inside error, are skipped. An error without
  // type gets an empty type, and a body given as an array of integers decodes into the bytes 1 and
  // 255.
  auto ok = decode_message<RpcReply>(Doc()
                                         .map(6)
                                         .s("v").u(1)
                                         .s("id").s("r")
                                         .s("status").s("remote_error")
                                         .s("error").map(2).s("message").s("boom").s("extra").arr(1).u(1)
                                         .s("zzz").map(0)
                                         .s("body").arr(2).u(1).u(255));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->error->message, "boom");
  EXPECT_EQ(ok->error->type, "");
  EXPECT_EQ(ok->body.bytes, (Bytes{1, 255}));
  // The header decode keeps only id and does not reject a v that is a string.
  auto header = decode_message<RpcRequestHeader>(Doc().map(2).s("v").s("junk").s("id").s("q"));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->id, "q");
  // In array form, RpcError expects exactly three elements, so a single element is refused with
  // that count.
  auto arr_error = decode_message<RpcError>(Doc().arr(1).s("T"));
  ASSERT_FALSE(arr_error.ok());
  EXPECT_EQ(arr_error.error().text(), "invalid length 1, expected struct RpcError with 3 elements");
}

// error_reply writes five entries: error carries type before message, and the body is an empty
// bin. protocol_error fixes type to ProtocolError and status to malformed_protocol.
TEST(RpcReplyEncoding, ErrorReplyIsFiveEntries) {
  RpcReply r = RpcReply::error_reply("id1", RpcStatus::remote_error, "ValueError", "bad");
  Bytes b;
  Writer w(b);
  write_value(w, r);
  EXPECT_EQ(to_hex(b), to_hex(Doc()
                                  .map(5)
                                  .s("v").u(1)
                                  .s("id").s("id1")
                                  .s("status").s("remote_error")
                                  .s("error").map(2).s("type").s("ValueError").s("message").s("bad")
                                  .s("body").bin("")
                                  .bytes()));
  EXPECT_EQ(RpcReply::protocol_error("x", "m").error->type, "ProtocolError");
  EXPECT_EQ(RpcReply::protocol_error("x", "m").status, RpcStatus::malformed_protocol);
}

// read_value takes the cursor together with the item that next() already read. Index 2 is
// blob_ack, and with only three variants index 3 is refused.
TEST(RpcOperationDecode, Forms) {
  RpcOperation op{};
  Bytes b = Doc().u(2).bytes();
  Cursor c(b);
  auto it = c.next();
  ASSERT_TRUE(read_value(c, *it, op).ok());
  EXPECT_EQ(op, RpcOperation::blob_ack);
  Bytes b3 = Doc().u(3).bytes();
  Cursor c3(b3);
  auto it3 = c3.next();
  auto r = read_value(c3, *it3, op);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

// The texts are spelled out here, not taken from the header: Python shows
// them, so a change to one must fail this test.
TEST(RequestRules, EachRuleWithItsText) {
  const std::string kId = "request id must be 1-200 bytes of printable ASCII";
  const std::string kCall = "call metadata needs one public ASCII method and no batch length";
  const std::string kBatch = "batch metadata needs no method and a length from 0 through 128";
  using Method = std::optional<std::string>;
  using Batch = std::optional<std::uint16_t>;
  // An ok status maps to the empty string, so each case compares a single text, and an empty
  // expected text means the rule holds.
  auto text = [](const Status<std::string>& s) { return s.ok() ? std::string() : s.error(); };

  struct IdCase {
    std::string id;
    std::string error;  // empty: obeys the rule
  };
  // Ids may be 1 to 200 bytes from space (0x20) through tilde (0x7e). Byte 0x1f, DEL, any
  // non-ASCII byte and an embedded NUL (kept by the three-byte std::string constructor) are
  // refused.
  for (const auto& c : std::vector<IdCase>{
           {"", kId},
           {"a", ""},
           {std::string(200, '~'), ""},
           {std::string(201, 'a'), kId},
           {" !09AZaz~", ""},
           {"a\x1f", kId},
           {"a\x7f", kId},
           {"caf\xc3\xa9", kId},
           {std::string("a\0b", 3), kId},
       }) {
    EXPECT_EQ(text(check_request_id(c.id)), c.error) << ::testing::PrintToString(c.id);
  }

  struct MetadataCase {
    const char* what;
    Method method;
    Batch batch;
    std::string call_error;
    std::string batch_error;
  };
  // A call needs a method that starts with an ASCII letter and has no batch; hyphen, leading
  // underscore, leading digit and non-ASCII are refused. A batch needs no method and a length of 0
  // through 128. No case here passes both checks.
  for (const auto& c : std::vector<MetadataCase>{
           {"public method", "Get_value_2", std::nullopt, "", kBatch},
           {"one letter", "e", std::nullopt, "", kBatch},
           {"underscore first", "_private", std::nullopt, kCall, kBatch},
           {"digit first", "2fast", std::nullopt, kCall, kBatch},
           {"hyphen", "get-value", std::nullopt, kCall, kBatch},
           {"non-ASCII letter", "caf\xc3\xa9", std::nullopt, kCall, kBatch},
           {"empty method", "", std::nullopt, kCall, kBatch},
           {"neither", std::nullopt, std::nullopt, kCall, kBatch},
           {"method and length", "echo", 1, kCall, kBatch},
           {"length 0", std::nullopt, 0, kCall, ""},
           {"length 128", std::nullopt, 128, kCall, ""},
           {"length 129", std::nullopt, 129, kCall, kBatch},
           {"length 65535", std::nullopt, 65535, kCall, kBatch},
       }) {
    EXPECT_EQ(text(check_call_metadata(c.method, c.batch)), c.call_error) << c.what;
    EXPECT_EQ(text(check_batch_metadata(c.method, c.batch)), c.batch_error) << c.what;
  }
}

}  // namespace
}  // namespace corvane::proto::rpc
