// What every fuzz target checks beyond "no crash":
//  - FUZZ_CHECK, which aborts with a message (libFuzzer keeps the input);
//  - message equality, field by field from the record declarations, with
//    member-state values compared by proto::same_value;
//  - the round trip of a decoded message: it re-encodes, decodes to an
//    equal message, and its encoding is a fixed point; a strict prefix of
//    that encoding runs out of input and a longer slice has trailing bytes;
//  - the decoder's outcome against a second decoder written from the rules
//    alone (reference.h): the same message, or a refusal for the same first
//    fault;
//  - the decoder's refusal texts: each must be one of the forms the codec
//    documents, naming records, fields and lengths that exist;
//  - the heap a decode uses: at most a fixed multiple of its input, however
//    large the counts the input declares (a peer must not be able to make
//    a reader allocate far more than the frame it sent).
#pragma once

#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "proto/record.h"
#include "proto/value.h"
#include "proto/wire.h"
#include "reference.h"

namespace corvane::fuzz {

using proto::Bytes;
using proto::ByteView;

[[noreturn]] inline void fail(const char* file, int line, const char* cond, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, cond, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                              \
  do {                                                                        \
    if (!(cond)) ::corvane::fuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

inline std::string hex(ByteView b, std::size_t max = 64) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t k = 0; k < b.size() && k < max; ++k) {
    if (k) s += ' ';
    s += kDigits[b[k] >> 4];
    s += kDigits[b[k] & 15];
  }
  if (b.size() > max) s += " ...";
  return s;
}

// ---- heap meter ------------------------------------------------------------------

// Bytes of heap in use and their high-water mark, kept by the sanitizer's
// allocation hooks. Single-threaded, like the targets.
struct Heap {
  static inline std::int64_t live = 0;
  static inline std::int64_t peak = 0;

  static void on_malloc(const volatile void*, std::size_t n) {
    live += static_cast<std::int64_t>(n);
    if (live > peak) peak = live;
  }
  static void on_free(const volatile void* p) {
    live -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
  }
  static bool install() { return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0; }
  static inline const bool installed = install();
};

// The largest growth of the heap while it lives.
class HeapWindow {
 public:
  HeapWindow() : start_(Heap::live) { Heap::peak = Heap::live; }
  std::size_t growth() const { return static_cast<std::size_t>(Heap::peak - start_); }

 private:
  std::int64_t start_;
};

// What a decode may hold at its peak: every decoded element costs a few
// dozen bytes of tree for each byte it took on the wire (a one-byte value
// becomes a 16-byte node, a two-byte map entry a tree node with its key),
// plus vector doubling and a fixed allowance.
inline constexpr std::size_t kHeapPerInputByte = 128;
inline constexpr std::size_t kHeapAllowance = 64 * 1024;

inline void check_heap(const HeapWindow& w, std::size_t input_size, ByteView input) {
  FUZZ_CHECK(Heap::installed, "the allocation hooks are not installed");
  FUZZ_CHECK(w.growth() <= kHeapPerInputByte * input_size + kHeapAllowance,
             "decoding " + std::to_string(input_size) + " bytes took " + std::to_string(w.growth()) +
                 " bytes of heap: " + hex(input));
}

// ---- equality ----------------------------------------------------------------

inline bool equal(const proto::Value& a, const proto::Value& b) { return proto::same_value(a, b); }
inline bool equal(const proto::Blob& a, const proto::Blob& b) { return a.bytes == b.bytes; }
inline bool equal(const proto::Nil&, const proto::Nil&) { return true; }
template <class T>
  requires(std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>)
bool equal(const T& a, const T& b) {
  return a == b;
}
template <class T>
bool equal(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
bool equal(const std::vector<T>& a, const std::vector<T>& b);
template <class V>
bool equal(const std::map<std::string, V>& a, const std::map<std::string, V>& b);
template <proto::Record T>
bool equal(const T& a, const T& b);

template <class T>
bool equal(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || equal(*a, *b);
}
template <class T>
bool equal(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!equal(a[k], b[k])) return false;
  }
  return true;
}
template <class V>
bool equal(const std::map<std::string, V>& a, const std::map<std::string, V>& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !equal(ia->second, ib->second)) return false;
  }
  return true;
}
template <proto::Record T>
bool equal(const T& a, const T& b) {
  return std::apply([&](const auto&... f) { return (equal(a.*(f.member), b.*(f.member)) && ...); },
                    proto::RecordFields<T>::fields);
}

// ---- refusal texts -------------------------------------------------------------

// The records a target decodes (nested ones included): their names, field
// names and field counts are all a refusal may mention.
class Vocabulary {
 public:
  template <proto::Record... Ts>
  static Vocabulary of() {
    Vocabulary v;
    (v.add<Ts>(), ...);
    return v;
  }

  // Checks one refusal of a decoder that was given `input_size` bytes.
  void check(const std::string& text, std::size_t input_size) const;

 private:
  template <proto::Record T>
  void add() {
    constexpr auto& fields = proto::RecordFields<T>::fields;
    std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    records_[std::string(proto::RecordFields<T>::name)] = n;
    counts_.insert(n);
    std::apply([&](const auto&... f) { (fields_.insert(std::string(f.name)), ...); }, fields);
  }

  bool type_expectation(std::string_view e) const;
  bool length_expectation(std::string_view e, std::uint64_t length) const;

  std::map<std::string, std::size_t> records_;
  std::set<std::string> fields_;
  std::set<std::size_t> counts_;
};

namespace detail {

inline bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool ends(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A decimal number with an optional minus sign, all of `s`.
inline std::optional<std::uint64_t> number(std::string_view s, bool allow_minus = false) {
  if (allow_minus && starts(s, "-")) s.remove_prefix(1);
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// What Item::describe() can say about the item found.
inline bool description(std::string_view d) {
  static const std::set<std::string_view> kFixed = {"unit value", "boolean `true`", "boolean `false`",
                                                    "byte array", "sequence",       "map",
                                                    "invalid UTF-8 string"};
  if (kFixed.count(d)) return true;
  if (starts(d, "integer `") && ends(d, "`")) {
    return number(d.substr(9, d.size() - 10), true).has_value();
  }
  if (starts(d, "floating point `") && ends(d, "`")) return d.size() > 17;
  if (starts(d, "string \"") && ends(d, "\"")) return d.size() >= 9;
  if (starts(d, "extension type ")) {
    auto n = number(d.substr(15), true);
    return n && *n <= 128;
  }
  return false;
}

}  // namespace detail

inline bool Vocabulary::type_expectation(std::string_view e) const {
  static const std::set<std::string_view> kExpected = {
      "field identifier", "a map",      "a sequence",      "a string",         "a boolean",
      "u64",              "u32",        "u16",             "u8",               "unit",
      "a byte array",     "a string key", "any valid JSON value", "variant identifier",
      "enum RpcStatus",   "enum RpcOperation", "unit variant"};
  if (kExpected.count(e)) return true;
  return detail::starts(e, "struct ") && records_.count(std::string(e.substr(7)));
}

inline bool Vocabulary::length_expectation(std::string_view e, std::uint64_t length) const {
  if (e == "map with a single key") return length != 1;
  if (!detail::starts(e, "struct ")) return false;
  for (const auto& [name, n] : records_) {
    std::string want = "struct " + name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    if (e == want) return length < n;
  }
  return false;
}

inline void Vocabulary::check(const std::string& text, std::size_t input_size) const {
  using detail::ends;
  using detail::starts;
  std::string_view t = text;
  FUZZ_CHECK(proto::valid_utf8(t), "refusal text is not UTF-8: " + hex(proto::as_bytes(t)));

  if (t == "unexpected end of MessagePack input" || t == "depth limit exceeded" ||
      t == "invalid MessagePack marker 0xc1" || t == "invalid value: invalid UTF-8, expected a string" ||
      t == "invalid value: invalid UTF-8, expected a string key") {
    return;
  }
  if (ends(t, " trailing byte(s) after the envelope")) {
    auto n = detail::number(t.substr(0, t.find(' ')));
    FUZZ_CHECK(n && *n > 0 && *n < input_size, "trailing count does not fit the input: " + text);
    return;
  }
  for (std::string_view tmpl : {"missing field `", "duplicate field `"}) {
    if (starts(t, tmpl) && ends(t, "`")) {
      auto name = std::string(t.substr(tmpl.size(), t.size() - tmpl.size() - 1));
      FUZZ_CHECK(fields_.count(name), "refusal names no field of these records: " + text);
      return;
    }
  }
  if (starts(t, "invalid length ")) {
    auto rest = t.substr(15);
    auto comma = rest.find(", expected ");
    FUZZ_CHECK(comma != std::string_view::npos, "malformed length refusal: " + text);
    auto n = detail::number(rest.substr(0, comma));
    FUZZ_CHECK(n && length_expectation(rest.substr(comma + 11), *n), "length refusal does not fit: " + text);
    return;
  }
  if (starts(t, "array had incorrect length, expected ")) {
    auto n = detail::number(t.substr(37));
    FUZZ_CHECK(n && counts_.count(*n), "array-length refusal names no field count: " + text);
    return;
  }
  if (starts(t, "invalid type: ") || starts(t, "invalid value: ")) {
    bool type = starts(t, "invalid type: ");
    auto rest = t.substr(type ? 14 : 15);
    // The found item's description may itself hold ", expected ": try every split.
    for (auto at = rest.find(", expected "); at != std::string_view::npos;
         at = rest.find(", expected ", at + 1)) {
      auto found = rest.substr(0, at);
      auto expected = rest.substr(at + 11);
      if (!detail::description(found)) continue;
      if (type && type_expectation(expected)) return;
      if (!type && detail::starts(found, "integer `") &&
          (expected == "u8" || expected == "u16" || expected == "u32" || expected == "u64" ||
           expected == "variant index 0 <= i < 8" || expected == "variant index 0 <= i < 3")) {
        return;
      }
    }
    fail(__FILE__, __LINE__, "type or value refusal", "undocumented form: " + text);
  }
  if (starts(t, "unknown variant `")) {
    static constexpr std::string_view kStatus =
        "`, expected one of `success`, `method_not_found`, `fenced`, `caller_fault`, "
        "`concurrency_refused`, `remote_error`, `malformed_protocol`, `internal`";
    static constexpr std::string_view kOperation = "`, expected one of `call`, `batch`, `blob_ack`";
    FUZZ_CHECK(ends(t, kStatus) || ends(t, kOperation), "unknown-variant refusal lists no enum: " + text);
    return;
  }
  fail(__FILE__, __LINE__, "documented refusal", "undocumented text: " + text);
}

// ---- round trip ------------------------------------------------------------------

// Checks what must hold of a message that decoded from some input.
template <class M>
void check_round_trip(const M& message) {
  namespace wire = proto::wire;
  auto body = wire::encode_message(message, wire::kMaxFrameLength);
  FUZZ_CHECK(body.ok(), "a decoded message does not encode: " + body.error().display());
  auto again = wire::decode_message<M>(*body);
  FUZZ_CHECK(again.ok(), "re-encoded message does not decode: " + again.error().display() + " from " + hex(*body));
  FUZZ_CHECK(equal(message, *again), "re-encoded message decodes to another: " + hex(*body));
  auto body2 = wire::encode_message(*again, wire::kMaxFrameLength);
  FUZZ_CHECK(body2.ok() && *body2 == *body, "the encoding is not a fixed point: " + hex(*body));

  // MessagePack is prefix-free: no strict prefix of a document is one.
  const ByteView whole(*body);
  for (std::size_t cut : {std::size_t{0}, whole.size() / 2, whole.size() - 1}) {
    auto part = wire::decode_message<M>(whole.first(cut));
    FUZZ_CHECK(!part.ok() && part.error().display() == "cannot decode MessagePack: unexpected end of MessagePack input",
               "a prefix of " + std::to_string(cut) + " bytes did not run out: " + hex(whole));
  }
  Bytes longer = *body;
  longer.insert(longer.end(), {0xc0, 0x01});
  auto extra = wire::decode_message<M>(longer);
  FUZZ_CHECK(!extra.ok() && extra.error().display() == "cannot decode MessagePack: 2 trailing byte(s) after the envelope",
             "two extra bytes were not refused as trailing: " + hex(longer));
}

// Decodes `input` as M; checks the refusal text or the round trip.
template <class M>
std::optional<M> decode_and_check(ByteView input, const Vocabulary& vocabulary) {
  HeapWindow heap;
  auto r = proto::wire::decode_message<M>(input);
  check_heap(heap, input.size(), input);
  auto expected = reference::decode<M>(input);
  if (!r.ok()) {
    const auto& e = r.error();
    FUZZ_CHECK(e.kind() == proto::wire::FrameError::Kind::Decode, "decoder gave a non-Decode error: " + e.display());
    FUZZ_CHECK(e.display() == "cannot decode MessagePack: " + e.text(), "Decode display: " + e.display());
    vocabulary.check(e.text(), input.size());
    const auto* refusal = std::get_if<reference::Refusal>(&expected);
    FUZZ_CHECK(refusal, "refused what the reference decoder reads: " + e.text() + " from " + hex(input));
    FUZZ_CHECK(reference::matches(e.text(), *refusal),
               "refused for another fault than the reference (" + reference::describe(*refusal) + "): " + e.text() +
                   " from " + hex(input));
    return std::nullopt;
  }
  const auto* value = std::get_if<proto::Value>(&expected);
  FUZZ_CHECK(value, "decoded what the reference refuses (" +
                        reference::describe(std::get<reference::Refusal>(expected)) + "): " + hex(input));
  FUZZ_CHECK(reference::identical(reference::tree(*r), *value),
             "decoded " + reference::tree(*r).dump() + ", the reference " + value->dump());
  check_round_trip(*r);
  return std::move(*r);
}

// The nesting position of the deepest part of `v` (a scalar at the top is
// at 0), computed the obvious recursive way as a reference for the
// registry's iterative depth rule.
inline std::size_t deepest(const proto::Value& v) {
  std::size_t d = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& el : v) d = std::max(d, 1 + deepest(el));
  }
  return d;
}

inline void check_depth_rule(const proto::Value& v) {
  bool within = deepest(v) <= proto::kMaxValueDepth;
  FUZZ_CHECK(proto::value_within_depth_limit(v) == within,
             "depth rule disagrees with the reference (deepest " + std::to_string(deepest(v)) + ")");
}

}  // namespace corvane::fuzz
