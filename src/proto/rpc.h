// The RPC protocol's messages: RpcRequest, RpcReply with RpcError, their
// status and operation enumerations, and the request-id header view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/record.h"

namespace corvane::proto::rpc {

inline constexpr std::uint16_t kProtocol = 1;
inline constexpr std::uint64_t kMaxFrameBytes = 33554432;

enum class RpcStatus : std::uint8_t {
  success = 0,
  method_not_found = 1,
  fenced = 2,
  caller_fault = 3,
  concurrency_refused = 4,
  remote_error = 5,
  malformed_protocol = 6,
  internal = 7,
};

enum class RpcOperation : std::uint8_t { call = 0, batch = 1, blob_ack = 2 };

std::string_view name_of(RpcStatus s);
std::string_view name_of(RpcOperation op);

// Read from the name (str, or bin with the same bytes), the number, or a
// one-entry map {name-or-number: nil}.
Status<DecodeError> read_value(Cursor& c, const Item& it, RpcStatus& out);
Status<DecodeError> read_value(Cursor& c, const Item& it, RpcOperation& out);
inline void write_value(Writer& w, RpcStatus s) { w.str(name_of(s)); }
inline void write_value(Writer& w, RpcOperation op) { w.str(name_of(op)); }

struct RpcRequest {
  std::uint16_t v = kProtocol;
  std::string id;
  std::string from;
  std::string to;
  RpcOperation op = RpcOperation::call;
  std::optional<std::string> method;
  std::optional<std::uint16_t> batch;
  Blob body;
};

// An upper bound of a request's encoded size, so its buffer is allocated
// once: the keys, headers and integers of the map at their widest take
// under 128 bytes.
inline std::size_t encode_capacity(const RpcRequest& r) {
  return 128 + r.id.size() + r.from.size() + r.to.size() + (r.method ? r.method->size() : 0) + r.body.bytes.size();
}

// ---- the rules a call or batch request obeys ----------------------------------------
// Written once for both ends: the Python binding checks a request before it
// goes on the wire, the server checks each one it decodes, and either way the
// text of the broken rule reaches Python unchanged.

// The longest request id, in bytes.
inline constexpr std::size_t kMaxRequestIdBytes = 200;
// The longest batch a request may declare.
inline constexpr std::uint16_t kMaxBatchLength = 128;

inline constexpr std::string_view kRequestIdRuleText = "request id must be 1-200 bytes of printable ASCII";
inline constexpr std::string_view kCallRuleText = "call metadata needs one public ASCII method and no batch length";
inline constexpr std::string_view kBatchRuleText = "batch metadata needs no method and a length from 0 through 128";
static_assert(kMaxRequestIdBytes == 200 && kMaxBatchLength == 128, "the rule texts name these limits");

// 1 to kMaxRequestIdBytes bytes, each printable ASCII (0x20 through 0x7e);
// else kRequestIdRuleText.
Status<std::string> check_request_id(std::string_view id);

// A call's metadata: a public method (an ASCII letter, then ASCII letters,
// digits and underscores) and no batch length; else kCallRuleText.
Status<std::string> check_call_metadata(const std::optional<std::string>& method,
                                        std::optional<std::uint16_t> batch);
// A batch's metadata: no method and a length of at most kMaxBatchLength;
// else kBatchRuleText.
Status<std::string> check_batch_metadata(const std::optional<std::string>& method,
                                         std::optional<std::uint16_t> batch);

struct RpcRequestHeader {
  std::string id;
};

struct RpcError {
  std::string type;
  std::string message;
  std::string traceback;
};

struct RpcReply {
  std::uint16_t v = kProtocol;
  std::string id;
  RpcStatus status = RpcStatus::success;
  std::optional<std::uint16_t> batch_index;
  std::optional<std::uint16_t> completed;
  std::optional<RpcError> error;
  bool blobs = false;
  Blob body;

  // A reply the server makes itself: v 1, no batch fields, the error with
  // an empty traceback, no blobs, an empty body.
  static RpcReply error_reply(std::string id, RpcStatus status, std::string_view type,
                              std::string_view message);
  // A malformed-protocol reply of type "ProtocolError".
  static RpcReply protocol_error(std::string id, std::string message);
  // A reply to a request whose id could not be read.
  static RpcReply error_without_id(std::string_view type, std::string message, RpcStatus status);
};

}  // namespace corvane::proto::rpc

namespace corvane::proto {

template <>
struct RecordFields<rpc::RpcRequest> {
  static constexpr std::string_view name = "RpcRequest";
  static constexpr auto fields = std::tuple{
      field("v", &rpc::RpcRequest::v),
      field("id", &rpc::RpcRequest::id),
      field("from", &rpc::RpcRequest::from),
      field("to", &rpc::RpcRequest::to),
      field("op", &rpc::RpcRequest::op),
      field("method", &rpc::RpcRequest::method, kDefault, kOmitDefault),
      field("batch", &rpc::RpcRequest::batch, kDefault, kOmitDefault),
      field("body", &rpc::RpcRequest::body),
  };
};

template <>
struct RecordFields<rpc::RpcRequestHeader> {
  static constexpr std::string_view name = "RpcRequestHeader";
  static constexpr auto fields = std::tuple{field("id", &rpc::RpcRequestHeader::id)};
};

template <>
struct RecordFields<rpc::RpcError> {
  static constexpr std::string_view name = "RpcError";
  static constexpr auto fields = std::tuple{
      field("type", &rpc::RpcError::type, kDefault, kOmitDefault),
      field("message", &rpc::RpcError::message),
      field("traceback", &rpc::RpcError::traceback, kDefault, kOmitDefault),
  };
};

template <>
struct RecordFields<rpc::RpcReply> {
  static constexpr std::string_view name = "RpcReply";
  static constexpr auto fields = std::tuple{
      field("v", &rpc::RpcReply::v),
      field("id", &rpc::RpcReply::id),
      field("status", &rpc::RpcReply::status),
      field("batch_index", &rpc::RpcReply::batch_index, kDefault, kOmitDefault),
      field("completed", &rpc::RpcReply::completed, kDefault, kOmitDefault),
      field("error", &rpc::RpcReply::error, kDefault, kOmitDefault),
      field("blobs", &rpc::RpcReply::blobs, kDefault, kOmitDefault),
      field("body", &rpc::RpcReply::body),
  };
};

}  // namespace corvane::proto
