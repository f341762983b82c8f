#include "registry/state.h"

#include "proto/text.h"

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <utility>

#include "core/clock.h"
#include "proto/member.h"
#include "proto/value.h"

namespace corvane::registry {

namespace {

// The beat's size limits, in their order. Returns the state's compact JSON
// length when every limit holds.
std::optional<std::size_t> within_size_limits(const proto::Beat& beat, const KnownState* known) {
  if (beat.pool.size() > kMaxPoolNameBytes) return std::nullopt;
  if (beat.incarnation > kMaxIncarnation) return std::nullopt;
  if (beat.watch.size() > kMaxWatch) return std::nullopt;
  for (const auto& name : beat.watch) {
    if (name.size() > kMaxWatchNameBytes) return std::nullopt;
  }
  if (beat.url && beat.url->size() > kMaxUrlBytes) return std::nullopt;
  if (beat.methods.size() > kMaxMethods) return std::nullopt;
  for (const auto& name : beat.methods) {
    if (name.size() > kMaxMethodNameBytes) return std::nullopt;
  }
  const std::size_t state_len = known ? known->json_len : proto::json_text_length(beat.state);
  if (state_len > kMaxStateBytes) return std::nullopt;
  return state_len;
}

std::string size_text(const std::optional<std::uint64_t>& size) {
  return size ? std::to_string(*size) : std::string("no size");
}

// Checks and updates the shape of the beat's pool. Returns the refusal
// text when the pool's members run another shape.
std::optional<std::string> apply_shape(Pool& pool, const proto::Beat& beat, Deferred& deferred) {
  if (!pool.records.empty()) {
    if (pool.policy != beat.policy) {
      return "pool " + proto::debug_quoted(beat.pool) + " is running as " + proto::debug_quoted(pool.policy) +
             ", this member says " + proto::debug_quoted(beat.policy);
    }
    if (beat.size && pool.size != beat.size) {
      return "pool " + proto::debug_quoted(beat.pool) + " was opened with size " + size_text(pool.size) +
             ", this member says " + std::to_string(*beat.size);
    }
    if (pool.methods.empty() && !beat.methods.empty()) {
      pool.invalidate_cache(deferred);
      pool.methods = beat.methods;
    }
    return std::nullopt;
  }
  // An empty pool takes the shape of whoever beats into it, even a beat
  // that is then rejected.
  if (pool.policy != beat.policy || pool.size != beat.size || pool.methods != beat.methods) {
    pool.invalidate_cache(deferred);
    pool.policy = beat.policy;
    pool.size = beat.size;
    pool.methods = beat.methods;
  }
  return std::nullopt;
}

// The reject rules, then the one way the beat applies. Returns whether the
// beat was accepted.
// Whether `record` holds the beat's state: by bytes when both encodings are
// known and equal, else by value.
bool same_state(const Record& record, const proto::Beat& beat, const KnownState* known) {
  if (known && record.state_encoded && record.state_encoding.size() == known->encoding.size() &&
      std::equal(known->encoding.begin(), known->encoding.end(), record.state_encoding.begin())) {
    return true;
  }
  return proto::identical_value(record.member.state, beat.state);
}

// Records the encoding of the state just copied into `record`.
void set_encoding(Record& record, const KnownState* known) {
  record.state_encoded = known != nullptr;
  if (known) {
    record.state_encoding.assign(known->encoding.begin(), known->encoding.end());
  } else {
    record.state_encoding.clear();
  }
}

bool admit(Pool& pool, const proto::Beat& beat, std::size_t state_len, const KnownState* known, TimePoint now,
           std::uint64_t ttl_ms, Deferred& deferred) {
  const std::uint64_t inc = beat.incarnation;
  auto rec_it = pool.records.find(beat.id);
  Record* record = rec_it == pool.records.end() ? nullptr : &rec_it->second;
  auto floor_it = pool.floors.find(beat.id);
  const std::uint64_t floor = floor_it == pool.floors.end() ? 0 : floor_it->second;
  const LeaveRecord* leave = nullptr;
  if (!beat.leaving) {
    auto leave_it = pool.leaves.find(beat.id);
    if (leave_it != pool.leaves.end()) leave = &leave_it->second;
  }

  // An exclusive member never replaces a live record of its id, not even
  // an older incarnation.
  if (beat.exclusive && record && record->member.incarnation != inc) return false;
  if (inc < floor) return false;
  if (leave && leave->incarnation >= inc) return false;
  if (record && record->member.incarnation > inc) return false;

  const TimePoint deadline = core::saturating_deadline(now, ttl_ms);
  if (beat.leaving) {
    if (record) {
      pool.roster ^= proto::member_fingerprint(record->member.id, record->member.incarnation);
      pool.records.erase(rec_it);
      pool.bump(beat.id, deferred);
    }
    // A late leaving beat of an older incarnation must not lower the bar a
    // newer one set: that would let the newer, departed incarnation back in.
    auto [it, inserted] = pool.leaves.try_emplace(beat.id, LeaveRecord{inc, deadline});
    if (!inserted) it->second = LeaveRecord{std::max(it->second.incarnation, inc), deadline};
  } else if (record && record->member.incarnation == inc) {
    record->deadline = deadline;
    if (record->publication && (!beat.publication || *beat.publication <= *record->publication)) {
      // Older or unnumbered publication: the published fields stay.
    } else if (record->member.url == beat.url && record->member.ready == beat.ready &&
               same_state(*record, beat, known)) {
      record->publication = beat.publication;
    } else {
      record->publication = beat.publication;
      record->member.url = beat.url;
      record->member.state = beat.state;
      record->member.ready = beat.ready;
      record->state_len = state_len;
      set_encoding(*record, known);
      pool.bump(beat.id, deferred);
    }
  } else {
    if (record) {
      pool.roster ^= proto::member_fingerprint(record->member.id, record->member.incarnation);
      pool.records.erase(rec_it);
    }
    Record fresh{
        .member = proto::Member{.id = beat.id,
                                .slot = beat.slot,
                                .incarnation = inc,
                                .url = beat.url,
                                .state = beat.state,
                                .ready = beat.ready},
        .publication = beat.publication,
        .deadline = deadline,
        .state_len = state_len,
        .state_encoding = {},
        .state_encoded = false,
    };
    set_encoding(fresh, known);
    pool.roster ^= proto::member_fingerprint(beat.id, inc);
    pool.records.emplace(beat.id, std::move(fresh));
    pool.bump(beat.id, deferred);
  }

  if (beat.slot && inc > floor) pool.floors[beat.id] = inc;
  return true;
}

}  // namespace

Registry::Registry(std::uint64_t ttl_ms, std::uint64_t epoch) : ttl_ms_(ttl_ms), epoch_(epoch) {}

Registry::Registry(std::uint64_t ttl_ms) : Registry(ttl_ms, wall_clock_epoch()) {}

std::uint64_t Registry::wall_clock_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 1;
  return static_cast<std::uint64_t>(ns) | 1u;
}

SharedBeatAck Registry::ack_shape() const {
  SharedBeatAck ack;
  ack.epoch = epoch_;
  ack.ttl_ms = ttl_ms_;
  return ack;
}

Pool& Registry::pool_named(std::string_view name, TimePoint now) {
  auto it = pools_.find(name);
  if (it == pools_.end()) {
    it = pools_.try_emplace(std::string(name), next_base_).first;
    it->second.key = &it->first;
    pools_peak_ = std::max(pools_peak_, pools_.size());
    schedule(it->second, core::saturating_deadline(now, grace_ms(it->second)));
  }
  it->second.touched = std::max(it->second.touched, now);
  return it->second;
}

void Registry::schedule(Pool& pool, TimePoint at) {
  if (at >= pool.visit) return;
  if (pool.visit != TimePoint::max()) agenda_.erase({pool.visit, &pool});
  agenda_.emplace(at, &pool);
  pool.visit = at;
}

std::uint64_t Registry::grace_ms(const Pool& pool) const {
  const auto quiet = static_cast<std::uint64_t>(kQuietGrace.count());
  if (pool.history.empty()) return std::min(ttl_ms_, quiet);
  return ttl_ms_ > std::numeric_limits<std::uint64_t>::max() / kReclaimLeases
             ? std::numeric_limits<std::uint64_t>::max()
             : ttl_ms_ * kReclaimLeases;
}

SharedBeatAck Registry::beat_shared(const proto::Beat& beat) { return beat_shared(beat, Clock::now()); }

SharedBeatAck Registry::beat_shared(const proto::Beat& beat, TimePoint now) {
  return beat_shared(beat, now, nullptr);
}

SharedBeatAck Registry::beat_shared(const proto::Beat& beat, TimePoint now, const KnownState* known) {
  SharedBeatAck ack = ack_shape();
  const std::optional<std::size_t> state_len = within_size_limits(beat, known);
  if (!state_len) return ack;

  Deferred deferred;
  {
    std::unique_lock<core::RwLock> guard(lock_);
    Pool& pool = pool_named(beat.pool, now);
    ack.refused = apply_shape(pool, beat, deferred);
    if (!ack.refused) {
      ack.accepted = admit(pool, beat, *state_len, known, now, ttl_ms_, deferred);
      // An accepted beat set a lease or a leave record ending then.
      if (ack.accepted) schedule(pool, core::saturating_deadline(now, ttl_ms_));
      ack.pools = collect_deltas(beat, deferred);
    }
  }
  deferred.finish();
  return ack;
}

std::size_t Registry::sweep() { return sweep(Clock::now()); }

std::size_t Registry::sweep(TimePoint now) {
  std::size_t expired = 0;
  bool trim = false;
  for (bool more = true; more;) {
    Deferred deferred;
    {
      std::unique_lock<core::RwLock> guard(lock_);
      for (std::size_t k = 0; k < kSweepBatch && !agenda_.empty() && agenda_.begin()->first <= now; ++k) {
        Pool* pool = agenda_.begin()->second;
        agenda_.erase(agenda_.begin());
        pool->visit = TimePoint::max();
        expired += visit(pools_.find(*pool->key), now, deferred);
      }
      more = !agenda_.empty() && agenda_.begin()->first <= now;
      if (!more && pools_peak_ >= pools_.size() + kTrimAfterPools && pools_.size() <= pools_peak_ / 4) {
        pools_peak_ = pools_.size();
        trim = true;
      }
    }
    // Between batches, beats waiting for the lock get in.
    deferred.finish();
  }
#ifdef __GLIBC__
  if (trim) ::malloc_trim(0);
#endif
  return expired;
}

std::size_t Registry::visit(PoolTable::iterator it, TimePoint now, Deferred& deferred) {
  Pool& pool = it->second;
  std::erase_if(pool.leaves, [now](const auto& entry) { return entry.second.expiry <= now; });
  pool.drop_dead_waiters();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, record] : pool.records) {
    if (record.deadline <= now) ids.push_back(id);
  }
  for (std::uint64_t id : ids) {
    auto rec = pool.records.find(id);
    pool.roster ^= proto::member_fingerprint(id, rec->second.member.incarnation);
    pool.records.erase(rec);
    pool.bump(id, deferred);
  }
  if (!ids.empty()) pool.touched = std::max(pool.touched, now);

  const TimePoint quiet_until = core::saturating_deadline(pool.touched, grace_ms(pool));
  const bool vacant = pool.vacant();
  if (vacant && quiet_until <= now) {
    // Only a pool that changed leaves revisions a member could mistake for
    // a later pool's: one still at its base was empty at that revision,
    // as a new pool there is, so it leaves the base where it is.
    if (pool.revision != pool.base) next_base_ = std::max(next_base_, pool.revision + 1);
    pool.invalidate_cache(deferred);
    pools_.erase(it);
    return ids.size();
  }
  TimePoint next = TimePoint::max();
  for (const auto& [id, record] : pool.records) next = std::min(next, record.deadline);
  for (const auto& [id, leave] : pool.leaves) next = std::min(next, leave.expiry);
  if (pool.records.empty() && pool.leaves.empty() && pool.floors.empty()) {
    // Vacant but touched lately: due at the end of its grace. Held by a
    // parked connection: looked at again a grace later.
    next = std::min(next, vacant ? quiet_until : core::saturating_deadline(now, grace_ms(pool)));
  }
  // Never due again within this sweep, which would loop. A pool with
  // floors and nothing else stays for good and goes off the agenda.
  if (next <= now) next = core::saturating_deadline(now, 1);
  if (next != TimePoint::max()) schedule(pool, next);
  return ids.size();
}

Snapshot Registry::snapshot() const {
  std::shared_lock<core::RwLock> guard(lock_);
  Snapshot out;
  out.reserve(pools_.size());
  for (const auto& [name, pool] : pools_) {
    out.emplace(name, PoolSnapshot{pool.revision, pool.roster, pool.records.size()});
  }
  return out;
}

std::size_t Registry::pool_count() const {
  std::shared_lock<core::RwLock> guard(lock_);
  return pools_.size();
}

std::size_t Registry::parked_beats() const {
  // Compared by owner, never locked: locking could make this the last
  // owner of a waker and run its destructor under the registry lock.
  std::set<std::weak_ptr<Waker>, std::owner_less<>> live;
  std::shared_lock<core::RwLock> guard(lock_);
  for (const auto& [name, pool] : pools_) {
    for (const auto& waiter : pool.waiters) {
      if (!waiter.expired()) live.insert(waiter);
    }
  }
  return live.size();
}

void Registry::inspect(std::string_view name, const std::function<void(const Pool*)>& fn) const {
  std::shared_lock<core::RwLock> guard(lock_);
  auto it = pools_.find(name);
  fn(it == pools_.end() ? nullptr : &it->second);
}

SharedPools Registry::collect_deltas(const proto::Beat& beat, Deferred& deferred) const {
  SharedPools out;
  for (const auto& name : beat.watch) {
    auto it = pools_.find(name);
    auto seen = beat.seen.find(name);
    if (it == pools_.end()) {
      // A member holding a revision of a pool that is gone (reclaimed, or
      // never here) still shows what it saw: it learns that the pool is
      // empty, as a full delta at the revision a new pool of the name would
      // start at. It is news once: holding that revision, it gets nothing.
      // Until a pool that changed has been reclaimed (the base is still 0)
      // no member can hold a revision of one that is gone, and a missing
      // pool is no news, as on a registry that never reclaimed anything.
      if (next_base_ != 0 && seen != beat.seen.end() && seen->second != next_base_) {
        auto empty = std::make_shared<proto::PoolDelta>();
        empty->version = next_base_;
        empty->full = true;
        out.insert_or_assign(name, std::move(empty));
      }
      continue;
    }
    SharedDelta delta = it->second.delta(
        seen == beat.seen.end() ? std::nullopt : std::optional<std::uint64_t>(seen->second), deferred);
    if (delta) out.insert_or_assign(name, std::move(delta));
  }
  return out;
}

SharedPools Registry::deltas_shared_for(const proto::Beat& beat) const {
  SharedPools out;
  Deferred deferred;
  {
    std::shared_lock<core::RwLock> guard(lock_);
    out = collect_deltas(beat, deferred);
  }
  deferred.finish();
  return out;
}

void Registry::park(std::span<const std::string> names, const std::shared_ptr<Waker>& waker) {
  const TimePoint now = Clock::now();
  std::unique_lock<core::RwLock> guard(lock_);
  for (const auto& name : names) {
    Pool& pool = pool_named(name, now);
    pool.add_waiter(waker);
    // Looked at once the hold is surely over, to reclaim a pool only
    // parked connections held.
    schedule(pool, core::saturating_deadline(now, grace_ms(pool)));
  }
}

}  // namespace corvane::registry
