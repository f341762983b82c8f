// The registry's in-memory state and the admission of heartbeats.
//
// A running registry holds one Registry, shared by shared_ptr between the
// runner, the sweeper and every connection task. It maps pool names to
// Pools; a Pool holds its shape (policy, declared size, method names), its
// current members as Records, the incarnation floors and leave records that
// keep stale member processes out, a revision counter with the history of
// which member changed at each of the last 4096 revisions, the member
// fingerprint of all its members (the roster), the wakers of parked
// connections, and a small cache of computed deltas.
//
// Concurrency and lock order:
//  1. Registry::lock_, a writer-preferring reader-writer lock over every
//     pool. Beats, parking and the sweep take the write side; delta checks
//     of held beats and snapshots take the read side.
//  2. Pool::cache_mutex, one pool's delta cache, taken inside (1) and never
//     two at once.
// Every public Registry member may be called from any thread; none holds a
// lock when it returns, and wake-ups and released deltas gathered under the
// lock (Deferred) are run after it is released. The callers must not hold
// any registry lock (the Waker callback included).
//
// Invariants of a Pool (under the write side of lock_):
//  1. roster == XOR of member_fingerprint(id, incarnation) over records.
//  2. history holds min(revision, kHistoryLimit) entries with consecutive
//     revisions, the newest equal to revision.
//  3. Every cached delta was built at the current revision: each bump and
//     each shape change empties the cache.
//  4. records[k].member.id == k.
//  5. Deadlines and leave expiries are steady_clock instants; only the
//     epoch comes from the wall clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/rwlock.h"
#include "proto/beat.h"
#include "registry/delta.h"

namespace corvane::registry {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Size limits of a beat, each inclusive, checked before any lock in this
// order. A beat over any of them is answered not accepted and changes nothing.
inline constexpr std::size_t kMaxPoolNameBytes = 512;
// 4194304000000000000: as nanoseconds since 1970, a clock reading until
// about the year 2102; members derive incarnations from such readings.
inline constexpr std::uint64_t kMaxIncarnation = 0x3A35294400000000ull;
inline constexpr std::size_t kMaxWatch = 64;
inline constexpr std::size_t kMaxWatchNameBytes = 512;
inline constexpr std::size_t kMaxUrlBytes = 512;
inline constexpr std::size_t kMaxMethods = 256;
inline constexpr std::size_t kMaxMethodNameBytes = 512;
// Of the member state, as compact JSON text.
inline constexpr std::size_t kMaxStateBytes = 16384;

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
};

struct LeaveRecord {
  std::uint64_t incarnation = 0;
  TimePoint expiry;
};

struct HistoryEntry {
  std::uint64_t revision = 0;
  std::uint64_t id = 0;
};

class Pool {
 public:
  Pool() = default;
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
  // estimate fits, evicting (into `deferred`) from the oldest end.
  SharedDelta delta(std::optional<std::uint64_t> seen, Deferred& deferred) const;

  // Shape.
  std::optional<std::uint64_t> size;
  std::string policy;
  std::vector<std::string> methods;

  std::deque<HistoryEntry> history;  // oldest first, at most kHistoryLimit
  std::vector<std::weak_ptr<Waker>> waiters;
  std::unordered_map<std::uint64_t, Record> records;
  // Highest incarnation of any admitted beat of the id that carried a slot.
  std::unordered_map<std::uint64_t, std::uint64_t> floors;
  std::unordered_map<std::uint64_t, LeaveRecord> leaves;
  std::uint64_t revision = 0;
  std::uint64_t roster = 0;

  // Guards cache. Lock order: after Registry::lock_ (either side).
  mutable std::mutex cache_mutex;
  mutable DeltaCache cache;
};

// Read-only summary of one pool for "debug_pools".
struct PoolSnapshot {
  std::uint64_t revision = 0;
  std::uint64_t roster = 0;
  std::size_t members = 0;  // records, ready or not
};
using Snapshot = std::unordered_map<std::string, PoolSnapshot>;

// Hashes std::string and std::string_view alike, so that looking up a pool
// by the beat's name allocates nothing.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Registry {
 public:
  // `ttl_ms` is the lease; `epoch` names this run of the registry (odd,
  // never 0: see wall_clock_epoch).
  Registry(std::uint64_t ttl_ms, std::uint64_t epoch);
  // Epoch from the wall clock.
  explicit Registry(std::uint64_t ttl_ms);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Nanoseconds since 1970 (wrapping to 64 bits) with bit 0 set; 1 when the
  // clock reads before 1970.
  static std::uint64_t wall_clock_epoch();

  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t ttl_ms() const { return ttl_ms_; }

  // Admits one beat and returns its acknowledgement, with a delta for each
  // watched pool that has news (accepted and rejected beats alike). Checks
  // the size limits without a lock, then takes the write side once.
  // `now` is the instant leases and leave records are measured from.
  SharedBeatAck beat_shared(const proto::Beat& beat);
  SharedBeatAck beat_shared(const proto::Beat& beat, TimePoint now);

  // The deltas of the beat's watched pools under its seen revisions, as
  // beat_shared computes them, under the read side. Creates no pool.
  SharedPools deltas_shared_for(const proto::Beat& beat) const;

  // Registers `waker` (weakly) on each named pool, creating missing pools;
  // the next bump of any of them signals it once. A name listed twice
  // registers twice. Take the wait's stored signal into account: a bump
  // between park and the wait has already signalled.
  void park(std::span<const std::string> names, const std::shared_ptr<Waker>& waker);

  // Expires every member whose deadline is at or before `now`, one revision
  // each; drops leave records expired by then and dead waker references.
  // Returns the number of members expired.
  std::size_t sweep();
  std::size_t sweep(TimePoint now);

  // Revision, roster and member count of every pool, under the read side.
  Snapshot snapshot() const;

  // Calls fn(const Pool*) under the read side with the named pool, or with
  // nullptr when there is none. For diagnostics and tests; fn must not call
  // back into the Registry.
  void inspect(std::string_view name, const std::function<void(const Pool*)>& fn) const;

 private:
  // The acknowledgement's constant part: epoch, protocol, version, ttl_ms.
  SharedBeatAck ack_shape() const;
  // REQUIRES: write side of lock_. The named pool, created when missing.
  Pool& pool_named(std::string_view name);
  // The news of each watched pool for this beat's seen versions.
  // REQUIRES: either side of lock_ held.
  SharedPools collect_deltas(const proto::Beat& beat, Deferred& deferred) const;

  const std::uint64_t ttl_ms_;
  const std::uint64_t epoch_;

  // Guards pools_ and every Pool in it (except each pool's delta cache,
  // which its cache_mutex guards under the read side). Lock order: first.
  mutable core::RwLock lock_;
  std::unordered_map<std::string, Pool, NameHash, std::equal_to<>> pools_;
};

}  // namespace corvane::registry
