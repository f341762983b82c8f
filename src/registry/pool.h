// One pool of the registry: its shape, its current members, the floors and
// leave records that keep stale member processes out, its revision with the
// history of recent changes, its parked connections and its delta cache.
//
// A Pool lives inside a Registry (registry/state.h), whose lock guards it:
// every member below is read under either side of Registry::lock_ and
// written under the write side, except the delta cache, which readers may
// fill under the read side while holding cache_mutex.
//
// Invariants (under the write side of Registry::lock_):
//  1. roster == XOR of member_fingerprint(id, incarnation) over records.
//  2. history holds min(revision - base, kHistoryLimit) entries with
//     consecutive revisions, the newest equal to revision.
//  3. Every cached delta was built at the current revision: each bump and
//     each shape change empties the cache.
//  4. records[k].member.id == k.
//  5. Deadlines and leave expiries are steady_clock instants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/member.h"
#include "proto/msgpack.h"
#include "registry/delta.h"

namespace corvane::registry {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Revisions a pool remembers the changed member of; a member whose seen
// revision is older gets a full delta.
inline constexpr std::size_t kHistoryLimit = 4096;

// One current member of a pool.
struct Record {
  proto::Member member;
  // Publication revision of url, state and ready: that of the beat that
  // last set or confirmed them; none when that beat carried none.
  std::optional<std::uint64_t> publication;
  TimePoint deadline;         // end of the lease
  std::size_t state_len = 0;  // bytes of member.state as compact JSON
  // The encoding member.state was decoded from, when the beat that set it
  // came with it (state_encoded): a renewal carrying the same bytes has the
  // same state, and needs no walk of the tree to tell.
  proto::Bytes state_encoding;
  bool state_encoded = false;
};

struct LeaveRecord {
  std::uint64_t incarnation = 0;
  TimePoint expiry;
};

struct HistoryEntry {
  std::uint64_t revision = 0;
  std::uint64_t id = 0;
};

// The last kHistoryLimit entries, oldest first, with random access. An
// empty history allocates nothing (a pool that never changed costs no
// more than its table entry); dropping the oldest entry is amortized O(1):
// dropped entries stay in front until they are as many as the kept ones.
class History {
 public:
  using const_iterator = std::vector<HistoryEntry>::const_iterator;

  void push_back(HistoryEntry entry) {
    entries_.push_back(entry);
    if (entries_.size() - first_ > kHistoryLimit) ++first_;
    if (first_ >= kHistoryLimit) {
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
  }
  std::size_t size() const { return entries_.size() - first_; }
  bool empty() const { return size() == 0; }
  const HistoryEntry& front() const { return entries_[first_]; }
  const HistoryEntry& back() const { return entries_.back(); }
  const HistoryEntry& operator[](std::size_t k) const { return entries_[first_ + k]; }
  const_iterator begin() const { return entries_.begin() + static_cast<std::ptrdiff_t>(first_); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::vector<HistoryEntry> entries_;
  std::size_t first_ = 0;  // entries before it are dropped
};

class Pool {
 public:
  // A pool starts at revision `base`: 0 until a pool that changed has been
  // reclaimed, then above every revision such a pool had (see Registry), so
  // that a member holding a revision of an earlier pool of the same name
  // never mistakes the new one for a continuation.
  explicit Pool(std::uint64_t base = 0) : revision(base), base(base) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // REQUIRES: write side of Registry::lock_.
  // Records one membership change of member `id`: a new revision and its
  // history entry, an emptied delta cache, and every parked waker handed to
  // `deferred` (each parked connection is woken by the first bump after it
  // parked and must park again for the next).
  void bump(std::uint64_t id, Deferred& deferred);

  // REQUIRES: write side of Registry::lock_ (which makes the pool ours
  // alone, so the cache mutex is not taken).
  // Moves every cached delta, oldest first, to `deferred`. Changes no
  // revision and wakes nobody.
  void invalidate_cache(Deferred& deferred);

  // REQUIRES: read or write side of Registry::lock_. Takes cache_mutex.
  // The delta that brings a member who holds revision `seen` (none: nothing
  // cached yet) to the current revision; none when `seen` is current.
  // Incremental while the history covers every change after `seen`, full
  // otherwise. Cached deltas are shared; a new one is cached when its
  // estimate fits, evicting (into `deferred`) from the oldest end, and a
  // full one too large for the cache is kept aside until the next bump.
  SharedDelta delta(std::optional<std::uint64_t> seen, Deferred& deferred) const;

  // REQUIRES: write side of Registry::lock_.
  // Appends a weak reference to `waker`. Dead references are dropped once
  // the list has doubled since the last drop, so a pool whose parked
  // connections come and go without a bump keeps at most about twice its
  // live ones.
  void add_waiter(const std::shared_ptr<Waker>& waker);
  // REQUIRES: write side of Registry::lock_. Drops dead waiter references.
  void drop_dead_waiters();

  // Whether the pool holds nothing a member could lose if it went: no
  // records, no leave records, no floors and no parked connection (call
  // drop_dead_waiters first to count only live ones).
  // REQUIRES: read or write side of Registry::lock_.
  bool vacant() const { return records.empty() && leaves.empty() && floors.empty() && waiters.empty(); }

  // Shape.
  std::optional<std::uint64_t> size;
  std::string policy;
  std::vector<std::string> methods;

  History history;  // oldest first, at most kHistoryLimit
  std::vector<std::weak_ptr<Waker>> waiters;
  std::unordered_map<std::uint64_t, Record> records;
  // Highest incarnation of any admitted beat of the id that carried a slot.
  std::unordered_map<std::uint64_t, std::uint64_t> floors;
  std::unordered_map<std::uint64_t, LeaveRecord> leaves;
  std::uint64_t revision = 0;
  std::uint64_t roster = 0;

  // Bookkeeping of the Registry's sweep agenda (registry/state.h).
  const std::uint64_t base = 0;   // the revision the pool started at
  const std::string* key = nullptr;  // its name in the Registry's table
  TimePoint touched{};            // last beat into it, park on it or bump
  TimePoint visit = TimePoint::max();  // its agenda instant; max: not on it
  std::size_t waiters_kept = 0;   // live waiters after the last drop

  // Guards cache. Lock order: after Registry::lock_ (either side).
  mutable std::mutex cache_mutex;
  mutable DeltaCache cache;
};

}  // namespace corvane::registry
