// The RPC server's request decoding, validation and the request checks that
// need no socket: pure functions over the bytes of one admitted frame, so
// that the fuzzer can drive them.
//
// Intake of one frame, in order (the connection loop follows it):
//   1. header: the frame must be exactly one MessagePack document, a map
//      holding an "id" string (proto::rpc::RpcRequestHeader with
//      decode_message; an array-form request fails here, since its first
//      element is the version number);
//   2. decode_server_request: the whole request, its body copied once
//      (read_request decodes it first: for a map keyed by field names, what
//      clients write, the header step is then implied and not run again);
//   3. validate_request: version, id and per-operation metadata.
// read_request() runs the three and says which id and text the
// "ProtocolError" reply carries; every such refusal closes the connection.
// Then the loop handles "blob_ack" itself, checks the lease on the id, and
// applies the refusals that keep the connection (refusal_keeping_connection).
//
// Every function here is synchronous, has no side effects and may be called
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/msgpack.h"
#include "proto/record.h"
#include "proto/rpc.h"
#include "proto/wire.h"
#include "transport/bytes.h"

namespace corvane::transport::server {

// A request body as it lies in the frame: read from a MessagePack bin (or a
// str, taken as its bytes) without copying. Valid only while the frame's
// bytes are.
struct BorrowedBytes {
  proto::ByteView bytes;
};
Status<proto::DecodeError> read_value(proto::Cursor&, const proto::Item&, BorrowedBytes&);

// The request in its wire form, fields in field-index order. The strings are
// the decoder's own copies; only the body refers into the frame, so a
// BorrowedRpcRequest cannot outlive the frame's bytes.
struct BorrowedRpcRequest {
  std::uint16_t v = 0;
  std::string id;
  std::string from;
  std::string to;
  proto::rpc::RpcOperation op = proto::rpc::RpcOperation::call;
  std::optional<std::string> method;
  std::optional<std::uint16_t> batch;
  BorrowedBytes body;
};

// What the connection loop and the request task use of one request.
struct IncomingRequest {
  std::string id;
  std::string from;
  std::string to;
  std::optional<std::string> method;
  SharedBytes body;  // exactly the body's bytes, never null
  std::optional<std::uint16_t> batch;
  std::uint16_t v = 0;
  proto::rpc::RpcOperation op = proto::rpc::RpcOperation::call;
};

// Decodes one request from the start of `frame` (bytes after the document
// are not examined: the header step has refused them already). A refusal
// is FrameError Decode with the decoder's text; the body is copied only
// after the whole document decoded.
Result<IncomingRequest, proto::wire::FrameError> decode_server_request(proto::ByteView frame);

// The protocol's rules on version, request id and per-operation metadata
// (the id, call and batch rules are proto::rpc's, shared with the Python
// binding); the error is the message of the first rule broken:
//   "method RPC protocol {} is unsupported; this build speaks {}"
//   "request id must be 1-200 bytes of printable ASCII"
//   "call metadata needs one public ASCII method and no batch length"
//   "batch metadata needs no method and a length from 0 through 128"
//   "BlobRef acknowledgement carries only a request id"
Status<std::string> validate_request(const IncomingRequest& request);

// A frame that intake refuses with a "ProtocolError" reply and the close:
// the id the reply carries (empty when the header could not be read) and
// its message.
struct RequestRefusal {
  enum class Step : std::uint8_t { Header, Decode, Validate };
  Step step;
  std::string id;
  std::string message;

  proto::rpc::RpcReply reply() const { return proto::rpc::RpcReply::protocol_error(id, message); }
};

// Reads one admitted frame: its header (the id the refusals carry, and no
// bytes after the document), then the whole request, then the rules of
// validate_request; the first that fails is the refusal.
Result<IncomingRequest, RequestRefusal> read_request(proto::ByteView frame);

// ---- replies the connection loop makes itself ---------------------------------

// Texts of the refusals that close the connection.
inline constexpr std::string_view kLeaseStillHeldText = "request id still owns an unacknowledged BlobRef response";
inline constexpr std::string_view kDuplicateIdText = "request id is already in flight";
// Texts of the refusals that keep it.
inline constexpr std::string_view kMethodNotAdvertisedText = "method is not advertised";
inline constexpr std::string_view kHeldByLaterTenureText = "the member is held by a later tenure";
inline constexpr std::string_view kConcurrencyLimitText = "at the concurrency limit";
inline constexpr std::string_view kConnectionRequestLimitText = "at the connection's request limit";
inline constexpr std::string_view kHandlerCapacityText = "at the handler pool's capacity";

// "Busy" (status 4, empty id): "cannot admit a declared {}-byte RPC frame
// within the bounded connection and byte budgets".
proto::rpc::RpcReply frame_refused_reply(std::uint64_t declared_length);
// "Busy" (status 4, empty id) written to a connection refused at the
// connection cap before it is closed: nothing it sent was read.
inline constexpr std::string_view kConnectionLimitText = "at the connection limit: nothing on this connection was read";
proto::rpc::RpcReply connection_refused_reply();
// "ProtocolError" (status 6) with an empty id and the frame error's text.
proto::rpc::RpcReply frame_error_reply(const proto::wire::FrameError& error);
// "Busy" (status 4) for request `id` with `text`: a refusal of that request
// alone.
proto::rpc::RpcReply busy_reply(std::string id, std::string_view text);

// The checks that refuse one "call" or "batch" request and keep the
// connection, in order: target ("Fenced", status 2, "{identity} is served
// here, not {to}"), advertised method for "call" ("AttributeError", status
// 1), tenure when `held` is given and false ("Fenced", status 2). None: the
// request passes them.
// REQUIRES: request.op is call or batch.
std::optional<proto::rpc::RpcReply> refusal_keeping_connection(const IncomingRequest& request,
                                                               std::string_view identity,
                                                               const std::vector<std::string>& methods,
                                                               const std::atomic<bool>* held);

}  // namespace corvane::transport::server

namespace corvane::proto {

template <>
struct RecordFields<transport::server::BorrowedRpcRequest> {
  using R = transport::server::BorrowedRpcRequest;
  static constexpr std::string_view name = "BorrowedRpcRequest";
  static constexpr auto fields = std::tuple{
      field("v", &R::v),
      field("id", &R::id),
      field("from", &R::from),
      field("to", &R::to),
      field("op", &R::op),
      field("method", &R::method, kDefault),
      field("batch", &R::batch, kDefault),
      field("body", &R::body),
  };
};

}  // namespace corvane::proto
