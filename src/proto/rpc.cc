/*
 * Gives the RPC enumerations their wire names, checks a request's id and its call or batch
 * metadata against the rule texts, and builds the replies the server sends on its own. The name
 * arrays serve both directions: name_of indexes them by an enum's numeric value, and read_variant
 * turns a matched position back into that enum. An array's order must therefore follow its enum's
 * numbering.
 */
#include "proto/rpc.h"

#include <array>

#include "proto/text.h"

namespace corvane::proto::rpc {

namespace {

// Position k names the status whose value is k, e.g. "fenced" at 2 is RpcStatus::fenced.
// Reordering this array changes both the written names and the decoded values.
constexpr std::array<std::string_view, 8> kStatusNames = {
    "success",   "method_not_found",   "fenced",   "caller_fault", "concurrency_refused",
    "remote_error", "malformed_protocol", "internal"};
constexpr std::array<std::string_view, 3> kOperationNames = {"call", "batch", "blob_ack"};

// Lists every accepted name in array order. The peer's text goes through lossy_utf8, so invalid
// bytes show as U+FFFD. For "foo" read as an operation the message is: unknown variant `foo`,
// expected one of `call`, `batch`, `blob_ack`.
template <std::size_t N>
std::string unknown_variant(std::string_view got, const std::array<std::string_view, N>& names) {
  std::string s = "unknown variant `" + lossy_utf8(got) + "`, expected one of ";
  for (std::size_t k = 0; k < N; ++k) {
    if (k) s += ", ";
    s += "`";
    s += names[k];
    s += "`";
  }
  return s;
}

// Only the map form reads further items from the cursor: its one key, then its value, then
// leave(). The other forms are settled from `it` alone.
template <class E, std::size_t N>
Status<DecodeError> read_variant(Cursor& c, const Item& it, E& out,
                                 const std::array<std::string_view, N>& names,
                                 std::string_view enum_text, std::string_view index_text) {
  auto from_key = [&](const Item& key) -> Status<DecodeError> {
    if (key.type == Type::Str || key.type == Type::Bin) {
      for (std::size_t k = 0; k < N; ++k) {
        if (names[k] == key.data) {
          out = static_cast<E>(k);
          return Unit{};
        }
      }
      return err(unknown_variant(key.data, names));
    }
    if (key.type == Type::UInt) {
      // A number is the enum value itself: for RpcOperation (N is 3), 2 gives blob_ack and 3 fails
      // with the index text.
      if (key.u >= N) return err(invalid_value(key, index_text));
      out = static_cast<E>(key.u);
      return Unit{};
    }
    return err(invalid_type(key, "variant identifier"));
  };
  switch (it.type) {
    case Type::Str:
    case Type::Bin:
    case Type::UInt:
      return from_key(it);
    case Type::Map: {
      // An empty map, or one with several entries, fails before any entry is read.
      if (it.count != 1) {
        return err("invalid length " + std::to_string(it.count) + ", expected map with a single key");
      }
      auto key = c.next();
      if (!key) return err(std::move(key).error());
      if (auto s = from_key(*key); !s) return s;
      auto val = c.next();
      if (!val) return err(std::move(val).error());
      // Only a unit variant is accepted: {"call": nil} reads as call, while {"call": 1} fails.
      if (val->type != Type::Nil) return err(invalid_type(*val, "unit variant"));
      c.leave();
      return Unit{};
    }
    default:
      return err(invalid_type(it, enum_text));
  }
}

}  // namespace
std::string_view name_of(RpcStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }
std::string_view name_of(RpcOperation op) { return kOperationNames[static_cast<std::size_t>(op)]; }

Status<DecodeError> read_value(Cursor& c, const Item& it, RpcStatus& out) {
  return read_variant(c, it, out, kStatusNames, "enum RpcStatus", "variant index 0 <= i < 8");
}

Status<DecodeError> read_value(Cursor& c, const Item& it, RpcOperation& out) {
  return read_variant(c, it, out, kOperationNames, "enum RpcOperation", "variant index 0 <= i < 3");
}

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The first byte must be an ASCII letter and the rest letters, digits or underscores. "get_2"
// passes; "_get", "2get" and the empty string fail.
bool public_method(std::string_view method) {
  if (method.empty() || !ascii_letter(method[0])) return false;
  for (char c : method) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_') return false;
  }
  return true;
}

}  // namespace

Status<std::string> check_request_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxRequestIdBytes;
  for (char c : id) {
    // Bytes are compared as unsigned char, so bytes of 0x80 and above fail the range test. The
    // loop keeps going after a failure, but nothing sets `ok` back to true.
    const auto b = static_cast<unsigned char>(c);
    ok = ok && b >= 0x20 && b <= 0x7e;
  }
  if (!ok) return err(std::string(kRequestIdRuleText));
  return Unit{};
}

Status<std::string> check_call_metadata(const std::optional<std::string>& method,
                                        std::optional<std::uint16_t> batch) {
  // The batch length counts by presence, so method "run" with batch 0 still fails.
  if (!method || !public_method(*method) || batch) return err(std::string(kCallRuleText));
  return Unit{};
}

Status<std::string> check_batch_metadata(const std::optional<std::string>& method,
                                         std::optional<std::uint16_t> batch) {
  // A present batch of 0 passes and 129 fails. Any method fails, even an empty one.
  if (method || !batch || *batch > kMaxBatchLength) return err(std::string(kBatchRuleText));
  return Unit{};
}

RpcReply RpcReply::error_reply(std::string id, RpcStatus status, std::string_view type,
                               std::string_view message) {
  RpcReply r;
  r.id = std::move(id);
  r.status = status;
  r.error = RpcError{std::string(type), std::string(message), {}};
  return r;
}

RpcReply RpcReply::protocol_error(std::string id, std::string message) {
  RpcReply r;
  r.id = std::move(id);
  r.status = RpcStatus::malformed_protocol;
  r.error = RpcError{"ProtocolError", std::move(message), {}};
  return r;
}

// The id is left as an empty string.
RpcReply RpcReply::error_without_id(std::string_view type, std::string message, RpcStatus status) {
  RpcReply r;
  r.status = status;
  r.error = RpcError{std::string(type), std::move(message), {}};
  return r;
}

}  // namespace corvane::proto::rpc
