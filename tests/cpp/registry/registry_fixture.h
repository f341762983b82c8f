// A registry with a fixed epoch and lease, driven with explicit instants so
// that leases and expiries need no sleeping, plus beat builders and a copy
// of one pool's state taken under the registry's read lock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/beat.h"
#include "registry/state.h"

namespace corvane::registry::testing {

using namespace std::chrono_literals;

inline constexpr std::uint64_t kEpoch = 0x17d2c0ffee000001ull;
inline constexpr std::uint64_t kTtlMs = 5000;

inline proto::Beat beat(std::string pool, std::uint64_t id, std::uint64_t incarnation) {
  proto::Beat b;
  b.pool = std::move(pool);
  b.id = id;
  b.incarnation = incarnation;
  b.policy = "fifo";
  return b;
}

// A beat that only watches: it belongs to `home` and watches `watched`.
inline proto::Beat watcher(std::string watched, std::optional<std::uint64_t> seen, std::uint64_t id = 9000) {
  proto::Beat b = beat("watchers", id, 1);
  b.watch.push_back(watched);
  if (seen) b.seen[watched] = *seen;
  return b;
}

// What a test wants to see of one pool, copied under the read lock.
struct PoolView {
  bool exists = false;
  std::uint64_t revision = 0;
  std::uint64_t roster = 0;
  std::string policy;
  std::optional<std::uint64_t> size;
  std::vector<std::string> methods;
  std::vector<HistoryEntry> history;
  std::size_t records = 0;
  std::size_t waiters = 0;
  std::size_t leaves = 0;
  std::size_t cache_entries = 0;
  std::size_t cache_bytes = 0;
  std::optional<Record> record;  // of the id asked for
  std::optional<std::uint64_t> floor;
  std::optional<LeaveRecord> leave;
};

inline PoolView view(const Registry& reg, std::string_view pool, std::uint64_t id = 0) {
  PoolView v;
  reg.inspect(pool, [&](const Pool* p) {
    if (!p) return;
    v.exists = true;
    v.revision = p->revision;
    v.roster = p->roster;
    v.policy = p->policy;
    v.size = p->size;
    v.methods = p->methods;
    v.history.assign(p->history.begin(), p->history.end());
    v.records = p->records.size();
    v.waiters = p->waiters.size();
    v.leaves = p->leaves.size();
    {
      std::lock_guard<std::mutex> guard(p->cache_mutex);
      v.cache_entries = p->cache.entries.size();
      v.cache_bytes = p->cache.bytes;
    }
    if (auto it = p->records.find(id); it != p->records.end()) v.record = it->second;
    if (auto it = p->floors.find(id); it != p->floors.end()) v.floor = it->second;
    if (auto it = p->leaves.find(id); it != p->leaves.end()) v.leave = it->second;
  });
  return v;
}

class RegistryTest : public ::testing::Test {
 protected:
  Registry reg{kTtlMs, kEpoch};
  TimePoint t0 = Clock::now();

  SharedBeatAck send(const proto::Beat& b, TimePoint at) { return reg.beat_shared(b, at); }
  SharedBeatAck send(const proto::Beat& b) { return reg.beat_shared(b, t0); }
};

}  // namespace corvane::registry::testing
