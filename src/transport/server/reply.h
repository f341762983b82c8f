// The RPC server's reply encoder, written by hand for the one map it sends:
//
//   "v"            unsigned integer                          always
//   "id"           string                                    always
//   "status"       the status name ("success" ... "internal") always
//   "batch_index"  unsigned integer                          when present
//   "completed"    unsigned integer                          when present
//   "error"        map: "type" (when not empty), "message"   when present
//                  (always), "traceback" (when not empty)
//   "blobs"        true                                      when true
//   "body"         MessagePack bin                           always
//
// Keys in this order, integers in their smallest form; the map's length is
// 4 plus the optional entries written. The document is one frame body: the
// writer adds the 4-byte length in front of it.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/msgpack.h"
#include "proto/result.h"
#include "proto/rpc.h"
#include "proto/wire.h"

namespace corvane::transport::server {

// The largest reply document the server sends.
inline constexpr std::uint64_t kMaxReplyBytes = proto::rpc::kMaxFrameBytes;

// Encodes `reply` into a fresh buffer. A failed allocation gives FrameError
// Encode; a document over kMaxReplyBytes gives TooLarge (the reply is then
// not sent at all).
Result<proto::Bytes, proto::wire::FrameError> encode_reply(const proto::rpc::RpcReply& reply);

// As encode_reply, but the buffer starts with the document's 4-byte length
// prefix: the whole frame in one buffer, sent with one iovec.
Result<proto::Bytes, proto::wire::FrameError> encode_reply_frame(const proto::rpc::RpcReply& reply);

// The size of `reply`'s document, without encoding (or copying) its body:
// what encode_reply would produce, byte for byte.
//
// At least that size, from the lengths of its texts and body alone, with
// no allocation: a reply within kMaxReplyBytes by this bound needs no exact
// count.
std::uint64_t reply_size_bound(const proto::rpc::RpcReply& reply);
std::uint64_t encoded_reply_size(const proto::rpc::RpcReply& reply);

// The failure that replaces a reply whose document would exceed
// kMaxReplyBytes: status internal (7), error {"ProtocolError", "reply is too
// large: {size} bytes, over the {limit}-byte frame limit"}, empty body. Only
// its own request fails; the connection and its other calls go on.
proto::rpc::RpcReply reply_too_large(std::string id, std::uint64_t size);

// The reply of a finished request, before its BlobRefs are admitted: v 1,
// the request id, and the response's status, error, batch fields and body.
// `blobs` stays false until a lease is made.
proto::rpc::RpcReply reply_for(std::string id, proto::rpc::RpcStatus status,
                               std::optional<proto::rpc::RpcError> error, std::optional<std::uint16_t> batch_index,
                               std::optional<std::uint16_t> completed, proto::Bytes body);

// Turns a reply whose BlobRefs were refused into the refusal: status
// internal (7), error {"BlobError", message, empty traceback}, no batch
// fields, no blobs, an empty body. The id and version stay.
void reject_blob_response(proto::rpc::RpcReply& reply, std::string message);

}  // namespace corvane::transport::server
