// Small builders for the pool cache tests: members, deltas and filters
// written inline, so each test shows the pool it is about.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "membership/cache.h"
#include "proto/beat.h"

namespace corvane::membership::testing {

using proto::Member;
using proto::PoolDelta;
using proto::Value;

// Builds one member record. The defaults give a ready member at incarnation 1 with no slot, no url
// and a null state. Tests pass the arguments by position, so member(3, 1, false) is member 3,
// incarnation 1, not ready.
inline Member member(std::uint64_t id, std::uint64_t incarnation = 1, bool ready = true,
                     std::optional<std::uint64_t> slot = std::nullopt, Value state = nullptr,
                     std::optional<std::string> url = std::nullopt) {
  Member m;
  m.id = id;
  m.slot = slot;
  m.incarnation = incarnation;
  m.url = std::move(url);
  m.state = std::move(state);
  m.ready = ready;
  return m;
}

// The whole pool travels in changed with full set to true, and removed stays empty.
inline PoolDelta full(std::uint64_t version, std::vector<Member> members) {
  PoolDelta d;
  d.version = version;
  d.full = true;
  d.changed = std::move(members);
  return d;
}

// Leaves full at its default and lists removed ids apart from the changed members.
inline PoolDelta incremental(std::uint64_t version, std::vector<Member> changed,
                             std::vector<std::uint64_t> removed = {}) {
  PoolDelta d;
  d.version = version;
  d.changed = std::move(changed);
  d.removed = std::move(removed);
  return d;
}

// Keeps the order of the given list, so tests can compare against an exact id sequence.
inline std::vector<std::uint64_t> ids_of(const std::vector<MemberRef>& members) {
  std::vector<std::uint64_t> out;
  for (const auto& m : members) out.push_back(m->id);
  return out;
}

// at() throws std::out_of_range for a stat name the pool does not report, so a misspelt name fails
// the test instead of reading as zero.
inline std::uint64_t stat(const CachedPool& pool, const char* name) { return pool.filter_index_stats().at(name); }

}  // namespace corvane::membership::testing
