// The filter index: a small per-pool memo from (filter, require_ready) to
// the ascending ids of the members that match, so that routing the same
// filter again costs one hash lookup instead of a walk over the members.
//
// The memo never changes an answer: every id list it keeps was computed by
// Member::matches over the pool's members as they are, and the pool empties
// the memo whenever its members change. Filters it cannot key (arrays or
// objects as values, too many fields, too long) are left to the caller's
// own scan.
//
// FilterIndexCache is not thread-safe: CachedPool keeps it behind its own
// `filter_index` mutex and runs the scans outside that mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/value.h"

namespace corvane::membership {

// The memo's limits, reported by its statistics under the names given.
inline constexpr std::size_t kFilterIndexMaxEntries = 32;       // "max_entries"
inline constexpr std::size_t kFilterIndexMaxFields = 8;         // "max_fields"
inline constexpr std::size_t kFilterIndexMaxKeyBytes = 4096;    // "max_key_bytes"
inline constexpr std::size_t kFilterIndexMaxIdsPerEntry = 8192; // "max_ids_per_entry"
inline constexpr std::size_t kFilterIndexMaxBytes = 1048576;    // "max_bytes"
// Fixed part of an entry's byte estimate (128 + key bytes + 8 per id).
inline constexpr std::size_t kFilterIndexEntryOverhead = 128;

// Ascending member ids, shared and immutable: a caller may keep a list after
// the memo dropped or replaced its entry.
using IdList = std::shared_ptr<const std::vector<std::uint64_t>>;

// A hashable copy of one scalar filter value. Integers up to 2^63-1 (and
// every negative one) are I64, larger ones U64; doubles compare and hash by
// their bit pattern. So 1 and 1.0 are different keys (each still holds the
// ids Member::matches gives, which are the same).
class IndexedScalar {
 public:
  enum class Kind : std::uint8_t { Null, Bool, String, I64, U64, F64 };

  // Null for arrays and objects, which have no scalar.
  static std::optional<IndexedScalar> from_value(const proto::Value& v);

  Kind kind() const { return kind_; }
  // The scalar's share of a key's byte measure: Null 1, Bool 2, numbers 9,
  // String 1 + its byte length.
  std::size_t measure() const;
  std::uint64_t hash() const;

  bool operator==(const IndexedScalar& o) const {
    return kind_ == o.kind_ && bits_ == o.bits_ && text_ == o.text_;
  }

 private:
  Kind kind_ = Kind::Null;
  std::uint64_t bits_ = 0;  // bool, i64, u64 or the f64 bit pattern
  std::string text_;        // String only
};

// The memo's key: the filter's fields in ascending byte order of the names,
// and the readiness flag.
class IndexedFilterKey {
 public:
  // Null unless `filter` is an object of 1 to kFilterIndexMaxFields fields,
  // each with a scalar value, whose running key bytes (1, plus each name's
  // length and its scalar's measure) stay within kFilterIndexMaxKeyBytes.
  static std::optional<IndexedFilterKey> from_filter(const proto::Value& filter, bool require_ready);

  const std::vector<std::pair<std::string, IndexedScalar>>& fields() const { return fields_; }
  bool require_ready() const { return require_ready_; }
  // The key bytes measure above. Not part of the key's identity.
  std::size_t key_bytes() const { return key_bytes_; }
  std::uint64_t hash() const { return hash_; }

  bool operator==(const IndexedFilterKey& o) const {
    return require_ready_ == o.require_ready_ && fields_ == o.fields_;
  }

 private:
  std::vector<std::pair<std::string, IndexedScalar>> fields_;
  bool require_ready_ = false;
  std::size_t key_bytes_ = 0;
  std::uint64_t hash_ = 0;  // computed once, over fields_ and require_ready_
};

struct IndexedFilterKeyHash {
  std::size_t operator()(const IndexedFilterKey& k) const { return static_cast<std::size_t>(k.hash()); }
};

struct FilterIndexEntry {
  IdList ids;                   // never null
  std::size_t bytes = 0;        // 128 + key bytes + 8 per id
  std::uint64_t last_used = 0;  // clock at insertion or last hit
};

class FilterIndexCache {
 public:
  // A keyed lookup: advances the clock; a hit refreshes the entry, counts a
  // hit and returns its ids; a miss returns null and counts nothing.
  IdList lookup(const IndexedFilterKey& key);

  // After a miss's scan: counts a build, then keeps `ids` under `key` when
  // the limits allow (replacing an entry of the same key that another
  // reader stored meanwhile, evicting least recently used entries to make
  // room), else counts it uncached.
  // REQUIRES: ids not null
  void store(const IndexedFilterKey& key, const IdList& ids);

  // A filter that cannot be keyed was asked for.
  void note_fallback() { ++fallbacks_; }

  // Drops every entry and counts one invalidation, even when it was empty.
  void clear();

  // The 13 counters and limits, by their reported names.
  std::map<std::string, std::uint64_t> stats() const;

  std::size_t entry_count() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  // For tests of the clock's wrap-around, which no real run reaches.
  void debug_set_clock(std::uint64_t clock) { clock_ = clock; }

 private:
  // +1; from 2^64-1 it restarts at 1 and every entry's last_used becomes 0.
  void advance_clock();
  void drop(std::unordered_map<IndexedFilterKey, FilterIndexEntry, IndexedFilterKeyHash>::iterator it);

  std::unordered_map<IndexedFilterKey, FilterIndexEntry, IndexedFilterKeyHash> entries_;
  std::size_t bytes_ = 0;  // sum of the entries' estimates, at most kFilterIndexMaxBytes
  std::uint64_t clock_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t builds_ = 0;
  std::uint64_t evictions_ = 0;
  std::uint64_t invalidations_ = 0;
  std::uint64_t fallbacks_ = 0;
  std::uint64_t uncached_ = 0;
};

}  // namespace corvane::membership
