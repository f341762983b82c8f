// The RPC server's request intake over one admitted frame: the header step
// (the request id), the borrowing request decoder and the validation, and
// the refusals that keep the connection. What must hold for every input:
//  - the intake ends in a request that passes validation, or a refusal at
//    the first failing step whose text is one of the documented forms, with
//    the id that step could read (none before the header was read);
//  - the same input gives the same outcome twice;
//  - the borrowing decoder agrees with the generic RpcRequest decoder on the
//    same document: the same request, or the same refusal text (naming its
//    own struct), except where the body is an array, which only the generic
//    reader takes;
//  - an accepted request re-encodes (as the client writes it) to a frame
//    that intake accepts as the same request;
//  - decoding takes heap in proportion to the frame, however large the
//    counts it declares;
//  - a reply built from an accepted request, written by the hand-written
//    reply encoder, is byte for byte what the generic record writer makes
//    of it, and the client's decoder reads it back unchanged.
#include <atomic>

#include "fuzz_support.h"
#include "proto/rpc.h"
#include "transport/server/reply.h"
#include "transport/server/request.h"

namespace {

using namespace corvane;
using namespace corvane::proto;
using corvane::transport::server::BorrowedRpcRequest;
using corvane::transport::server::decode_server_request;
using corvane::transport::server::IncomingRequest;
using corvane::transport::server::read_request;
using corvane::transport::server::RequestRefusal;

const fuzz::Vocabulary& vocabulary() {
  static const auto v = fuzz::Vocabulary::of<rpc::RpcRequestHeader, BorrowedRpcRequest, rpc::RpcRequest>();
  return v;
}

constexpr std::string_view kDecodePrefix = "cannot decode MessagePack: ";

bool same(const IncomingRequest& a, const IncomingRequest& b) {
  return a.id == b.id && a.from == b.from && a.to == b.to && a.method == b.method && a.batch == b.batch &&
         a.v == b.v && a.op == b.op && a.body && b.body && *a.body == *b.body;
}

bool same(const Result<IncomingRequest, RequestRefusal>& a, const Result<IncomingRequest, RequestRefusal>& b) {
  if (a.ok() != b.ok()) return false;
  if (a.ok()) return same(*a, *b);
  return a.error().step == b.error().step && a.error().id == b.error().id && a.error().message == b.error().message;
}

// A validation message: one of the five rules' texts.
void check_validation_text(const std::string& m, const IncomingRequest& r) {
  const std::string version = "method RPC protocol " + std::to_string(r.v) + " is unsupported; this build speaks 1";
  FUZZ_CHECK(m == version || m == "request id must be 1-200 bytes of printable ASCII" ||
                 m == "call metadata needs one public ASCII method and no batch length" ||
                 m == "batch metadata needs no method and a length from 0 through 128" ||
                 m == "BlobRef acknowledgement carries only a request id",
             "undocumented validation text: " + m);
}

void check_decode_text(const std::string& display, std::size_t input_size) {
  FUZZ_CHECK(display.compare(0, kDecodePrefix.size(), kDecodePrefix) == 0, "no decode prefix: " + display);
  vocabulary().check(display.substr(kDecodePrefix.size()), input_size);
}

// The generic record reader over the same document (trailing bytes not
// examined, as in the borrowing decoder).
Result<rpc::RpcRequest, std::string> generic(ByteView input) {
  Cursor c(input);
  rpc::RpcRequest r;
  if (auto s = read_record(c, r); !s) return err(std::move(s).error());
  return r;
}

// The same refusal from the generic reader names its own struct; only the
// expectation at the end of the text names it (the rest may quote input).
std::string with_generic_name(std::string text) {
  for (std::string_view own : {"expected struct BorrowedRpcRequest with 8 elements",
                               "expected struct BorrowedRpcRequest"}) {
    if (text.size() >= own.size() && text.compare(text.size() - own.size(), own.size(), own) == 0) {
      std::string theirs(own);
      theirs.replace(theirs.find("BorrowedRpcRequest"), 18, "RpcRequest");
      text.replace(text.size() - own.size(), own.size(), theirs);
      break;
    }
  }
  return text;
}

void check_against_generic(ByteView input, const Result<IncomingRequest, wire::FrameError>& ours) {
  auto theirs = generic(input);
  if (ours.ok()) {
    FUZZ_CHECK(theirs.ok(), "the generic decoder refuses what the borrowing one reads: " + fuzz::hex(input));
    const auto& a = *ours;
    const auto& b = *theirs;
    FUZZ_CHECK(a.v == b.v && a.id == b.id && a.from == b.from && a.to == b.to && a.op == b.op &&
                   a.method == b.method && a.batch == b.batch && *a.body == b.body.bytes,
               "the two decoders read different requests: " + fuzz::hex(input));
    return;
  }
  const std::string text = ours.error().text();
  if (text == "invalid type: sequence, expected a byte array") return;  // only the generic reader takes arrays
  FUZZ_CHECK(!theirs.ok(), "the borrowing decoder refuses (" + text + ") what the generic one reads: " +
                               fuzz::hex(input));
  FUZZ_CHECK(with_generic_name(text) == theirs.error(),
             "refusals differ: " + text + " / " + theirs.error() + " from " + fuzz::hex(input));
}

void check_intake(ByteView input, const Result<IncomingRequest, RequestRefusal>& r) {
  auto header = wire::decode_message<rpc::RpcRequestHeader>(input);
  if (r.ok()) {
    FUZZ_CHECK(header.ok() && header->id == r->id, "accepted request whose header id differs: " + fuzz::hex(input));
    auto valid = transport::server::validate_request(*r);
    FUZZ_CHECK(valid.ok(), "accepted an invalid request: " + fuzz::hex(input));
    return;
  }
  const RequestRefusal& e = r.error();
  switch (e.step) {
    case RequestRefusal::Step::Header:
      FUZZ_CHECK(!header.ok() && e.id.empty() && e.message == header.error().display(),
                 "header refusal: " + e.message);
      check_decode_text(e.message, input.size());
      break;
    case RequestRefusal::Step::Decode:
      FUZZ_CHECK(header.ok() && e.id == header->id, "decode refusal does not carry the header id");
      check_decode_text(e.message, input.size());
      break;
    case RequestRefusal::Step::Validate: {
      auto decoded = decode_server_request(input);
      FUZZ_CHECK(decoded.ok() && e.id == decoded->id, "validation refusal of an undecodable request");
      check_validation_text(e.message, *decoded);
      break;
    }
  }
  auto reply = e.reply();
  FUZZ_CHECK(reply.status == rpc::RpcStatus::malformed_protocol && reply.error && reply.error->type == "ProtocolError",
             "refusal reply");
}

// An accepted request, written back as the client writes requests, is
// accepted again as the same request.
void check_reencoded(const IncomingRequest& r) {
  rpc::RpcRequest out;
  out.v = r.v;
  out.id = r.id;
  out.from = r.from;
  out.to = r.to;
  out.op = r.op;
  out.method = r.method;
  out.batch = r.batch;
  out.body.bytes = *r.body;
  auto body = wire::encode_message(out, wire::kMaxFrameLength);
  FUZZ_CHECK(body.ok(), "an accepted request does not encode");
  auto again = read_request(*body);
  FUZZ_CHECK(again.ok() && same(*again, r), "re-encoded request is not accepted as itself: " + fuzz::hex(*body));
}

// A reply with every optional part chosen by the request's own bytes.
void check_reply(const IncomingRequest& r) {
  const auto& body = *r.body;
  auto pick = [&](std::size_t k) { return k < body.size() ? body[k] : static_cast<std::uint8_t>(k * 37); };
  std::optional<rpc::RpcError> error;
  if (pick(1) & 1) {
    error = rpc::RpcError{(pick(1) & 2) ? r.from : "", r.method.value_or(r.to), (pick(1) & 4) ? r.id : ""};
  }
  auto reply = transport::server::reply_for(
      r.id, static_cast<rpc::RpcStatus>(pick(0) % 8), std::move(error),
      (pick(1) & 8) ? std::optional<std::uint16_t>(r.batch.value_or(pick(2))) : std::nullopt,
      (pick(1) & 16) ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(pick(3) * 257)) : std::nullopt, body);
  reply.blobs = (pick(1) & 32) != 0;
  if (pick(1) & 64) transport::server::reject_blob_response(reply, r.from);

  auto ours = transport::server::encode_reply(reply);
  auto generic_bytes = wire::encode_message(reply, rpc::kMaxFrameBytes);
  FUZZ_CHECK(ours.ok() && generic_bytes.ok(), "a reply does not encode");
  FUZZ_CHECK(*ours == *generic_bytes, "the reply encoder and the record writer differ: " + fuzz::hex(*ours) +
                                          " / " + fuzz::hex(*generic_bytes));
  auto back = wire::decode_message<rpc::RpcReply>(*ours);
  FUZZ_CHECK(back.ok() && fuzz::equal(*back, reply), "the client reads another reply: " + fuzz::hex(*ours));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);

  fuzz::HeapWindow heap;
  auto decoded = decode_server_request(input);
  fuzz::check_heap(heap, size, input);
  if (!decoded.ok()) {
    FUZZ_CHECK(decoded.error().kind() == wire::FrameError::Kind::Decode, "decoder error kind");
    check_decode_text(decoded.error().display(), size);
  }
  check_against_generic(input, decoded);

  auto first = read_request(input);
  auto second = read_request(input);
  FUZZ_CHECK(same(first, second), "the same frame decoded twice gave two outcomes: " + fuzz::hex(input));
  check_intake(input, first);

  if (first.ok()) {
    check_reencoded(*first);
    check_reply(*first);
    if (first->op != rpc::RpcOperation::blob_ack) {
      const std::vector<std::string> methods = {"echo", "run"};
      std::atomic<bool> held{(size & 1) != 0};
      auto refusal = transport::server::refusal_keeping_connection(*first, "svc", methods, &held);
      bool advertised = first->op != rpc::RpcOperation::call ||
                        (first->method && (*first->method == "echo" || *first->method == "run"));
      bool expect_refusal = first->to != "svc" || !advertised || !held.load();
      FUZZ_CHECK(refusal.has_value() == expect_refusal, "keep-connection refusal disagrees");
      if (refusal) FUZZ_CHECK(refusal->id == first->id, "refusal carries another id");
    }
  }
  return 0;
}
