/*
 * Tests the server's request intake from bytes to verdict. decode_server_request turns a
 * MessagePack document into an IncomingRequest, taking map keys by name or field index in any
 * order, or the eight-element array form. validate_request applies the version, id, call, batch
 * and acknowledgement rules in order. read_request chains a header read, the full decode and
 * validation, reporting which step refused and the id it could read. Frames are built from Entry
 * lists so single fields can be removed, added or replaced.
 */
#include "transport/server/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "proto/test_support.h"

namespace corvane::transport::server {
namespace {

using proto::Bytes;
using proto::testing::Doc;
using proto::rpc::RpcOperation;
using proto::rpc::RpcStatus;

// One map entry: the key (written by the first function) and its value.
using Entry = std::pair<std::function<void(Doc&)>, std::function<void(Doc&)>>;

// Pairs a string key with a value writer; entries keyed by an integer index are built as raw Entry
// values instead.
Entry named(std::string key, std::function<void(Doc&)> value) {
  return {[key](Doc& d) { d.s(key); }, std::move(value)};
}
std::function<void(Doc&)> str(std::string v) {
  return [v](Doc& d) { d.s(v); };
}
std::function<void(Doc&)> uint(std::uint64_t v) {
  return [v](Doc& d) { d.u(v); };
}
std::function<void(Doc&)> bin(std::string v) {
  return [v](Doc& d) { d.bin(v); };
}
std::function<void(Doc&)> nil() {
  return [](Doc& d) { d.nil(); };
}

// Writes a map header counting the entries, then each key and value in list order. List order is
// therefore wire order, and duplicate keys reach the decoder unchanged.
Bytes map_of(const std::vector<Entry>& entries) {
  Doc d;
  d.map(entries.size());
  for (const auto& [k, v] : entries) {
    k(d);
    v(d);
  }
  return d.bytes();
}

// A valid "call" of method "echo", its entries in field order.
std::vector<Entry> call_entries() {
  // Positions matter to the helpers below: 0 v, 1 id, 2 from, 3 to, 4 op, 5 method, 6 body. There
  // is no batch entry, as a call has none.
  return {named("v", uint(1)),    named("id", str("r1")),     named("from", str("pool/1#2")),
          named("to", str("svc")), named("op", str("call")), named("method", str("echo")),
          named("body", bin("xyz"))};
}

// Takes the list by value, so each helper returns a changed copy and calls can nest, as in
// without(without(e, 6), 0).
std::vector<Entry> without(std::vector<Entry> e, std::size_t index) {
  e.erase(e.begin() + static_cast<std::ptrdiff_t>(index));
  return e;
}
std::vector<Entry> with(std::vector<Entry> e, Entry extra) {
  e.push_back(std::move(extra));
  return e;
}
// Keeps the key writer and swaps only the value, so the field stays at its position and under its
// name.
std::vector<Entry> replaced(std::vector<Entry> e, std::size_t index, std::function<void(Doc&)> value) {
  e[index].second = std::move(value);
  return e;
}

// Returns "decoded" when the frame unexpectedly succeeds, so the comparison with an error text
// fails; every refusal must also be of kind Decode.
std::string decode_error(const Bytes& frame) {
  auto r = decode_server_request(frame);
  if (r.ok()) return "decoded";
  EXPECT_EQ(r.error().kind(), proto::wire::FrameError::Kind::Decode);
  return r.error().display();
}

TEST(DecodeServerRequest, AcceptsKeysInAnyOrderByNameOrIndexAndSkipsUnknownOnes) {
  auto in_order = decode_server_request(map_of(call_entries()));
  ASSERT_TRUE(in_order.ok()) << in_order.error().display();
  EXPECT_EQ(in_order->id, "r1");
  EXPECT_EQ(in_order->from, "pool/1#2");
  EXPECT_EQ(in_order->to, "svc");
  EXPECT_EQ(in_order->method, "echo");
  EXPECT_FALSE(in_order->batch);
  EXPECT_EQ(in_order->v, 1);
  EXPECT_EQ(in_order->op, RpcOperation::call);
  EXPECT_EQ(*in_order->body, (Bytes{'x', 'y', 'z'}));

  auto e = call_entries();
  // Mixes the seven known fields out of order with two keys the decoder must skip: a string key
  // whose value is a nested map and array, and the integer key 9.
  std::vector<Entry> shuffled = {e[6], e[3], named("other", [](Doc& d) { d.map(1).s("deep").arr(2).u(1).nil(); }),
                                 e[0], e[5], e[2], Entry{[](Doc& d) { d.u(9); }, str("nine")}, e[4], e[1]};
  std::vector<Entry> by_index;
  for (std::size_t k = 0; k < e.size(); ++k) {
    // Field indexes follow the request's own order, where batch sits at 6, so body, at position 6
    // in the call list, is keyed as 7.
    std::uint64_t index = k < 6 ? k : 7;  // no batch (6) in a call
    by_index.push_back(Entry{[index](Doc& d) { d.u(index); }, e[k].second});
  }
  for (const auto& variant : {shuffled, by_index}) {
    auto r = decode_server_request(map_of(variant));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->id, "r1");
    EXPECT_EQ(r->method, "echo");
    EXPECT_EQ(*r->body, *in_order->body);
  }
}

TEST(DecodeServerRequest, OptionalFieldsNilOrAbsentAndBodyFromStr) {
  // op given as integer 1 selects batch. method and batch are nil rather than absent, and body
  // arrives as a str, which is still accepted as bytes.
  auto batch = decode_server_request(map_of({named("v", uint(1)), named("id", str("b")), named("from", str("")),
                                             named("to", str("")), named("op", uint(1)), named("method", nil()),
                                             named("batch", nil()), named("body", str("text body"))}));
  ASSERT_TRUE(batch.ok()) << batch.error().display();
  EXPECT_EQ(batch->op, RpcOperation::batch);
  EXPECT_FALSE(batch->method);
  EXPECT_FALSE(batch->batch);
  EXPECT_EQ(std::string(batch->body->begin(), batch->body->end()), "text body");

  // Removing entry 5 (method) leaves op at 4, whose value becomes a one-entry map naming the
  // blob_ack variant with a nil payload.
  auto ack = decode_server_request(map_of(replaced(without(call_entries(), 5), 4, [](Doc& d) {
    d.map(1).s("blob_ack").nil();
  })));
  ASSERT_TRUE(ack.ok()) << ack.error().display();
  EXPECT_EQ(ack->op, RpcOperation::blob_ack);
  EXPECT_FALSE(ack->method);

  // 65535 is the largest u16 and is accepted; 65536 is refused among the cases below.
  auto with_batch = decode_server_request(map_of(with(call_entries(), named("batch", uint(65535)))));
  ASSERT_TRUE(with_batch.ok());
  EXPECT_EQ(with_batch->batch, 65535);
}

TEST(DecodeServerRequest, RefusalTexts) {
  const std::string p = "cannot decode MessagePack: ";
  Doc seven;
  // The array form needs exactly eight elements; seven is too short and nine too long, and each
  // draws its own text.
  seven.arr(7).u(1).s("i").s("f").s("t").s("call").s("m").nil();
  Doc nine;
  nine.arr(9).u(1).s("i").s("f").s("t").s("call").s("m").nil().bin("").nil();
  Doc negative_key;
  negative_key.map(1).i(-1).u(0);
  Doc float_key;
  float_key.map(1).f(1.5).u(0);
  Doc text;
  text.s("x");
  // Dropping the final byte cuts off the last byte of the body, so decoding runs out of input.
  Bytes truncated = map_of(call_entries());
  truncated.pop_back();

  struct Case {
    const char* what;
    Bytes frame;
    std::string text;
  };
  // A second id is a duplicate whether it is keyed by name or by index 1. When several fields are
  // missing, the one reported is the earliest in field order, so v is named before body.
  const std::vector<Case> cases = {
      {"id twice", map_of(with(call_entries(), named("id", str("again")))), p + "duplicate field `id`"},
      {"id by name and index", map_of(with(call_entries(), Entry{[](Doc& d) { d.u(1); }, str("x")})),
       p + "duplicate field `id`"},
      {"no body", map_of(without(call_entries(), 6)), p + "missing field `body`"},
      {"no v: first missing in field order", map_of(without(without(call_entries(), 6), 0)), p + "missing field `v`"},
      {"v over u16", map_of(replaced(call_entries(), 0, uint(70000))),
       p + "invalid value: integer `70000`, expected u16"},
      {"batch over u16", map_of(with(call_entries(), named("batch", uint(65536)))),
       p + "invalid value: integer `65536`, expected u16"},
      {"id not a string", map_of(replaced(call_entries(), 1, uint(5))),
       p + "invalid type: integer `5`, expected a string"},
      {"unknown op", map_of(replaced(call_entries(), 4, str("cast"))),
       p + "unknown variant `cast`, expected one of `call`, `batch`, `blob_ack`"},
      {"op index 3", map_of(replaced(call_entries(), 4, uint(3))),
       p + "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"body as array", map_of(replaced(call_entries(), 6, [](Doc& d) { d.arr(1).u(1); })),
       p + "invalid type: sequence, expected a byte array"},
      {"negative key", negative_key.bytes(), p + "invalid type: integer `-1`, expected field identifier"},
      {"float key", float_key.bytes(), p + "invalid type: floating point `1.5`, expected field identifier"},
      {"array of 7", seven.bytes(), p + "invalid length 7, expected struct BorrowedRpcRequest with 8 elements"},
      {"array of 9", nine.bytes(), p + "array had incorrect length, expected 8"},
      {"a string", text.bytes(), p + "invalid type: string \"x\", expected struct BorrowedRpcRequest"},
      {"truncated", truncated,
       p + "unexpected end of MessagePack input"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.frame), c.text) << c.what;

  // A bin document reads as an array of its bytes and never decodes.
  Doc bin_doc;
  bin_doc.bin(std::string("\x01\x02", 2));
  // The first byte, 1, is taken as v, and the second, 2, sits where the id string belongs, hence
  // the integer 2 in the text.
  EXPECT_EQ(decode_error(bin_doc.bytes()), p + "invalid type: integer `2`, expected a string");
}

TEST(DecodeServerRequest, ArrayFormDecodesHere) {
  Doc eight;
  // Position 4 holds op as integer 0, a call. This form decodes here, while read_request refuses
  // it at the header step.
  eight.arr(8).u(1).s("i").s("f").s("t").u(0).s("m").nil().bin("b");
  auto r = decode_server_request(eight.bytes());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->method, "m");
}

// Builds a call-shaped request whose op, method and batch the caller picks. A batch needs no
// method and a length; an acknowledgement also has from, to and body cleared.
IncomingRequest request(RpcOperation op, std::optional<std::string> method, std::optional<std::uint16_t> batch) {
  IncomingRequest r;
  r.v = 1;
  r.id = "id-1";
  r.from = "caller";
  r.to = "svc";
  r.op = op;
  r.method = std::move(method);
  r.batch = batch;
  r.body = std::make_shared<const Bytes>(Bytes{1});
  return r;
}

TEST(ValidateRequest, RulesInOrderWithTheirTexts) {
  const std::string kId = "request id must be 1-200 bytes of printable ASCII";
  const std::string kCall = "call metadata needs one public ASCII method and no batch length";
  const std::string kBatch = "batch metadata needs no method and a length from 0 through 128";
  const std::string kAck = "BlobRef acknowledgement carries only a request id";
  auto call = [](std::optional<std::string> m) { return request(RpcOperation::call, std::move(m), std::nullopt); };
  auto ack = [] {
    auto r = request(RpcOperation::blob_ack, std::nullopt, std::nullopt);
    r.from.clear();
    r.to.clear();
    r.body = std::make_shared<const Bytes>();
    return r;
  };
  auto with_id = [&](std::string id) {
    auto r = call("echo");
    r.id = std::move(id);
    return r;
  };
  auto with_v = [&](std::uint16_t v) {
    auto r = call(std::nullopt);  // also breaks the call rule: the version is checked first
    r.v = v;
    return r;
  };

  struct Case {
    const char* what;
    IncomingRequest r;
    std::string error;  // empty: valid
  };
  // Ids must be 1 to 200 bytes, each from space through tilde: 200 spaces pass, while 201 bytes,
  // DEL, newline and any byte over 127 fail. Methods must start with an ASCII letter and go on
  // with letters, digits or underscores.
  std::vector<Case> cases = {
      {"version 2", with_v(2), "method RPC protocol 2 is unsupported; this build speaks 1"},
      {"version 0", with_v(0), "method RPC protocol 0 is unsupported; this build speaks 1"},
      {"empty id", with_id(""), kId},
      {"201-byte id", with_id(std::string(201, 'a')), kId},
      {"id with DEL", with_id("a\x7f"), kId},
      {"id with newline", with_id("a\n"), kId},
      {"id with a byte above 127", with_id("caf\xc3\xa9"), kId},
      {"200 spaces", with_id(std::string(200, ' ')), ""},
      {"id of every printable byte", with_id(" ~!azAZ09"), ""},
      {"one-letter method", call("e"), ""},
      {"letters digits underscores", call("Get_value_2"), ""},
      {"method with underscore first", call("_private"), kCall},
      {"method with digit first", call("2fast"), kCall},
      {"method with hyphen", call("get-value"), kCall},
      {"empty method", call(""), kCall},
      {"no method", call(std::nullopt), kCall},
      {"method with a non-ASCII letter", call("caf\xc3\xa9"), kCall},
      {"call with a batch length", request(RpcOperation::call, "echo", 0), kCall},
      {"batch of 0", request(RpcOperation::batch, std::nullopt, 0), ""},
      {"batch of 128", request(RpcOperation::batch, std::nullopt, 128), ""},
      {"batch of 129", request(RpcOperation::batch, std::nullopt, 129), kBatch},
      {"batch without length", request(RpcOperation::batch, std::nullopt, std::nullopt), kBatch},
      {"batch with a method", request(RpcOperation::batch, "echo", 1), kBatch},
      {"bare ack", ack(), ""},
  };
  // Each change adds exactly one thing to a bare acknowledgement: a from, a to, a one-byte body, a
  // method or a zero batch length. Each alone must draw kAck.
  for (auto change : std::vector<std::function<void(IncomingRequest&)>>{
           [](IncomingRequest& r) { r.from = "x"; }, [](IncomingRequest& r) { r.to = "x"; },
           [](IncomingRequest& r) { r.body = std::make_shared<const Bytes>(Bytes{0}); },
           [](IncomingRequest& r) { r.method = "m"; }, [](IncomingRequest& r) { r.batch = 0; }}) {
    auto r = ack();
    change(r);
    cases.push_back({"ack carrying more than its id", std::move(r), kAck});
  }
  for (const auto& c : cases) {
    auto v = validate_request(c.r);
    // An ok result maps to the empty string, so valid cases compare equal to their empty expected
    // error.
    EXPECT_EQ(v.ok() ? "" : v.error(), c.error) << c.what;
  }
}

TEST(ReadRequest, EachStepNamesTheIdItCouldRead) {
  const std::string p = "cannot decode MessagePack: ";
  auto ok = read_request(map_of(call_entries()));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->id, "r1");

  Doc array_form;
  array_form.arr(8).u(1).s("i").s("f").s("t").s("call").s("m").nil().bin("b");
  Bytes trailing = map_of(call_entries());
  // One extra byte after a complete map makes the header step refuse trailing bytes before any id
  // is known.
  trailing.push_back(0xc0);
  // Keyed by position, a field is another one to the header (whose only
  // field is "id") than to the whole request, which reads these two.
  auto at = [](std::uint64_t position) { return [position](Doc& d) { d.u(position); }; };
  std::vector<Entry> version_by_position = call_entries();
  // Keyed by position 0, the version's value, the integer 1, is read by the header as its id,
  // giving the type error.
  version_by_position[0].first = at(0);
  std::vector<Entry> id_by_position = call_entries();
  // Position 1 means id to the full request but another field to the header, so the header finds
  // no id at all.
  id_by_position[1].first = at(1);
  struct Case {
    const char* what;
    Bytes frame;
    RequestRefusal::Step step;
    std::string id;
    std::string message;
  };
  // Until the header step succeeds, the refusal's id is empty. Once the id is read, a Decode or
  // Validate refusal carries it.
  const std::vector<Case> cases = {
      {"array form fails at the header", array_form.bytes(), RequestRefusal::Step::Header, "",
       p + "invalid type: integer `1`, expected a string"},
      {"trailing bytes", trailing, RequestRefusal::Step::Header, "", p + "1 trailing byte(s) after the envelope"},
      {"no id", map_of(without(call_entries(), 1)), RequestRefusal::Step::Header, "", p + "missing field `id`"},
      {"version keyed by position", map_of(version_by_position), RequestRefusal::Step::Header, "",
       p + "invalid type: integer `1`, expected a string"},
      {"id keyed by position", map_of(id_by_position), RequestRefusal::Step::Header, "", p + "missing field `id`"},
      {"undecodable with a readable id", map_of(without(call_entries(), 6)), RequestRefusal::Step::Decode, "r1",
       p + "missing field `body`"},
      {"invalid", map_of(replaced(call_entries(), 0, uint(2))), RequestRefusal::Step::Validate, "r1",
       "method RPC protocol 2 is unsupported; this build speaks 1"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.frame);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().step, c.step) << c.what;
    EXPECT_EQ(r.error().id, c.id) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    // Whatever the step, the reply built from the refusal has status malformed_protocol, error
    // type ProtocolError and the refusal's id.
    auto reply = r.error().reply();
    EXPECT_EQ(reply.status, RpcStatus::malformed_protocol);
    EXPECT_EQ(reply.error->type, "ProtocolError");
    EXPECT_EQ(reply.id, c.id);
  }
}

// Checks run target, then method, then tenure; an empty optional means the request may run.
TEST(RefusalKeepingConnection, TargetThenMethodThenTenure) {
  const std::vector<std::string> methods = {"echo", "sleep"};
  std::atomic<bool> held{true};
  auto call = request(RpcOperation::call, "echo", std::nullopt);
  EXPECT_FALSE(refusal_keeping_connection(call, "svc", methods, &held));
  // A null tenure flag draws no refusal either.
  EXPECT_FALSE(refusal_keeping_connection(call, "svc", methods, nullptr));

  auto wrong_target = refusal_keeping_connection(call, "svc2", methods, &held);
  ASSERT_TRUE(wrong_target);
  EXPECT_EQ(wrong_target->status, RpcStatus::fenced);
  EXPECT_EQ(wrong_target->error->type, "Fenced");
  // The text names the served target first, then the one the request asked for.
  EXPECT_EQ(wrong_target->error->message, "svc2 is served here, not svc");
  EXPECT_EQ(wrong_target->id, "id-1");

  auto unknown = request(RpcOperation::call, "ech", std::nullopt);
  // The method check applies without a tenure flag too.
  auto not_advertised = refusal_keeping_connection(unknown, "svc", methods, nullptr);
  ASSERT_TRUE(not_advertised);
  EXPECT_EQ(not_advertised->status, RpcStatus::method_not_found);
  EXPECT_EQ(not_advertised->error->type, "AttributeError");
  EXPECT_EQ(not_advertised->error->message, "method is not advertised");

  held = false;
  auto fenced = refusal_keeping_connection(call, "svc", methods, &held);
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->status, RpcStatus::fenced);
  EXPECT_EQ(fenced->error->message, "the member is held by a later tenure");
  // The method check comes before the tenure check; a batch has no method.
  EXPECT_EQ(refusal_keeping_connection(unknown, "svc", methods, &held)->status, RpcStatus::method_not_found);
  // A batch has no method to check, so with the tenure lost it reaches the tenure refusal.
  auto batch = request(RpcOperation::batch, std::nullopt, 3);
  EXPECT_EQ(refusal_keeping_connection(batch, "svc", methods, &held)->error->message,
            "the member is held by a later tenure");
  held = true;
  EXPECT_FALSE(refusal_keeping_connection(batch, "svc", methods, &held));
}

TEST(LoopReplies, FrameAndConcurrencyRefusals) {
  // Nothing of this request was read, so the id is empty, and the declared length appears in the
  // text.
  auto busy = frame_refused_reply(33554432);
  EXPECT_EQ(busy.id, "");
  EXPECT_EQ(busy.status, RpcStatus::concurrency_refused);
  EXPECT_EQ(busy.error->type, "Busy");
  EXPECT_EQ(busy.error->message,
            "cannot admit a declared 33554432-byte RPC frame within the bounded connection and byte budgets");
  // A frame error becomes a malformed_protocol reply carrying the error's own text.
  auto frame = frame_error_reply(proto::wire::FrameError::zero_length());
  EXPECT_EQ(frame.status, RpcStatus::malformed_protocol);
  EXPECT_EQ(frame.error->message, "a zero-length frame is not a MessagePack envelope");
  // busy_reply keeps the caller's id, unlike the frame-level refusals.
  auto limit = busy_reply("r9", kConcurrencyLimitText);
  EXPECT_EQ(limit.id, "r9");
  EXPECT_EQ(limit.status, RpcStatus::concurrency_refused);
  EXPECT_EQ(limit.error->message, "at the concurrency limit");
}

}  // namespace
}  // namespace corvane::transport::server
