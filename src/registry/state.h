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
//     pool and the sweep's agenda. Beats, parking and the sweep take the write side; delta checks
//     of held beats and snapshots take the read side.
//  2. Pool::cache_mutex, one pool's delta cache, taken inside (1) and never
//     two at once.
// Every public Registry member may be called from any thread; none holds a
// lock when it returns, and wake-ups and released deltas gathered under the
// lock (Deferred) are run after it is released. The callers must not hold
// any registry lock (the Waker callback included).
//
// Pools come and go: a pool is created by the first beat into it or the
// first connection parked on it, and reclaimed by the sweep once it has
// been vacant (no records, leave records, floors or live parked
// connections) and untouched for a while: kReclaimLeases leases when it has
// a history a returning member could still use, kQuietGrace (at most one
// lease) when it never changed. A pool created later under the same name
// starts above every revision a reclaimed pool that changed ever reached,
// so a member holding an old revision gets a full delta, never a wrong
// incremental one; one holding a revision of a pool that is gone gets a
// full delta of an empty pool at the revision the next pool of the name
// would start at. A pool that never changed was empty at its one revision,
// as a new pool starting there is: reclaiming it moves nothing, so until a
// pool that changed goes, pools start at revision 0 and a missing pool is
// no news, exactly as on a registry that never reclaimed anything.
//
// The sweep does not walk every pool: each pool is on an agenda at the
// earliest instant it may need a look (its first lease end or leave expiry,
// or the end of its grace), and the sweep visits the due ones in batches of
// kSweepBatch, releasing the write lock between batches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/rwlock.h"
#include "proto/beat.h"
#include "registry/delta.h"
#include "registry/pool.h"

namespace corvane::registry {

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

// A vacant pool with a history stays this many leases after it was last
// touched, so that a member coming back soon still gets its incremental
// delta.
inline constexpr std::uint64_t kReclaimLeases = 4;
// A vacant pool that never changed holds nothing but its revision: it goes
// once untouched for this long (or one lease, when shorter), which spares a
// connection that parks on it again right after its hold a full delta.
inline constexpr std::chrono::milliseconds kQuietGrace{1000};
// Pools the sweep visits per hold of the write lock.
inline constexpr std::size_t kSweepBatch = 64;
// When the number of pools has fallen to a quarter of its peak since the
// last time, and by at least this many, the sweep hands free heap memory
// back to the system (malloc_trim): glibc keeps the small blocks of
// reclaimed pools otherwise. A peer that keeps making pools only saws the
// count between one sweep's worth and two, and never pays for a trim.
inline constexpr std::size_t kTrimAfterPools = 65536;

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

using PoolTable = std::unordered_map<std::string, Pool, NameHash, std::equal_to<>>;

// What the caller already knows of a beat's state, from the bytes it was
// decoded from: that encoding (exactly the one of beat.state) and the
// state's compact JSON length. Byte-equal encodings decode to the same
// value, kinds included, so a renewal whose bytes match its record's is
// unchanged without a walk of either tree; bytes that differ are compared
// as values, as without this.
struct KnownState {
  proto::ByteView encoding;
  std::size_t json_len = 0;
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
  // The same, with `known` describing beat.state (nullptr: nothing known).
  SharedBeatAck beat_shared(const proto::Beat& beat, TimePoint now, const KnownState* known);

  // The deltas of the beat's watched pools under its seen revisions, as
  // beat_shared computes them, under the read side. Creates no pool.
  SharedPools deltas_shared_for(const proto::Beat& beat) const;

  // Registers `waker` (weakly) on each named pool, creating missing pools;
  // the next bump of any of them signals it once. A name listed twice
  // registers twice. Take the wait's stored signal into account: a bump
  // between park and the wait has already signalled.
  void park(std::span<const std::string> names, const std::shared_ptr<Waker>& waker);

  // Expires every member whose deadline is at or before `now`, one revision
  // each; drops leave records expired by then, dead waker references of the
  // pools it visits, and pools vacant long enough. Visits only the pools
  // due by `now`, kSweepBatch per hold of the write lock. Returns the
  // number of members expired.
  std::size_t sweep();
  std::size_t sweep(TimePoint now);

  // Revision, roster and member count of every pool, under the read side.
  Snapshot snapshot() const;

  // Number of pools, under the read side.
  std::size_t pool_count() const;

  // Number of distinct live wakers parked on any pool (a held beat parked
  // on several pools counts once), under the read side. Walks every pool:
  // for tests and diagnostics.
  std::size_t parked_beats() const;

  // Calls fn(const Pool*) under the read side with the named pool, or with
  // nullptr when there is none. For diagnostics and tests; fn must not call
  // back into the Registry.
  void inspect(std::string_view name, const std::function<void(const Pool*)>& fn) const;

 private:
  // The acknowledgement's constant part: epoch, protocol, version, ttl_ms.
  SharedBeatAck ack_shape() const;
  // REQUIRES: write side of lock_. The named pool, created when missing,
  // marked touched at `now`.
  Pool& pool_named(std::string_view name, TimePoint now);
  // REQUIRES: write side of lock_. Puts `pool` on the agenda at `at`
  // unless it is there already at or before that.
  void schedule(Pool& pool, TimePoint at);
  // REQUIRES: write side of lock_, `pool` taken off the agenda.
  // The sweep's look at one due pool: expires its members and leave
  // records, then reclaims it or puts it back on the agenda. Returns the
  // number of members expired.
  std::size_t visit(PoolTable::iterator it, TimePoint now, Deferred& deferred);
  // Milliseconds `pool` must stay untouched before it may go once vacant.
  std::uint64_t grace_ms(const Pool& pool) const;
  // The news of each watched pool for this beat's seen versions.
  // REQUIRES: either side of lock_ held.
  SharedPools collect_deltas(const proto::Beat& beat, Deferred& deferred) const;

  const std::uint64_t ttl_ms_;
  const std::uint64_t epoch_;

  // Guards pools_ and every Pool in it (except each pool's delta cache,
  // which its cache_mutex guards under the read side). Lock order: first.
  mutable core::RwLock lock_;
  PoolTable pools_;
  // Every pool by its agenda instant (Pool::visit); the pointers stay valid
  // because the table's nodes never move.
  std::set<std::pair<TimePoint, Pool*>> agenda_;
  // The revision a newly created pool starts at: above every revision any
  // reclaimed pool that changed reached; 0 until one has gone.
  std::uint64_t next_base_ = 0;
  // The most pools there were since the last trim (see kTrimAfterPools).
  std::size_t pools_peak_ = 0;
};

}  // namespace corvane::registry
