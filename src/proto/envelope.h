// The registry protocol's envelope {request_id, operation, payload}, the two
// header views read before the payload type is known, and the small payloads
// of the "error", "health_ack" and "debug_pools_ack" replies.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "proto/record.h"

namespace corvane::proto::wire {

// Kept as uint32_t, the same type as RegistryHealth::protocol.
inline constexpr std::uint32_t kRegistryProtocol = 3;
inline constexpr std::string_view kVersion = "0.18.0";

// There is one envelope type per payload type P, and its wire form has the same three keys for
// every P.
template <class P>
struct RegistryEnvelope {
  std::uint64_t request_id = 0;
  std::string operation;
  // Value-initialised, so a payload of scalar type starts at zero and a record payload starts at
  // its own member defaults.
  P payload{};
};

// Reads request_id and operation of an envelope of any operation; the
// payload is an unknown key to it.
struct RegistryEnvelopeHeader {
  // Uses the same key names as RegistryEnvelope, so one frame can be read through either type.
  std::uint64_t request_id = 0;
  std::string operation;
};

// Reads only request_id, so that an error reply can still carry it.
struct RegistryRequestIdHeader {
  // A single key, so this view asks nothing of operation or payload.
  std::uint64_t request_id = 0;
};

struct RegistryProtocolError {
  std::string code;
  std::string message;
};

// protocol is the one uint32_t here; every counter is uint64_t.
struct RegistryHealth {
  std::string status;
  std::string version;
  std::uint32_t protocol = 0;
  std::uint64_t connections_accepted = 0;
  std::uint64_t connections_active = 0;
  std::uint64_t frames_received = 0;
};

// version and roster have the same names and types as PoolDelta's fields.
struct DebugPool {
  std::uint64_t version = 0;
  std::uint64_t roster = 0;
  std::uint64_t members = 0;
};

struct DebugPools {
  // std::map keeps the entries sorted by key and unique.
  std::map<std::string, DebugPool> pools;
};

}  // namespace corvane::proto::wire

namespace corvane::proto {

// A partial specialisation, so every RegistryEnvelope<P> reports the same name whatever P is.
template <class P>
struct RecordFields<wire::RegistryEnvelope<P>> {
  static constexpr std::string_view name = "RegistryEnvelope";
  // None of the three is marked kDefault, as many fields of beat.h's records are.
  static constexpr auto fields = std::tuple{
      field("request_id", &wire::RegistryEnvelope<P>::request_id),
      field("operation", &wire::RegistryEnvelope<P>::operation),
      field("payload", &wire::RegistryEnvelope<P>::payload),
  };
};

template <>
struct RecordFields<wire::RegistryEnvelopeHeader> {
  // As for every record here, the name is the type's own name without its namespace.
  static constexpr std::string_view name = "RegistryEnvelopeHeader";
  static constexpr auto fields = std::tuple{
      field("request_id", &wire::RegistryEnvelopeHeader::request_id),
      field("operation", &wire::RegistryEnvelopeHeader::operation),
  };
};

template <>
struct RecordFields<wire::RegistryRequestIdHeader> {
  static constexpr std::string_view name = "RegistryRequestIdHeader";
  static constexpr auto fields = std::tuple{field("request_id", &wire::RegistryRequestIdHeader::request_id)};
};

template <>
struct RecordFields<wire::RegistryProtocolError> {
  static constexpr std::string_view name = "RegistryProtocolError";
  // code comes before message, as in the struct.
  static constexpr auto fields = std::tuple{
      field("code", &wire::RegistryProtocolError::code),
      field("message", &wire::RegistryProtocolError::message),
  };
};

template <>
struct RecordFields<wire::RegistryHealth> {
  static constexpr std::string_view name = "RegistryHealth";
  // Six entries, in the order of the struct's members, none of them marked kDefault.
  static constexpr auto fields = std::tuple{
      field("status", &wire::RegistryHealth::status),
      field("version", &wire::RegistryHealth::version),
      field("protocol", &wire::RegistryHealth::protocol),
      field("connections_accepted", &wire::RegistryHealth::connections_accepted),
      field("connections_active", &wire::RegistryHealth::connections_active),
      field("frames_received", &wire::RegistryHealth::frames_received),
  };
};

template <>
struct RecordFields<wire::DebugPool> {
  static constexpr std::string_view name = "DebugPool";
  static constexpr auto fields = std::tuple{
      field("version", &wire::DebugPool::version),
      field("roster", &wire::DebugPool::roster),
      field("members", &wire::DebugPool::members),
  };
};

template <>
struct RecordFields<wire::DebugPools> {
  static constexpr std::string_view name = "DebugPools";
  // One entry holds the whole map.
  static constexpr auto fields = std::tuple{field("pools", &wire::DebugPools::pools)};
};

}  // namespace corvane::proto
