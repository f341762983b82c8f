/*
 * Keeps one pool's members from registry deltas and answers reader queries from indexes and lazily
 * built forms. apply() is the single writer: it edits members_ and the slot index, and drops every
 * derived form whenever the members change, so the next reader rebuilds it. Readers share the
 * id-list cells, which build the sorted id lists once. Snapshots, encodings, the digest and the
 * filter memo each sit behind their own mutex and are built from those lists. Choosing and
 * counting use the filter memo for keyable filters, the id lists when there is no filter, and a
 * full scan otherwise.
 */
#include "membership/cache.h"

#include <algorithm>

#include "membership/invariant.h"
#include "membership/siphash.h"
#include "membership/wyrand.h"

namespace corvane::membership {

namespace {

// Maps the readiness flag to the two-entry caches: 0 for all members, 1 for ready ones.
constexpr std::size_t index_of(bool require_ready) { return require_ready ? 1 : 0; }

// Only a non-empty object filters; null, arrays, scalars and an empty object select every member.
bool keyed_filter(const proto::Value& filter) { return filter.is_object() && !filter.empty(); }

}  // namespace

// Starts with a shared empty list, so methods_ is never null and apply() can dereference it in its
// first comparison.
CachedPool::CachedPool() : methods_(std::make_shared<const std::vector<std::string>>()) {}

// ---- writer -------------------------------------------------------------------

void CachedPool::invalidate_derived() {
  // The caller has exclusive access, so nobody waits on these; locking keeps
  // every access to the guarded fields under its mutex all the same.
  {
    std::lock_guard lock(serialized_mu_);
    serialized_ = {};
  }
  {
    std::lock_guard lock(frozen_mu_);
    frozen_ = {};
  }
  {
    std::lock_guard lock(digest_mu_);
    digest_.reset();
  }
  {
    std::lock_guard lock(filter_index_mu_);
    filter_index_.clear();
  }
}

// operator[] creates the slot's set on first use; filing an id twice leaves one entry.
void CachedPool::index(std::uint64_t slot, std::uint64_t id) { slots_[slot].insert(id); }

void CachedPool::unindex(std::uint64_t slot, std::uint64_t id) {
  if (slots_.empty()) return;
  auto it = slots_.find(slot);
  if (it == slots_.end()) return;
  it->second.erase(id);
  // Erasing an emptied set means a slot left with no holders is not found at all by get(), slot()
  // or slot_owned().
  if (it->second.empty()) slots_.erase(it);
}

void CachedPool::apply(proto::PoolDelta delta) {
  // Decided before anything changes; a full delta invalidates even with no members listed, because
  // the clear below changes the members.
  if (delta.full || !delta.changed.empty() || !delta.removed.empty()) invalidate_derived();
  if (delta.full) {
    members_.clear();
    slots_.clear();
  }

  bool membership_changed = false;
  bool readiness_changed = false;
  for (auto& m : delta.changed) {
    // The id, slot and readiness are copied out before m is moved into the shared record.
    const std::uint64_t id = m.id;
    const std::optional<std::uint64_t> new_slot = m.slot;
    const bool ready = m.ready;
    auto record = std::make_shared<const proto::Member>(std::move(m));
    // try_emplace inserts only a new id; for an existing id it leaves the old record in place, and
    // the record is replaced below.
    auto [it, inserted] = members_.try_emplace(id, record);
    if (inserted) {
      membership_changed = true;
      if (new_slot) index(*new_slot, id);
      continue;
    }
    // Same id: the new record replaces the old one whatever its incarnation.
    const MemberRef old = std::exchange(it->second, std::move(record));
    // A readiness flip changes only the ready list; the full list keeps the same ids.
    if (old->ready != ready) readiness_changed = true;
    // Example: slot 3 to slot 5 unfiles from 3 and files under 5; 3 to 3 touches neither; 3 to
    // none only unfiles.
    if (old->slot && old->slot != new_slot) unindex(*old->slot, id);
    if (new_slot && new_slot != old->slot) index(*new_slot, id);
  }
  // After the upserts, so that an id in both lists ends up removed.
  for (std::uint64_t id : delta.removed) {
    auto it = members_.find(id);
    if (it == members_.end()) continue;
    // Unfiled before the erase, while the record still gives its slot.
    if (it->second->slot) unindex(*it->second->slot, id);
    members_.erase(it);
    membership_changed = true;
  }

  // A full delta resets both lists even when it has the same members, since members_ was cleared
  // first.
  if (delta.full || membership_changed) {
    all_ids_.reset();
    ready_ids_.reset();
  } else if (readiness_changed) {
    ready_ids_.reset();
  }

  // Taken whatever the version is: whether to apply a delta at all is decided before this call.
  version_ = delta.version;
  roster_ = delta.roster;
  // An equal list keeps the shared one, so lists handed out earlier stay
  // identical and an unchanged delta allocates nothing.
  if (*methods_ != delta.methods) {
    methods_ = std::make_shared<const std::vector<std::string>>(std::move(delta.methods));
  }
  size_ = delta.size;
}

bool CachedPool::apply_unless_stale(proto::PoolDelta delta) {
  // Equal versions pass, so a redelivered delta of the current version is applied again.
  if (delta.version < version_) return false;
  apply(std::move(delta));
  return true;
}

// ---- lookups ------------------------------------------------------------------

const MemberRef& CachedPool::member_at(std::uint64_t id) const {
  auto it = members_.find(id);
  // An indexed id missing from members_ breaks the invariants, so this ends in impossible_state
  // rather than returning null.
  if (it == members_.end()) impossible_state("an indexed member id is missing from the cached pool");
  return it->second;
}

MemberRef CachedPool::find(std::uint64_t id) const {
  auto it = members_.find(id);
  return it == members_.end() ? nullptr : it->second;
}

const std::vector<std::uint64_t>& CachedPool::ids(bool require_ready) const {
  if (!require_ready) {
    // The sort gives ascending order, since unordered_map iterates in no particular order.
    return all_ids_.get([this] {
      std::vector<std::uint64_t> all;
      all.reserve(members_.size());
      for (const auto& entry : members_) all.push_back(entry.first);
      std::sort(all.begin(), all.end());
      return all;
    });
  }
  return ready_ids_.get([this] {
    std::vector<std::uint64_t> ready;
    // Taking the full list's cell inside this one follows the ready-then-all order; the result
    // stays ascending without a second sort.
    for (std::uint64_t id : ids(false)) {
      if (member_at(id)->ready) ready.push_back(id);
    }
    return ready;
  });
}

const proto::Member* CachedPool::get(std::string_view pool, std::string_view identity) const {
  // Example: "p/7#2" with pool "p" first looks among the holders of slot 7 for incarnation 2, then
  // for an unslotted member with id 7 and incarnation 2.
  const auto parts = identity_parts(identity);
  if (!parts || parts->pool != pool) return nullptr;
  if (auto holders = slots_.find(parts->key); holders != slots_.end()) {
    for (std::uint64_t id : holders->second) {
      const MemberRef& m = member_at(id);
      if (m->incarnation == parts->incarnation) return m.get();
    }
  }
  // A slotted member is named only by its slot, never by its id.
  auto it = members_.find(parts->key);
  // A member whose id is the key but which holds a slot is rejected here even when its incarnation
  // matches.
  if (it == members_.end() || it->second->slot || it->second->incarnation != parts->incarnation) return nullptr;
  return it->second.get();
}

MemberRef CachedPool::slot_owned(std::uint64_t slot, bool require_ready) const {
  auto holders = slots_.find(slot);
  if (holders == slots_.end()) return nullptr;
  // std::set iterates ascending, so the first holder that qualifies has the lowest id.
  for (std::uint64_t id : holders->second) {
    const MemberRef& m = member_at(id);
    if (!require_ready || m->ready) return m;
  }
  return nullptr;
}

const proto::Member* CachedPool::slot(std::uint64_t slot, bool require_ready) const {
  auto holders = slots_.find(slot);
  if (holders == slots_.end()) return nullptr;
  for (std::uint64_t id : holders->second) {
    const MemberRef& m = member_at(id);
    if (!require_ready || m->ready) return m.get();
  }
  return nullptr;
}

// ---- snapshots and encodings --------------------------------------------------

FrozenMembersRef CachedPool::native(bool require_ready) const {
  // The mutex is held through the build, so concurrent readers wait and then share the one
  // snapshot built.
  std::lock_guard lock(frozen_mu_);
  FrozenMembersRef& entry = frozen_[index_of(require_ready)];
  if (!entry) {
    const auto& list = ids(require_ready);
    std::vector<MemberRef> records;
    records.reserve(list.size());
    for (std::uint64_t id : list) records.push_back(member_at(id));
    entry = std::make_shared<const FrozenMembers>(std::move(records));
  }
  return entry;
}

FrozenPool CachedPool::filtered(const proto::Value& filter, bool require_ready) const {
  FrozenMembersRef snapshot;
  // An unkeyed filter reuses the cached native snapshot; a keyed one builds a fresh, uncached
  // snapshot on every call.
  if (!keyed_filter(filter)) {
    snapshot = native(require_ready);
  } else {
    std::vector<MemberRef> records;
    // Memo results are already ascending and matching; the fallback walks ids() so its order is
    // ascending too.
    if (IdList matched = matching_ids(filter, require_ready)) {
      records.reserve(matched->size());
      for (std::uint64_t id : *matched) records.push_back(member_at(id));
    } else {
      for (std::uint64_t id : ids(require_ready)) {
        const MemberRef& m = member_at(id);
        if (m->matches(filter)) records.push_back(m);
      }
    }
    snapshot = std::make_shared<const FrozenMembers>(std::move(records));
  }
  return FrozenPool{size_, std::move(snapshot), methods_, roster_, version_};
}

SerializedMembers CachedPool::serialized(bool require_ready) const {
  std::lock_guard lock(serialized_mu_);
  auto& entry = serialized_[index_of(require_ready)];
  // A hit copies the small struct; the bytes stay shared.
  if (entry) return *entry;

  const auto& list = ids(require_ready);
  proto::Bytes out;
  proto::Writer w(out);
  w.array_header(list.size());
  // XOR makes the fingerprint independent of order, and it covers exactly the members encoded.
  std::uint64_t fingerprint = 0;
  for (std::uint64_t id : list) {
    const proto::Member& m = *member_at(id);
    fingerprint ^= proto::member_fingerprint(m.id, m.incarnation);
    proto::write_member(w, m);
  }
  SerializedMembers result{std::make_shared<const proto::Bytes>(std::move(out)), fingerprint};
  // An oversized encoding is returned but not kept, so each later call encodes it again.
  if (result.bytes->size() <= kMaxCachedEncodingBytes) entry = result;
  return result;
}

std::uint64_t CachedPool::field_digest(std::span<const std::string> fields) const {
  std::lock_guard lock(digest_mu_);
  // std::equal over both ranges also compares lengths, so a prefix of the kept list is a miss.
  if (digest_ && std::equal(digest_->first.begin(), digest_->first.end(), fields.begin(), fields.end())) {
    return digest_->second;
  }

  SipHasher13 hasher;
  // Always covers all members, ascending, whatever readiness the caller cares about.
  for (std::uint64_t id : ids(false)) {
    const proto::Member& m = *member_at(id);
    hasher.write_u64_le(m.id);
    hasher.write_u64_le(m.incarnation);
    for (const std::string& name : fields) {
      if (name == "url") {
        // The presence flag tells a missing url from an empty one.
        hasher.write_u64_le(m.url ? 1 : 0);
        if (m.url) {
          hasher.write(*m.url);
          // The 0xFF after the url bytes separates them from the next field's input.
          hasher.write_u8(0xff);
        }
      } else if (name == "ready") {
        hasher.write_u8(m.ready ? 1 : 0);
      } else {
        if (m.state.is_object()) {
          const auto& obj = m.state.get_ref<const proto::Value::object_t&>();
          if (auto found = obj.find(name); found != obj.end()) {
            try {
              hasher.write(found->second.dump());
            } catch (const proto::Value::exception&) {
              impossible_state("member states always print as JSON");
            }
          }
        }
        // Ends each state field, so an absent key still adds one byte to the input.
        hasher.write_u8(0xff);
      }
    }
  }
  const std::uint64_t digest = hasher.finish();

  std::size_t name_bytes = 0;
  for (const auto& name : fields) name_bytes += name.size();
  // Lists beyond the bounds are digested but not kept, which bounds what digest_ holds.
  if (fields.size() <= kDigestMaxCachedFields && name_bytes <= kDigestMaxCachedFieldBytes) {
    // Replaces the previously kept list; only one list and its digest are remembered.
    digest_.emplace(std::vector<std::string>(fields.begin(), fields.end()), digest);
  }
  return digest;
}

// ---- filter index -------------------------------------------------------------

std::vector<std::uint64_t> CachedPool::scan_ids(const proto::Value& filter, bool require_ready) const {
  // Walks the map itself rather than the id list, which would cost one more
  // hash lookup per member, and sorts the (usually few) matches.
  std::vector<std::uint64_t> out;
  for (const auto& [id, m] : members_) {
    if ((!require_ready || m->ready) && m->matches(filter)) out.push_back(id);
  }
  // Sorting gives the ascending order that pick() and filtered() expect from memo results.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint64_t> CachedPool::debug_scan_ids(const proto::Value& filter, bool require_ready) const {
  if (keyed_filter(filter)) return scan_ids(filter, require_ready);
  return ids(require_ready);
}

IdList CachedPool::matching_ids(const proto::Value& filter, bool require_ready) const {
  const auto key = IndexedFilterKey::from_filter(filter, require_ready);
  // A filter that cannot be keyed is counted as a fallback, and the caller scans instead.
  if (!key) {
    std::lock_guard lock(filter_index_mu_);
    filter_index_.note_fallback();
    return nullptr;
  }
  {
    std::lock_guard lock(filter_index_mu_);
    if (IdList hit = filter_index_.lookup(*key)) return hit;
  }
  // The scan runs without the memo's mutex: other readers keep using the
  // memo meanwhile. The members cannot change (the caller holds the read
  // side of the cache lock), so the result is exact when it is stored.
  IdList built = std::make_shared<const std::vector<std::uint64_t>>(scan_ids(filter, require_ready));
  // Two readers that miss together may both scan and both store; the results are equal, since the
  // members cannot change under the read side.
  std::lock_guard lock(filter_index_mu_);
  filter_index_.store(*key, built);
  return built;
}

void CachedPool::clear_filter_index() const {
  std::lock_guard lock(filter_index_mu_);
  filter_index_.clear();
}

std::map<std::string, std::uint64_t> CachedPool::filter_index_stats() const {
  std::lock_guard lock(filter_index_mu_);
  return filter_index_.stats();
}

// ---- choosing and counting ----------------------------------------------------

const MemberRef* CachedPool::pick(const proto::Value& filter, bool require_ready, std::uint64_t& rng) const {
  if (keyed_filter(filter)) {
    if (IdList matched = matching_ids(filter, require_ready)) {
      if (matched->empty()) return nullptr;
      // Example: 5 matches, wyrand_below(rng, 5) gives an index 0 to 4 into the ascending matches.
      return &member_at((*matched)[wyrand_below(rng, matched->size())]);
    }
    // Unkeyable filter: single-slot reservoir sampling, one draw per match,
    // so each of the k matches is kept with probability 1/k.
    const MemberRef* chosen = nullptr;
    std::uint64_t seen = 0;
    for (const auto& entry : members_) {
      const MemberRef& m = entry.second;
      if (require_ready && !m->ready) continue;
      if (!m->matches(filter)) continue;
      ++seen;
      // Example: at the third match, a draw of 0 out of 3 replaces the choice with probability
      // 1/3.
      if (wyrand_below(rng, seen) == 0) chosen = &m;
    }
    // Zero matches means no draw was made, so rng is untouched and null is returned.
    return chosen;
  }
  const auto& list = ids(require_ready);
  // Returns before drawing, leaving rng untouched.
  if (list.empty()) return nullptr;
  return &member_at(list[wyrand_below(rng, list.size())]);
}

const proto::Member* CachedPool::choose(const proto::Value& filter, bool require_ready,
                                        std::uint64_t& rng) const {
  const MemberRef* m = pick(filter, require_ready, rng);
  return m ? m->get() : nullptr;
}

MemberRef CachedPool::choose_arc(const proto::Value& filter, bool require_ready, std::uint64_t& rng) const {
  const MemberRef* m = pick(filter, require_ready, rng);
  // Copies the shared record, so it stays valid after the read side is released and across later
  // deltas.
  return m ? *m : nullptr;
}

std::uint64_t CachedPool::count(const proto::Value& filter, bool require_ready) const {
  if (keyed_filter(filter)) {
    if (IdList matched = matching_ids(filter, require_ready)) return matched->size();
    // Without a memo entry, counts with the same test that pick() applies when sampling.
    std::uint64_t n = 0;
    for (const auto& entry : members_) {
      const MemberRef& m = entry.second;
      if ((!require_ready || m->ready) && m->matches(filter)) ++n;
    }
    return n;
  }
  // With no filter the cached id list answers in constant time.
  return ids(require_ready).size();
}

}  // namespace corvane::membership
