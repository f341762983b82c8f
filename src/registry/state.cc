#include "registry/state.h"

#include "proto/text.h"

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
std::optional<std::size_t> within_size_limits(const proto::Beat& beat) {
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
  const std::size_t state_len = proto::json_text_length(beat.state);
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
bool admit(Pool& pool, const proto::Beat& beat, std::size_t state_len, TimePoint now, std::uint64_t ttl_ms,
           Deferred& deferred) {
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
               proto::identical_value(record->member.state, beat.state)) {
      record->publication = beat.publication;
    } else {
      record->publication = beat.publication;
      record->member.url = beat.url;
      record->member.state = beat.state;
      record->member.ready = beat.ready;
      record->state_len = state_len;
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
    };
    pool.roster ^= proto::member_fingerprint(beat.id, inc);
    pool.records.emplace(beat.id, std::move(fresh));
    pool.bump(beat.id, deferred);
  }

  if (beat.slot && inc > floor) pool.floors[beat.id] = inc;
  return true;
}

}  // namespace

void Pool::bump(std::uint64_t id, Deferred& deferred) {
  ++revision;
  history.push_back(HistoryEntry{revision, id});
  while (history.size() > kHistoryLimit) history.pop_front();
  invalidate_cache(deferred);
  if (!waiters.empty()) {
    deferred.waiters.push_back(std::move(waiters));
    waiters.clear();
  }
}

void Pool::invalidate_cache(Deferred& deferred) {
  for (auto& entry : cache.entries) deferred.evicted.push_back(std::move(entry.delta));
  cache.entries.clear();
  cache.bytes = 0;
}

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

Pool& Registry::pool_named(std::string_view name) {
  auto it = pools_.find(name);
  if (it != pools_.end()) return it->second;
  return pools_.try_emplace(std::string(name)).first->second;
}

SharedBeatAck Registry::beat_shared(const proto::Beat& beat) { return beat_shared(beat, Clock::now()); }

SharedBeatAck Registry::beat_shared(const proto::Beat& beat, TimePoint now) {
  SharedBeatAck ack = ack_shape();
  const std::optional<std::size_t> state_len = within_size_limits(beat);
  if (!state_len) return ack;

  Deferred deferred;
  {
    std::unique_lock<core::RwLock> guard(lock_);
    Pool& pool = pool_named(beat.pool);
    ack.refused = apply_shape(pool, beat, deferred);
    if (!ack.refused) {
      ack.accepted = admit(pool, beat, *state_len, now, ttl_ms_, deferred);
      ack.pools = collect_deltas(beat, deferred);
    }
  }
  deferred.finish();
  return ack;
}

std::size_t Registry::sweep() { return sweep(Clock::now()); }

std::size_t Registry::sweep(TimePoint now) {
  Deferred deferred;
  std::size_t expired = 0;
  {
    std::unique_lock<core::RwLock> guard(lock_);
    std::vector<std::uint64_t> ids;
    for (auto& [name, pool] : pools_) {
      std::erase_if(pool.leaves, [now](const auto& entry) { return entry.second.expiry <= now; });
      std::erase_if(pool.waiters, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
      ids.clear();
      for (const auto& [id, record] : pool.records) {
        if (record.deadline <= now) ids.push_back(id);
      }
      for (std::uint64_t id : ids) {
        auto it = pool.records.find(id);
        pool.roster ^= proto::member_fingerprint(id, it->second.member.incarnation);
        pool.records.erase(it);
        pool.bump(id, deferred);
      }
      expired += ids.size();
    }
  }
  deferred.finish();
  return expired;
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

void Registry::inspect(std::string_view name, const std::function<void(const Pool*)>& fn) const {
  std::shared_lock<core::RwLock> guard(lock_);
  auto it = pools_.find(name);
  fn(it == pools_.end() ? nullptr : &it->second);
}

}  // namespace corvane::registry
