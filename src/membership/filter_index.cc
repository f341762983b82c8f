/*
 * Turns a filter object of scalar fields into a hashable key and caches one id list per key,
 * within limits on entry count, total bytes and ids per entry. IndexedScalar::from_value reduces
 * each field value to a kind plus 64 bits, with the text for strings.
 * IndexedFilterKey::from_filter builds the ordered fields, a byte measure and a chained hash, and
 * gives nothing for any filter it cannot index. FilterIndexCache::lookup and store share a logical
 * clock that stamps each entry's last use; store evicts the least recently used entries until the
 * new estimate fits.
 */
#include "membership/filter_index.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <string_view>

namespace corvane::membership {

namespace {

// splitmix64's finaliser: spreads every input bit over the whole word.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// The running hash is passed back in for each part, so a key's hash chains its fields in the order
// they are combined.
std::uint64_t combine(std::uint64_t h, std::uint64_t part) { return mix(h ^ (part + 0x9e3779b97f4a7c15ull)); }

// The result depends on the standard library's std::hash, so these hashes are only comparable
// within one process.
std::uint64_t text_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

std::optional<IndexedScalar> IndexedScalar::from_value(const proto::Value& v) {
  IndexedScalar s;
  switch (v.type()) {
    case proto::Value::value_t::null:
      s.kind_ = Kind::Null;
      return s;
    case proto::Value::value_t::boolean:
      s.kind_ = Kind::Bool;
      s.bits_ = v.get<bool>() ? 1 : 0;
      return s;
    case proto::Value::value_t::string:
      s.kind_ = Kind::String;
      s.text_ = v.get_ref<const std::string&>();
      return s;
    case proto::Value::value_t::number_integer:
      s.kind_ = Kind::I64;
      s.bits_ = static_cast<std::uint64_t>(v.get<std::int64_t>());
      return s;
    case proto::Value::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Unsigned values up to INT64_MAX become I64 with the same bits, so 5 read as unsigned and 5
      // read as signed share kind, bits and hash.
      s.kind_ = u > kI64Max ? Kind::U64 : Kind::I64;
      s.bits_ = u;
      return s;
    }
    case proto::Value::value_t::number_float:
      s.kind_ = Kind::F64;
      // The raw bit pattern is kept, so 0.0 and -0.0 differ, and 1.0 differs from the integer 1 by
      // kind.
      s.bits_ = std::bit_cast<std::uint64_t>(v.get<double>());
      return s;
    default:
      return std::nullopt;  // arrays, objects (and nothing else a state holds)
  }
}

// One tag byte plus the payload: Bool takes 2, a string 1 plus its length, any number 1 plus 8.
std::size_t IndexedScalar::measure() const {
  switch (kind_) {
    case Kind::Null:
      return 1;
    case Kind::Bool:
      return 2;
    case Kind::String:
      return 1 + text_.size();
    case Kind::I64:
    case Kind::U64:
    case Kind::F64:
      return 9;
  }
  return 9;
}

std::uint64_t IndexedScalar::hash() const {
  std::uint64_t h = combine(static_cast<std::uint64_t>(kind_), bits_);
  // For strings bits_ stays 0, so the text hash alone tells two strings apart.
  if (kind_ == Kind::String) h = combine(h, text_hash(text_));
  return h;
}

std::optional<IndexedFilterKey> IndexedFilterKey::from_filter(const proto::Value& filter, bool require_ready) {
  if (!filter.is_object()) return std::nullopt;
  const auto& obj = filter.get_ref<const proto::Value::object_t&>();
  if (obj.empty() || obj.size() > kFilterIndexMaxFields) return std::nullopt;
  IndexedFilterKey key;
  key.require_ready_ = require_ready;
  // Counts one byte up front; {"a": true} then measures 1 + 1 + 2 = 4.
  key.key_bytes_ = 1;
  key.fields_.reserve(obj.size());
  // The object's own order is ascending byte order of the names.
  for (const auto& [name, value] : obj) {
    auto scalar = IndexedScalar::from_value(value);
    if (!scalar) return std::nullopt;
    key.key_bytes_ += name.size() + scalar->measure();
    if (key.key_bytes_ > kFilterIndexMaxKeyBytes) return std::nullopt;
    key.fields_.emplace_back(name, std::move(*scalar));
  }
  // A different seed for each readiness keeps the same fields with and without require_ready
  // apart.
  std::uint64_t h = require_ready ? 1 : 2;
  for (const auto& [name, scalar] : key.fields_) h = combine(combine(h, text_hash(name)), scalar.hash());
  key.hash_ = h;
  return key;
}

void FilterIndexCache::advance_clock() {
  // On wraparound every existing stamp drops to 0 and the clock restarts at 1, so any entry
  // stamped later counts as newer.
  if (clock_ == std::numeric_limits<std::uint64_t>::max()) {
    clock_ = 1;
    for (auto& [k, e] : entries_) e.last_used = 0;
    return;
  }
  ++clock_;
}

void FilterIndexCache::drop(
    std::unordered_map<IndexedFilterKey, FilterIndexEntry, IndexedFilterKeyHash>::iterator it) {
  // The min keeps bytes_ from wrapping below zero.
  bytes_ -= std::min(bytes_, it->second.bytes);
  entries_.erase(it);
}

IdList FilterIndexCache::lookup(const IndexedFilterKey& key) {
  advance_clock();
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  it->second.last_used = clock_;
  ++hits_;
  return it->second.ids;
}

void FilterIndexCache::store(const IndexedFilterKey& key, const IdList& ids) {
  ++builds_;
  // Checked before the estimate so that the estimate cannot overflow.
  if (ids->size() > kFilterIndexMaxIdsPerEntry) {
    ++uncached_;
    return;
  }
  // With key_bytes 4 and 100 ids the estimate is the overhead plus 4 plus 800.
  const std::size_t estimate = kFilterIndexEntryOverhead + key.key_bytes() + 8 * ids->size();
  if (estimate > kFilterIndexMaxBytes) {
    ++uncached_;
    return;
  }
  // An existing entry for the same key is dropped first, so its bytes are not counted twice.
  if (auto same = entries_.find(key); same != entries_.end()) drop(same);
  while (!entries_.empty() &&
         (entries_.size() >= kFilterIndexMaxEntries || bytes_ + estimate > kFilterIndexMaxBytes)) {
    // Each eviction scans every entry for the smallest last_used, which is linear in the entry
    // count.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    drop(oldest);
    ++evictions_;
  }
  if (bytes_ + estimate > kFilterIndexMaxBytes) {
    ++uncached_;
    return;
  }
  // A fresh tick makes the new entry the most recently used.
  advance_clock();
  bytes_ += estimate;
  entries_.insert_or_assign(key, FilterIndexEntry{ids, estimate, clock_});
}

void FilterIndexCache::clear() {
  entries_.clear();
  bytes_ = 0;
  // Only entries and bytes reset; the hit, build and eviction counters keep growing.
  ++invalidations_;
}

std::map<std::string, std::uint64_t> FilterIndexCache::stats() const {
  return {
      {"entries", entries_.size()},
      {"bytes", bytes_},
      {"hits", hits_},
      {"builds", builds_},
      {"evictions", evictions_},
      {"invalidations", invalidations_},
      {"fallbacks", fallbacks_},
      {"uncached", uncached_},
      {"max_entries", kFilterIndexMaxEntries},
      {"max_fields", kFilterIndexMaxFields},
      {"max_key_bytes", kFilterIndexMaxKeyBytes},
      {"max_ids_per_entry", kFilterIndexMaxIdsPerEntry},
      {"max_bytes", kFilterIndexMaxBytes},
  };
}

}  // namespace corvane::membership
