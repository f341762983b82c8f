/*
 * Implements the snapshot roster and the identity parsing declared beside it. The constructor
 * sorts members by id once, then builds a parallel id vector for binary search and a map from slot
 * to member positions, XOR-ing each member's fingerprint as it goes. get_arc parses an identity
 * with identity_parts, tries the slot holders first and falls back to the id index.
 * serialized_states encodes lazily and stores the result under a mutex held only around the
 * pointer.
 */
#include "membership/frozen.h"

#include <algorithm>
#include <limits>
#include <utility>


namespace corvane::membership {

std::uint64_t fingerprint_of(std::span<const MemberRef> members) {
  std::uint64_t fp = 0;
  // XOR makes the result independent of member order; an empty span gives 0.
  for (const auto& m : members) fp ^= proto::member_fingerprint(m->id, m->incarnation);
  return fp;
}

namespace {

// Decimal u64: one optional leading "+", then at least one digit, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // v*10+digit overflows exactly when v > (max-digit)/10: for "18446744073709551616", v is
    // 1844674407370955161 before the last digit and (max-6)/10 is 1844674407370955160, so it is
    // rejected, while a final 5 is accepted.
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::optional<IdentityParts> identity_parts(std::string_view identity) {
  const auto hash = identity.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view head = identity.substr(0, hash);
  const auto slash = head.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The key comes after the head's last '/', so "a/b/7#3" gives pool "a/b", key 7, incarnation 3.
  const auto key = parse_u64(head.substr(slash + 1));
  const auto incarnation = parse_u64(identity.substr(hash + 1));
  if (!key || !incarnation) return std::nullopt;
  return IdentityParts{head.substr(0, slash), *key, *incarnation};
}

FrozenMembers::FrozenMembers(std::vector<MemberRef> members) : members_(std::move(members)) {
  auto by_id = [](const MemberRef& a, const MemberRef& b) { return a->id < b->id; };
  // The cache hands over lists already in id order; sorting is then skipped.
  if (!std::is_sorted(members_.begin(), members_.end(), by_id)) {
    std::sort(members_.begin(), members_.end(), by_id);
  }
  ids_.reserve(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const auto& m = *members_[i];
    ids_.push_back(m.id);
    // Positions arrive in id order, so each slot's list is ascending and its front is the
    // lowest-id holder.
    if (m.slot) by_slot_[*m.slot].push_back(i);
    fingerprint_ ^= proto::member_fingerprint(m.id, m.incarnation);
  }
}

MemberRef FrozenMembers::find_id(std::uint64_t id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return nullptr;
  return members_[static_cast<std::size_t>(it - ids_.begin())];
}

MemberRef FrozenMembers::get_arc(std::string_view pool, std::string_view identity) const {
  const auto parts = identity_parts(identity);
  if (!parts || parts->pool != pool) return nullptr;
  if (auto slot = by_slot_.find(parts->key); slot != by_slot_.end()) {
    for (std::size_t i : slot->second) {
      if (members_[i]->incarnation == parts->incarnation) return members_[i];
    }
  }
  MemberRef m = find_id(parts->key);
  if (!m || m->slot || m->incarnation != parts->incarnation) return nullptr;
  return m;
}

MemberRef FrozenMembers::slot_arc(std::uint64_t slot) const {
  auto it = by_slot_.find(slot);
  if (it == by_slot_.end()) return nullptr;
  // A slot's list is created only by a push, so it is never empty here.
  return members_[it->second.front()];
}

SharedBytes FrozenMembers::serialized_states() const {
  {
    std::lock_guard lock(states_mu_);
    // Fast path: the lock covers only the pointer read; encoding runs unlocked below.
    if (states_) return states_;
  }
  proto::Bytes out;
  proto::Writer w(out);
  w.array_header(members_.size());
  for (const auto& m : members_) proto::write_value(w, m->state);
  auto bytes = std::make_shared<const proto::Bytes>(std::move(out));
  if (bytes->size() <= kMaxCachedEncodingBytes) {
    std::lock_guard lock(states_mu_);
    // Another caller may have stored first; returning its bytes keeps one cached encoding.
    if (states_) return states_;
    states_ = bytes;
  }
  return bytes;
}

}  // namespace corvane::membership
