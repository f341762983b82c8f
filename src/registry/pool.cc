#include "registry/pool.h"

#include <algorithm>
#include <limits>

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

// Dead waiter references are dropped no sooner than at this many.
constexpr std::size_t kMinWaitersBeforeDrop = 8;

std::size_t add_sat(std::size_t a, std::size_t b) { return b > kMaxBytes - a ? kMaxBytes : a + b; }

std::size_t text_cost(std::size_t bytes) {
  return bytes > kMaxBytes / kTextFactor ? kMaxBytes : bytes * kTextFactor;
}

std::size_t member_cost(const Record& record) {
  std::size_t cost = add_sat(kMemberBaseBytes, record.state_len);
  return add_sat(cost, text_cost(record.member.url ? record.member.url->size() : 0));
}

}  // namespace

void Pool::bump(std::uint64_t id, Deferred& deferred) {
  ++revision;
  history.push_back(HistoryEntry{revision, id});
  invalidate_cache(deferred);
  if (!waiters.empty()) {
    deferred.waiters.push_back(std::move(waiters));
    waiters.clear();
    waiters_kept = 0;
  }
}

void Pool::invalidate_cache(Deferred& deferred) {
  for (auto& entry : cache.entries) deferred.evicted.push_back(std::move(entry.delta));
  cache.entries.clear();
  cache.bytes = 0;
  if (cache.oversize_full) deferred.evicted.push_back(std::move(cache.oversize_full));
  cache.oversize_full = nullptr;
}

void Pool::add_waiter(const std::shared_ptr<Waker>& waker) {
  if (waiters.size() >= std::max(kMinWaitersBeforeDrop, 2 * waiters_kept)) drop_dead_waiters();
  waiters.push_back(waker);
}

void Pool::drop_dead_waiters() {
  std::erase_if(waiters, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
  waiters_kept = waiters.size();
}

SharedDelta Pool::delta(std::optional<std::uint64_t> seen, Deferred& deferred) const {
  if (seen && *seen == revision) return nullptr;
  // The lowest seen revision the history can bring up to date: the one
  // before its oldest entry, or the current one when it holds none (a pool
  // that started above 0 knows nothing of the revisions below its base).
  const std::uint64_t covered_from = history.empty() ? revision : history.front().revision - 1;
  // Incremental only while the history still holds every change after
  // `seen`; a seen revision ahead of ours (a restarted registry) or one the
  // history no longer covers (or an earlier pool of the name had) gets the
  // whole pool.
  const bool incremental = seen && *seen < revision && *seen >= covered_from;

  std::lock_guard<std::mutex> guard(cache_mutex);
  for (const Cached& entry : cache.entries) {
    if (incremental ? entry.base == seen : !entry.base) return entry.delta;
  }
  if (!incremental && cache.oversize_full) return cache.oversize_full;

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
      cache.entries.erase(cache.entries.begin());
    }
    cache.entries.push_back(Cached{incremental ? seen : std::nullopt, delta, estimate});
    cache.bytes += estimate;
  } else if (!incremental) {
    cache.oversize_full = delta;
  }
  return delta;
}

}  // namespace corvane::registry
