// Member: one pool member as everyone outside its process sees it, and the
// member fingerprint over a set of members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/value.h"

namespace corvane::proto {

struct Member {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> slot;
  std::uint64_t incarnation = 0;
  std::optional<std::string> url;
  Value state;  // null when the member published none
  bool ready = false;

  // The filter test of the membership cache (value_matches on `state`).
  bool matches(const Value& filter) const { return value_matches(state, filter); }
};

// Written as a map of 4 to 6 entries: an absent slot or url is left out,
// never written as nil.
template <>
struct RecordFields<Member> {
  static constexpr std::string_view name = "Member";
  static constexpr auto fields = std::tuple{
      field("id", &Member::id),
      field("slot", &Member::slot, kDefault, kOmitDefault),
      field("incarnation", &Member::incarnation),
      field("url", &Member::url, kDefault, kOmitDefault),
      field("state", &Member::state, kDefault),
      field("ready", &Member::ready),
  };
};

// Encodes one member, or a list of them, as the registry and the Python
// layer write them.
void write_member(Writer& w, const Member& m);
Bytes encode_member(const Member& m);

// FNV-1a 64 over id then incarnation (8 bytes each, little-endian), from the
// protocol's own offset basis (not the usual FNV one). A set's fingerprint
// is the XOR of its members'; the empty set's is 0.
inline constexpr std::uint64_t kFingerprintBasis = 1469598103934665603ull;
inline constexpr std::uint64_t kFingerprintPrime = 0x100000001b3ull;
std::uint64_t member_fingerprint(std::uint64_t id, std::uint64_t incarnation);

}  // namespace corvane::proto
