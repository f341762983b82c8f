#include "transport/server/request.h"

#include <memory>

namespace corvane::transport::server {

using proto::ByteView;
using proto::Cursor;
using proto::DecodeError;
using proto::Item;
using proto::Type;
using proto::rpc::RpcOperation;
using proto::rpc::RpcReply;
using proto::rpc::RpcRequestHeader;
using proto::rpc::RpcStatus;
using proto::wire::FrameError;

Status<DecodeError> read_value(Cursor&, const Item& it, BorrowedBytes& out) {
  // Only a bin or a str lies in the frame as one run of bytes; the array
  // form that the generic byte reader also takes cannot be borrowed.
  if (it.type != Type::Bin && it.type != Type::Str) return err(proto::invalid_type(it, "a byte array"));
  out.bytes = proto::as_bytes(it.data);
  return Unit{};
}

namespace {

// The request's own copy of its body. A large one counts with the frame
// bodies while the request lives (proto::wire::HeldBytes), so that the
// trims of the connection's end and of a blocked batch's end
// (trim_after_frame_burst) give a burst of large requests back too.
SharedBytes copy_body(ByteView bytes) {
  struct Counted {
    proto::Bytes bytes;
    proto::wire::HeldBytes held;
  };
  auto counted = std::make_shared<Counted>(
      Counted{proto::Bytes(bytes.begin(), bytes.end()), proto::wire::HeldBytes(bytes.size())});
  const proto::Bytes* body = &counted->bytes;
  return SharedBytes(std::move(counted), body);
}

// The whole request from the frame's first document. `header_implied` is
// set when that document is a map keyed by field names alone with nothing
// after it: the header step then reads the same "id" and cannot fail.
Result<IncomingRequest, FrameError> decode_whole(ByteView frame, bool& header_implied) {
  Cursor c(frame);
  BorrowedRpcRequest wire;
  auto top = c.next();
  if (!top) return err(FrameError::decode(std::move(top).error()));
  if (auto s = proto::read_record_fields(c, *top, wire); !s) return err(FrameError::decode(std::move(s).error()));
  header_implied = top->type == Type::Map && !c.read_positional_key() && c.at_end();
  IncomingRequest r;
  r.id = std::move(wire.id);
  r.from = std::move(wire.from);
  r.to = std::move(wire.to);
  r.method = std::move(wire.method);
  r.body = copy_body(wire.body.bytes);
  r.batch = wire.batch;
  r.v = wire.v;
  r.op = wire.op;
  return r;
}

}  // namespace

Result<IncomingRequest, FrameError> decode_server_request(ByteView frame) {
  bool header_implied = false;
  return decode_whole(frame, header_implied);
}

Status<std::string> validate_request(const IncomingRequest& r) {
  if (r.v != proto::rpc::kProtocol) {
    return err("method RPC protocol " + std::to_string(r.v) + " is unsupported; this build speaks " +
               std::to_string(proto::rpc::kProtocol));
  }
  if (auto id = proto::rpc::check_request_id(r.id); !id) return id;
  switch (r.op) {
    case RpcOperation::call:
      return proto::rpc::check_call_metadata(r.method, r.batch);
    case RpcOperation::batch:
      return proto::rpc::check_batch_metadata(r.method, r.batch);
    case RpcOperation::blob_ack:
      // The client builds acknowledgements itself, never from a caller's
      // metadata, so this rule is checked here alone.
      if (r.method || r.batch || !r.from.empty() || !r.to.empty() || !r.body->empty()) {
        return err(std::string("BlobRef acknowledgement carries only a request id"));
      }
      break;
  }
  return Unit{};
}

Result<IncomingRequest, RequestRefusal> read_request(ByteView frame) {
  // Both steps are pure, so the whole request may be decoded first: a frame
  // written as clients write it (a map of named fields) then skips the
  // header's second pass. Any other frame, and any that fails, takes the
  // header step as well, so that a refusal names the first step that fails.
  bool header_implied = false;
  auto request = decode_whole(frame, header_implied);
  if (!request || !header_implied) {
    auto header = proto::wire::decode_message<RpcRequestHeader>(frame);
    if (!header) return err(RequestRefusal{RequestRefusal::Step::Header, {}, header.error().display()});
    if (!request) {
      return err(RequestRefusal{RequestRefusal::Step::Decode, std::move(header->id), request.error().display()});
    }
  }
  if (auto valid = validate_request(*request); !valid) {
    return err(RequestRefusal{RequestRefusal::Step::Validate, std::move(request->id), std::move(valid).error()});
  }
  return std::move(request).value();
}

RpcReply frame_refused_reply(std::uint64_t declared_length) {
  return RpcReply::error_reply({}, RpcStatus::concurrency_refused, "Busy",
                               "cannot admit a declared " + std::to_string(declared_length) +
                                   "-byte RPC frame within the bounded connection and byte budgets");
}

RpcReply connection_refused_reply() {
  return RpcReply::error_reply({}, RpcStatus::concurrency_refused, "Busy", kConnectionLimitText);
}

RpcReply frame_error_reply(const FrameError& error) { return RpcReply::protocol_error({}, error.display()); }

RpcReply busy_reply(std::string id, std::string_view text) {
  return RpcReply::error_reply(std::move(id), RpcStatus::concurrency_refused, "Busy", text);
}

std::optional<RpcReply> refusal_keeping_connection(const IncomingRequest& request, std::string_view identity,
                                                   const std::vector<std::string>& methods,
                                                   const std::atomic<bool>* held) {
  if (request.to != identity) {
    return RpcReply::error_reply(request.id, RpcStatus::fenced, "Fenced",
                                 std::string(identity) + " is served here, not " + request.to);
  }
  if (request.op == RpcOperation::call) {
    bool advertised = false;
    if (request.method) {
      for (const auto& m : methods) {
        if (m == *request.method) {
          advertised = true;
          break;
        }
      }
    }
    if (!advertised) {
      return RpcReply::error_reply(request.id, RpcStatus::method_not_found, "AttributeError",
                                   kMethodNotAdvertisedText);
    }
  }
  if (held != nullptr && !held->load(std::memory_order_acquire)) {
    return RpcReply::error_reply(request.id, RpcStatus::fenced, "Fenced", kHeldByLaterTenureText);
  }
  return std::nullopt;
}

}  // namespace corvane::transport::server
