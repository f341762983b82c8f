// Frozen member snapshots: the immutable rosters that the pool cache hands
// to Python and to waiters, so that nobody holds the cache lock while they
// look at a result, and the parsing of member identity texts.
//
// A FrozenMembers is built once (by CachedPool, under the cache's read lock)
// and never changes afterwards, except for its set-once states encoding.
// It is shared by std::shared_ptr<const FrozenMembers>; every operation may
// run on any thread at any time. It holds its members by shared reference,
// so it stays valid after the cache has moved on to newer deltas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto/member.h"

namespace corvane::membership {

// A member record shared between the cache, snapshots and Python views.
// Never changed in place: an update replaces the record.
using MemberRef = std::shared_ptr<const proto::Member>;
using SharedBytes = std::shared_ptr<const proto::Bytes>;
using MethodList = std::shared_ptr<const std::vector<std::string>>;

// Encodings larger than this are handed out but never kept in a cache.
inline constexpr std::size_t kMaxCachedEncodingBytes = 1048576;

// The member fingerprint of a set of members: XOR of member_fingerprint.
// REQUIRES: no null entry
std::uint64_t fingerprint_of(std::span<const MemberRef> members);

// An identity text "{pool}/{key}#{incarnation}", where key is the member's
// slot, or its id when it has no slot. `pool` views the parsed text.
struct IdentityParts {
  std::string_view pool;
  std::uint64_t key = 0;
  std::uint64_t incarnation = 0;
};

// Splits at the last "#", then the text before it at the last "/" (so the
// pool part may itself contain "/" and may be empty). Key and incarnation
// are decimal u64: digits with at most one leading "+", not empty, no
// overflow. Anything else gives nullopt.
std::optional<IdentityParts> identity_parts(std::string_view identity);

class FrozenMembers {
 public:
  // Sorts by id. Ids are expected to be unique (they are within a pool).
  // REQUIRES: no null entry
  explicit FrozenMembers(std::vector<MemberRef> members);
  FrozenMembers(const FrozenMembers&) = delete;
  FrozenMembers& operator=(const FrozenMembers&) = delete;

  // Ascending by id.
  const std::vector<MemberRef>& members() const { return members_; }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::uint64_t fingerprint() const { return fingerprint_; }

  // The member with this id, or null.
  MemberRef find_id(std::uint64_t id) const;

  // The member named by `identity` in pool `pool`: the lowest-id holder of
  // slot key with that incarnation; failing that, the member with id key
  // when it holds no slot and has that incarnation (a slotted member is
  // named only by its slot). Null for a wrong pool or an unparsable text.
  MemberRef get_arc(std::string_view pool, std::string_view identity) const;

  // The lowest-id member holding `slot`, or null.
  MemberRef slot_arc(std::uint64_t slot) const;

  // One MessagePack array: the state of each member, in member order.
  // Encoded on first use and kept when it is at most kMaxCachedEncodingBytes
  // (larger ones are rebuilt per call). Concurrent first calls may each
  // encode; the first to store wins and every caller gets correct bytes.
  SharedBytes serialized_states() const;

 private:
  std::vector<MemberRef> members_;
  std::vector<std::uint64_t> ids_;  // ids_[i] == members_[i]->id: the id index
  // Positions of each slot's holders, ascending id. Unslotted members absent.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_slot_;
  std::uint64_t fingerprint_ = 0;

  // Guards states_. Innermost: held only to read or store the pointer,
  // never while encoding, and no other lock is taken under it.
  mutable std::mutex states_mu_;
  mutable SharedBytes states_;
};

using FrozenMembersRef = std::shared_ptr<const FrozenMembers>;

// A snapshot of a cached pool: some of its members (all, the ready ones, or
// those matching a filter) with the pool's shape when it was taken. Plain
// value; everything it points to is immutable.
struct FrozenPool {
  std::optional<std::uint64_t> size;  // declared pool size
  FrozenMembersRef members;           // never null
  MethodList methods;                 // never null
  std::uint64_t roster = 0;           // the registry's fingerprint of the whole pool
  std::uint64_t revision = 0;         // the pool's cached version
};

}  // namespace corvane::membership
