#include "registry/delta.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "registry/state.h"

namespace corvane::registry {

namespace {

constexpr std::size_t kMaxBytes = std::numeric_limits<std::size_t>::max();

// Weights of a delta's size estimate. The estimate bounds a cache's memory
// roughly, from lengths known at admission, without encoding anything.
constexpr std::size_t kDeltaBaseBytes = 256;
constexpr std::size_t kMemberBaseBytes = 256;
constexpr std::size_t kTextFactor = 6;
constexpr std::size_t kMethodBytes = 3;
constexpr std::size_t kRemovedIdBytes = 21;

std::size_t add_sat(std::size_t a, std::size_t b) { return b > kMaxBytes - a ? kMaxBytes : a + b; }

std::size_t text_cost(std::size_t bytes) {
  return bytes > kMaxBytes / kTextFactor ? kMaxBytes : bytes * kTextFactor;
}

std::size_t member_cost(const Record& record) {
  std::size_t cost = add_sat(kMemberBaseBytes, record.state_len);
  return add_sat(cost, text_cost(record.member.url ? record.member.url->size() : 0));
}

}  // namespace

void Deferred::finish() {
  // Taken out first, so that a waker's callback sees an empty Deferred.
  auto lists = std::move(waiters);
  auto released = std::move(evicted);
  waiters.clear();
  evicted.clear();
  for (auto& list : lists) {
    for (auto& weak : list) {
      if (auto waker = weak.lock()) waker->signal();
    }
  }
  released.clear();
}

SharedDelta Pool::delta(std::optional<std::uint64_t> seen, Deferred& deferred) const {
  if (seen && *seen == revision) return nullptr;
  const std::uint64_t oldest = history.empty() ? 0 : history.front().revision;
  // Incremental only while the history still holds every change after
  // `seen`; a seen revision ahead of ours (a restarted registry) or one the
  // history no longer covers gets the whole pool.
  const bool incremental = seen && *seen < revision && *seen + 1 >= oldest;

  std::lock_guard<std::mutex> guard(cache_mutex);
  for (const Cached& entry : cache.entries) {
    if (incremental ? entry.base == seen : !entry.base) return entry.delta;
  }

  auto built = std::make_shared<proto::PoolDelta>();
  built->version = revision;
  built->roster = roster;
  built->policy = policy;
  built->methods = methods;
  built->size = size;
  std::size_t estimate = add_sat(kDeltaBaseBytes, text_cost(policy.size()));
  for (const auto& name : methods) estimate = add_sat(estimate, add_sat(text_cost(name.size()), kMethodBytes));

  if (incremental) {
    const auto count = static_cast<std::size_t>(revision - *seen);  // <= history.size()
    std::vector<std::uint64_t> ids;
    ids.reserve(count);
    for (auto it = history.end() - static_cast<std::ptrdiff_t>(count); it != history.end(); ++it) {
      ids.push_back(it->id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::uint64_t id : ids) {
      auto rec = records.find(id);
      if (rec != records.end()) {
        built->changed.push_back(rec->second.member);
        estimate = add_sat(estimate, member_cost(rec->second));
      } else {
        built->removed.push_back(id);
        estimate = add_sat(estimate, kRemovedIdBytes);
      }
    }
    built->full = false;
  } else {
    built->changed.reserve(records.size());
    for (const auto& [id, record] : records) {
      built->changed.push_back(record.member);
      estimate = add_sat(estimate, member_cost(record));
    }
    built->full = true;
  }

  SharedDelta delta = std::move(built);
  if (estimate <= kDeltaCacheBytes) {
    while (!cache.entries.empty() &&
           (cache.entries.size() >= kDeltaCacheEntries || cache.bytes + estimate > kDeltaCacheBytes)) {
      cache.bytes -= cache.entries.front().bytes;
      deferred.evicted.push_back(std::move(cache.entries.front().delta));
      cache.entries.pop_front();
    }
    cache.entries.push_back(Cached{incremental ? seen : std::nullopt, delta, estimate});
    cache.bytes += estimate;
  }
  return delta;
}

SharedPools Registry::collect_deltas(const proto::Beat& beat, Deferred& deferred) const {
  SharedPools out;
  for (const auto& name : beat.watch) {
    auto it = pools_.find(name);
    if (it == pools_.end()) continue;
    auto seen = beat.seen.find(name);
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
  std::unique_lock<core::RwLock> guard(lock_);
  for (const auto& name : names) pool_named(name).waiters.push_back(waker);
}

}  // namespace corvane::registry
