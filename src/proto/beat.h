// Beat: the heartbeat request, and BeatAck / PoolDelta: the registry's answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/member.h"

namespace corvane::proto {

struct Beat {
  std::string pool;
  std::optional<std::uint64_t> slot;
  std::uint64_t id = 0;
  std::uint64_t incarnation = 0;
  std::optional<std::uint64_t> publication;
  std::string policy;
  std::optional<std::uint64_t> size;
  std::optional<std::string> url;
  Value state;
  bool ready = false;
  bool leaving = false;
  bool exclusive = false;
  std::vector<std::string> methods;
  std::vector<std::string> watch;
  std::map<std::string, std::uint64_t> seen;
  std::uint64_t hold_ms = 0;
};

// The fields of a beat, for any record with Beat's member names (the
// registry reads one whose state stays encoded). An absent publication is
// left out; an absent slot, size or url is nil.
template <class B>
constexpr auto beat_fields() {
  return std::tuple{
      field("pool", &B::pool),
      field("slot", &B::slot, kDefault),
      field("id", &B::id),
      field("incarnation", &B::incarnation),
      field("publication", &B::publication, kDefault, kOmitDefault),
      field("policy", &B::policy),
      field("size", &B::size, kDefault),
      field("url", &B::url, kDefault),
      field("state", &B::state, kDefault),
      field("ready", &B::ready, kDefault),
      field("leaving", &B::leaving, kDefault),
      field("exclusive", &B::exclusive, kDefault),
      field("methods", &B::methods, kDefault),
      field("watch", &B::watch, kDefault),
      field("seen", &B::seen, kDefault),
      field("hold_ms", &B::hold_ms, kDefault),
  };
}

template <>
struct RecordFields<Beat> {
  static constexpr std::string_view name = "Beat";
  static constexpr auto fields = beat_fields<Beat>();
};

struct PoolDelta {
  std::uint64_t version = 0;
  std::uint64_t roster = 0;
  std::string policy;
  std::vector<std::string> methods;
  std::optional<std::uint64_t> size;
  std::vector<Member> changed;
  std::vector<std::uint64_t> removed;
  bool full = false;
};

// Always written whole: 8 entries, an absent size as nil.
template <>
struct RecordFields<PoolDelta> {
  static constexpr std::string_view name = "PoolDelta";
  static constexpr auto fields = std::tuple{
      field("version", &PoolDelta::version),
      field("roster", &PoolDelta::roster),
      field("policy", &PoolDelta::policy),
      field("methods", &PoolDelta::methods, kDefault),
      field("size", &PoolDelta::size, kDefault),
      field("changed", &PoolDelta::changed, kDefault),
      field("removed", &PoolDelta::removed, kDefault),
      field("full", &PoolDelta::full, kDefault),
  };
};

// The client's view of an acknowledgement. The registry writes the same
// wire form from its own SharedBeatAck, whose pools hold shared deltas.
struct BeatAck {
  std::uint64_t epoch = 0;
  std::uint32_t protocol = 0;
  std::string version;
  std::uint64_t ttl_ms = 0;
  bool accepted = false;
  std::optional<std::string> refused;
  std::map<std::string, PoolDelta> pools;
};

// An empty version and an absent refusal are left out; pools always written.
template <>
struct RecordFields<BeatAck> {
  static constexpr std::string_view name = "BeatAck";
  static constexpr auto fields = std::tuple{
      field("epoch", &BeatAck::epoch, kDefault),
      field("protocol", &BeatAck::protocol, kDefault),
      field("version", &BeatAck::version, kDefault, kOmitDefault),
      field("ttl_ms", &BeatAck::ttl_ms),
      field("accepted", &BeatAck::accepted),
      field("refused", &BeatAck::refused, kDefault, kOmitDefault),
      field("pools", &BeatAck::pools, kDefault),
  };
};

}  // namespace corvane::proto
