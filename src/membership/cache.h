// CachedPool: the membership client's local copy of one watched pool, built
// from the registry's pool deltas, with the indexes and lazily built forms
// (id lists, frozen snapshots, MessagePack encodings, a field digest, the
// filter index) that let queries be answered without a round trip.
//
// Threads. Shared keeps one CachedPool per pool name under its `pools`
// reader-writer lock:
//  - apply() needs exclusive access: the caller holds the write side.
//  - Every const operation may run concurrently with the others: the caller
//    holds the read side. References and raw pointers they return stay valid
//    while that read side is held; shared pointers (MemberRef, IdList,
//    FrozenMembersRef, SharedBytes, MethodList) stay valid for as long as
//    they are kept, also across later deltas.
//
// Locks inside a CachedPool, all innermost to the `pools` lock:
//  - `frozen_mu_`, `serialized_mu_`, `digest_mu_`, `filter_index_mu_`: each
//    guards one cache; an operation holds at most one of them at a time.
//  - the id-list cells (`ready_ids_` then `all_ids_`): may be taken while one
//    of the four above is held; building the ready list builds the full
//    list under its own cell.
//
// Invariants between calls:
//  1. Every id filed under a slot in `slots_` names a member of `members_`
//     whose slot is that value; every slotted member is filed exactly once;
//     no slot's set is empty.
//  2. `all_ids_`, once built, lists exactly the keys of `members_`
//     ascending; `ready_ids_` those of them whose member is ready.
//  3. The frozen snapshots, encodings, digest and filter-index entries
//     describe the current `members_`: apply() empties them whenever a delta
//     changes the members, and only then. They do not depend on version,
//     roster, size or methods.
//  4. A member record is never changed in place; an update replaces the
//     shared record, so snapshots and views taken earlier keep the old one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "membership/filter_index.h"
#include "membership/frozen.h"
#include "membership/once_cell.h"
#include "proto/beat.h"

namespace corvane::membership {

// One cached MessagePack encoding of a pool's members: an array of Member
// maps in ascending id order, and the member fingerprint of exactly those
// members. The bytes are shared and immutable.
struct SerializedMembers {
  SharedBytes bytes;  // never null
  std::uint64_t fingerprint = 0;
};

// A field list longer than this, or whose names add up to more bytes, is
// digested on every call instead of being kept with its digest.
inline constexpr std::size_t kDigestMaxCachedFields = 64;
inline constexpr std::size_t kDigestMaxCachedFieldBytes = 4096;

class CachedPool {
 public:
  // An empty pool: version 0, roster 0, no size, no methods, no members.
  // Neither copyable nor movable (it owns mutexes): keep it in a node-based
  // map (std::map::try_emplace) or behind a pointer.
  CachedPool();
  CachedPool(const CachedPool&) = delete;
  CachedPool& operator=(const CachedPool&) = delete;

  // ---- writer ---------------------------------------------------------------

  // Applies one delta: a full one replaces the members, an incremental one
  // upserts `changed` then removes `removed` (so an id in both ends up
  // removed; ids not held are ignored). Then takes the delta's version,
  // roster, size and methods (keeping the shared methods list when equal).
  // Any delta that is full or lists a member empties every derived form and
  // counts one filter-index invalidation; an empty incremental delta keeps
  // them all. Whether a delta may be applied (its version, the registry
  // epoch) is the caller's decision.
  // REQUIRES: exclusive access (the write side of the cache lock)
  void apply(proto::PoolDelta delta);

  // The acknowledgement rule on top of apply(): a delta older than the
  // cached version is skipped; one of the same version is applied again.
  // Returns whether it was applied (the caller counts that as a change).
  // REQUIRES: exclusive access (the write side of the cache lock)
  bool apply_unless_stale(proto::PoolDelta delta);

  // ---- readers (the read side of the cache lock) ----------------------------

  std::uint64_t version() const { return version_; }
  std::uint64_t roster() const { return roster_; }
  std::optional<std::uint64_t> size() const { return size_; }
  const MethodList& methods() const { return methods_; }  // never null
  std::size_t member_count() const { return members_.size(); }
  // By id, in no particular order.
  const std::unordered_map<std::uint64_t, MemberRef>& members() const { return members_; }
  // The member with this id, or null.
  MemberRef find(std::uint64_t id) const;

  // Ascending ids of all members, or of the ready ones; built on first use
  // after a change, by one reader while the others wait.
  const std::vector<std::uint64_t>& ids(bool require_ready) const;

  // The member named by an identity text "{pool}/{key}#{incarnation}": the
  // lowest-id holder of slot key with that incarnation, else the unslotted
  // member with id key and that incarnation. Null when nothing matches, the
  // pool part differs from `pool` or the text does not parse.
  const proto::Member* get(std::string_view pool, std::string_view identity) const;

  // The lowest-id holder of `slot` (with require_ready, the lowest-id ready
  // one), or null. slot_owned returns the shared record.
  const proto::Member* slot(std::uint64_t slot, bool require_ready) const;
  MemberRef slot_owned(std::uint64_t slot, bool require_ready) const;

  // The snapshot of all members, or of the ready ones; built once per
  // change and then shared.
  FrozenMembersRef native(bool require_ready) const;

  // A snapshot of the members that satisfy `filter` (a non-empty object;
  // anything else selects all, which gives the cached native snapshot),
  // with the pool's current size, methods, roster and version.
  FrozenPool filtered(const proto::Value& filter, bool require_ready) const;

  // The encoding of all members, or of the ready ones; kept until the
  // members change when it is at most kMaxCachedEncodingBytes.
  SerializedMembers serialized(bool require_ready) const;

  // SipHash-1-3 (zero keys) over every member in ascending id order: its id
  // and incarnation (8 bytes little-endian each), then per field name in
  // the caller's order: "url" -> 8-byte LE presence flag, then the url's
  // bytes and 0xFF when present; "ready" -> one byte 0 or 1; any other name
  // -> the compact JSON text of that state key's value and 0xFF, or 0xFF
  // alone when the state has no such key. The last field list's digest is
  // kept until the members change (lists within the kDigestMaxCached*
  // bounds only).
  std::uint64_t field_digest(std::span<const std::string> fields) const;

  // The filter index. matching_ids answers a non-empty object filter from
  // the memo, or scans (outside the memo's mutex) and offers the result to
  // it; returns null when the filter cannot be keyed, and the caller then
  // scans itself.
  IdList matching_ids(const proto::Value& filter, bool require_ready) const;
  // Ascending ids of the members (ready ones with require_ready) for which
  // Member::matches(filter) holds. Touches no memo state.
  std::vector<std::uint64_t> scan_ids(const proto::Value& filter, bool require_ready) const;
  // scan_ids for a non-empty object filter, a copy of ids() otherwise;
  // bypasses the memo and its counters.
  std::vector<std::uint64_t> debug_scan_ids(const proto::Value& filter, bool require_ready) const;
  // Empties the memo and counts one invalidation.
  void clear_filter_index() const;
  std::map<std::string, std::uint64_t> filter_index_stats() const;

  // One member chosen uniformly among those that qualify (ready ones with
  // require_ready; those matching `filter` when it is a non-empty object),
  // advancing `rng` (wyrand). No candidate: null, and `rng` is untouched
  // when the memo or the id list answered. An unkeyable filter is answered
  // by reservoir sampling over the members, one draw per match. The pointer
  // of choose() is borrowed; choose_arc returns the shared record.
  const proto::Member* choose(const proto::Value& filter, bool require_ready, std::uint64_t& rng) const;
  MemberRef choose_arc(const proto::Value& filter, bool require_ready, std::uint64_t& rng) const;

  // The number of members that choose() would pick from.
  std::uint64_t count(const proto::Value& filter, bool require_ready) const;

 private:
  // Removes `id` from `slot`'s set, and the slot once its set is empty.
  void unindex(std::uint64_t slot, std::uint64_t id);
  // Files `id` under `slot`.
  void index(std::uint64_t slot, std::uint64_t id);
  const MemberRef& member_at(std::uint64_t id) const;  // REQUIRES: id is a member
  const MemberRef* pick(const proto::Value& filter, bool require_ready, std::uint64_t& rng) const;
  void invalidate_derived();

  // Changed only by apply(), under exclusive access.
  std::uint64_t version_ = 0;
  std::uint64_t roster_ = 0;
  std::optional<std::uint64_t> size_;
  MethodList methods_;
  std::unordered_map<std::uint64_t, MemberRef> members_;
  std::unordered_map<std::uint64_t, std::set<std::uint64_t>> slots_;

  // Once-only id lists, reset by apply(). Lock order: ready_ids_ then all_ids_.
  OnceCell<std::vector<std::uint64_t>> all_ids_;
  OnceCell<std::vector<std::uint64_t>> ready_ids_;

  // Guards frozen_ (index 0 all members, 1 ready members). Held while a
  // snapshot is built. Innermost but for the id-list cells.
  mutable std::mutex frozen_mu_;
  mutable std::array<FrozenMembersRef, 2> frozen_;

  // Guards serialized_ (index 0 all, 1 ready). Held while encoding.
  // Innermost but for the id-list cells.
  mutable std::mutex serialized_mu_;
  mutable std::array<std::optional<SerializedMembers>, 2> serialized_;

  // Guards digest_: the last kept field list and its digest. Held while
  // digesting. Innermost but for the id-list cells.
  mutable std::mutex digest_mu_;
  mutable std::optional<std::pair<std::vector<std::string>, std::uint64_t>> digest_;

  // Guards filter_index_. Held for a lookup or a store, never during a
  // scan. Innermost: nothing is taken under it.
  mutable std::mutex filter_index_mu_;
  mutable FilterIndexCache filter_index_;
};

}  // namespace corvane::membership
