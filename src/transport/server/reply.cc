/*
 * Encodes an RpcReply as the fixed-order MessagePack map written by write_reply, either alone or
 * after room for the length prefix, and refuses documents over kMaxReplyBytes. size_bound lets the
 * buffer be reserved once. encoded_reply_size gets the exact size by encoding everything except
 * the body, then adding the body's bin header and length arithmetically. The remaining helpers
 * build or rewrite RpcReply values for normal, oversized and BlobRef-refused replies.
 */
#include "transport/server/reply.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace corvane::transport::server {

using proto::Bytes;
using proto::Writer;
using proto::rpc::RpcReply;
using proto::wire::FrameError;

namespace {

void write_reply(Writer& w, const RpcReply& r) {
  // The count must match the entries written below: v, id, status and body always, plus one per
  // optional field present. For example, a reply with an error and blobs has 6.
  std::size_t entries = 4 + (r.batch_index ? 1 : 0) + (r.completed ? 1 : 0) + (r.error ? 1 : 0) + (r.blobs ? 1 : 0);
  w.map_header(entries);
  w.str("v");
  w.uint(r.v);
  w.str("id");
  w.str(r.id);
  w.str("status");
  w.str(proto::rpc::name_of(r.status));
  if (r.batch_index) {
    w.str("batch_index");
    w.uint(*r.batch_index);
  }
  if (r.completed) {
    w.str("completed");
    w.uint(*r.completed);
  }
  if (r.error) {
    const auto& e = *r.error;
    w.str("error");
    // message is always written, while type and traceback count only when non-empty, so an error
    // with only a message gets a one-entry map.
    w.map_header(1 + (e.type.empty() ? 0 : 1) + (e.traceback.empty() ? 0 : 1));
    if (!e.type.empty()) {
      w.str("type");
      w.str(e.type);
    }
    w.str("message");
    w.str(e.message);
    if (!e.traceback.empty()) {
      w.str("traceback");
      w.str(e.traceback);
    }
  }
  if (r.blobs) {
    w.str("blobs");
    w.boolean(true);
  }
  w.str("body");
  w.bin(r.body.bytes);
}

// An upper bound of the encoded size, so the buffer is allocated once:
// every key, header and integer of the map at its widest is under 128 bytes
// without the error record, whose own keys and headers are under 32 more
// than the slack left.
std::size_t size_bound(const RpcReply& r) {
  std::size_t n = 128 + r.id.size() + r.body.bytes.size();
  if (r.error) n += 32 + r.error->type.size() + r.error->message.size() + r.error->traceback.size();
  return n;
}

// The reply's document after `room` bytes left for the caller (a frame's
// length prefix, or nothing), refused over the frame limit.
Result<Bytes, FrameError> encode_after(const RpcReply& reply, std::size_t room) {
  Bytes out;
  try {
    out.reserve(room + size_bound(reply));
    // The first room bytes are left for the caller to overwrite, and the writer appends the
    // document after them.
    out.resize(room);
    Writer w(out);
    write_reply(w, reply);
  } catch (const std::bad_alloc&) {
    return err(FrameError::encode("memory allocation failed"));
  } catch (const std::length_error&) {
    return err(FrameError::encode("memory allocation failed"));
  }
  // Only the document is measured, not the room before it.
  if (auto s = proto::wire::check_body_length(out.size() - room, kMaxReplyBytes); !s) return err(std::move(s).error());
  return out;
}

}  // namespace

Result<Bytes, FrameError> encode_reply(const RpcReply& reply) { return encode_after(reply, 0); }

Result<Bytes, FrameError> encode_reply_frame(const RpcReply& reply) {
  constexpr std::size_t kPrefix = proto::wire::kPrefixBytes;
  auto out = encode_after(reply, kPrefix);
  if (!out) return out;
  // The prefix holds the document's length, excluding the prefix's own bytes.
  const auto prefix = proto::wire::length_prefix(static_cast<std::uint32_t>(out->size() - kPrefix));
  std::memcpy(out->data(), prefix.data(), kPrefix);
  return out;
}

std::uint64_t reply_size_bound(const RpcReply& reply) { return size_bound(reply); }

std::uint64_t encoded_reply_size(const RpcReply& reply) {
  RpcReply head;
  head.v = reply.v;
  head.id = reply.id;
  head.status = reply.status;
  head.batch_index = reply.batch_index;
  head.completed = reply.completed;
  head.error = reply.error;
  head.blobs = reply.blobs;
  Bytes out;
  out.reserve(size_bound(head));
  Writer w(out);
  write_reply(w, head);  // ends with the empty body's two-byte bin header
  const std::uint64_t n = reply.body.bytes.size();
  // A MessagePack bin header is one marker byte plus a 1-, 2- or 4-byte length. For a 300-byte
  // body that header is 3 bytes, so the size is the head's length, minus the empty body's 2, plus
  // 3, plus 300.
  const std::uint64_t bin_header = n <= 0xff ? 2 : n <= 0xffff ? 3 : 5;
  return out.size() - 2 + bin_header + n;
}

RpcReply reply_too_large(std::string id, std::uint64_t size) {
  return RpcReply::error_reply(std::move(id), proto::rpc::RpcStatus::internal, "ProtocolError",
                               "reply is too large: " + std::to_string(size) + " bytes, over the " +
                                   std::to_string(kMaxReplyBytes) + "-byte frame limit");
}

RpcReply reply_for(std::string id, proto::rpc::RpcStatus status, std::optional<proto::rpc::RpcError> error,
                   std::optional<std::uint16_t> batch_index, std::optional<std::uint16_t> completed, Bytes body) {
  RpcReply r;
  r.id = std::move(id);
  r.status = status;
  r.error = std::move(error);
  r.batch_index = batch_index;
  r.completed = completed;
  r.body.bytes = std::move(body);
  return r;
}

void reject_blob_response(RpcReply& reply, std::string message) {
  reply.status = proto::rpc::RpcStatus::internal;
  // The batch fields and the body are cleared so that the refusal carries nothing of the refused
  // response.
  reply.batch_index.reset();
  reply.completed.reset();
  reply.error = proto::rpc::RpcError{"BlobError", std::move(message), {}};
  reply.blobs = false;
  reply.body.bytes = {};
}

}  // namespace corvane::transport::server
