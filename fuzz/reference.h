// A second decoder, written from the MessagePack format and the protocol's
// decoding rules alone (it shares no code with proto/'s cursor, record codec
// or value reader). The targets run it beside proto's decoders on every
// input and require the same outcome: the same message, or a refusal for
// the same first fault with the same documented text.
//
// Records are described at run time by a Schema built from their RecordFields
// declarations (names, field order, missing-field rules, field types), so
// the rules are written here once, independently, and the tables are not.
//
// Decoded messages are compared as trees (proto::Value): a record becomes an
// object of all its fields (missing ones at their defaults), an absent
// optional null, a list an array, a byte string an array of numbers, an
// enumeration its number.
//
// Reading order, as the rules fix it: a value header is read in full before
// its type is judged (a str, bin or ext payload is taken; a container's
// declared count is checked against the bytes left, one byte per element
// at least, and then its level is counted; an extension value counts one
// level); a map's entries are read in order, a record's missing fields are
// judged after its map or array ends.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/record.h"
#include "proto/rpc.h"
#include "proto/value.h"

namespace corvane::fuzz::reference {

using proto::Value;

// ---- outcomes -----------------------------------------------------------------

enum class Fault : std::uint8_t {
  kEnd,        // input ended inside a value
  kMarker,     // 0xc1
  kDepth,      // a container at level 1024
  kType,       // "invalid type: {found}, expected {text}"
  kValue,      // "invalid value: {found}, expected {text}"
  kUtf8,       // "invalid value: invalid UTF-8, expected {text}"
  kExact,      // a text fixed in full: missing, duplicate, lengths, trailing bytes
  kVariant,    // "unknown variant `{}`, expected one of {text}"
};

struct Refusal {
  Fault fault;
  std::string text;  // the expected part, or the whole text for kExact
};

// Builds a short label for logs from a refusal, so kNames must stay in the order Fault declares
// its values; for example, a kType refusal with text "a string" reads "invalid type [a string]".
inline std::string describe(const Refusal& r) {
  static constexpr const char* kNames[] = {"end of input", "invalid marker", "depth", "invalid type",
                                           "invalid value", "invalid UTF-8", "exact text", "unknown variant"};
  return std::string(kNames[static_cast<int>(r.fault)]) + " [" + r.text + "]";
}

// The size test runs first, so the offset s.size() - tail.size() never wraps when tail is longer
// than s.
inline bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the decoder's refusal text is the one `r` stands for.
inline bool matches(const std::string& text, const Refusal& r) {
  // For kType, kValue and kVariant, only the fixed opening and the expected tail are compared; the
  // found part between them may be anything. A kType refusal with text "a boolean" matches
  // "invalid type: integer `5`, expected a boolean".
  switch (r.fault) {
    case Fault::kEnd:
      return text == "unexpected end of MessagePack input";
    case Fault::kMarker:
      return text == "invalid MessagePack marker 0xc1";
    case Fault::kDepth:
      return text == "depth limit exceeded";
    case Fault::kType:
      return text.rfind("invalid type: ", 0) == 0 && ends_with(text, ", expected " + r.text);
    case Fault::kValue:
      return text.rfind("invalid value: ", 0) == 0 && ends_with(text, ", expected " + r.text) &&
             text.rfind("invalid value: invalid UTF-8", 0) != 0;
    case Fault::kUtf8:
      return text == "invalid value: invalid UTF-8, expected " + r.text;
    case Fault::kExact:
      return text == r.text;
    case Fault::kVariant:
      // The unknown name between the backticks is not compared; only the list of known variants
      // after it must agree.
      return text.rfind("unknown variant `", 0) == 0 && ends_with(text, "`, expected one of " + r.text);
  }
  // Reached only when fault holds a number outside the declared enumerators.
  return false;
}

// RFC 3629: the byte ranges of each well-formed sequence.
inline bool utf8(const std::uint8_t* p, std::size_t n) {
  // Each lead byte sets the sequence length and the allowed range of the second byte; every later
  // byte of the sequence must lie in 0x80..0xbf. An empty input returns true without reading p.
  std::size_t k = 0;
  while (k < n) {
    const std::uint8_t b = p[k];
    std::size_t len;
    // The narrower second-byte ranges for E0, ED, F0 and F4 refuse overlong forms, UTF-16
    // surrogates and code points above U+10FFFF. Lead bytes C0, C1, F5..FF and lone continuation
    // bytes fall to the final else.
    std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
    if (b <= 0x7f) {
      ++k;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // k < n holds here, so n - k cannot wrap, and a truncated sequence is refused before p[k + 1]
    // is read. For example, "E2 82" at the very end gives n - k = 2 < 3, so the result is false.
    if (n - k < len || p[k + 1] < lo || p[k + 1] > hi) return false;
    for (std::size_t j = 2; j < len; ++j) {
      if (p[k + j] < 0x80 || p[k + j] > 0xbf) return false;
    }
    k += len;
  }
  return true;
}

// Equal kinds and equal values at every place; doubles bit for bit.
inline bool identical(const Value& a, const Value& b) {
  // Kinds are compared before values, so equal numbers stored under different Value kinds still
  // differ.
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    // Comparing the bit patterns makes 0.0 and -0.0 differ and makes a NaN equal to a NaN with the
    // same bits, where == would say the opposite in both cases.
    return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!identical(a[k], b[k])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in step, so their keys must come out in the same iteration order as
    // well as hold equal values.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !identical(ia.value(), ib.value())) return false;
    }
    return true;
  }
  // Every other kind, strings and integers included, uses Value's own equality.
  return a == b;
}

// ---- schemas ------------------------------------------------------------------

struct Schema;
using SchemaPtr = std::shared_ptr<const Schema>;

// One field of a record schema. required comes from the field's missing rule being
// proto::kRequired; fallback is copied into the decoded tree when a field that is not required is
// absent.
struct FieldSchema {
  std::string name;
  bool required = true;
  SchemaPtr schema;
  Value fallback;  // the tree of the field's default
};

// One node per C++ type. Nodes are shared through schema_of's statics, so a type used in several
// places gets the same node. Each field below is meaningful only for the kinds named beside it.
// variants is indexed by the enumeration's number.
struct Schema {
  enum class Kind : std::uint8_t { kUnsigned, kBool, kText, kNil, kBytes, kState, kOptional, kList, kMap, kRecord, kEnum };
  Kind kind;
  std::uint64_t max = 0;       // kUnsigned
  std::string number_name;     // kUnsigned: "u64" ...
  SchemaPtr inner;             // kOptional, kList, kMap
  std::string name;            // kRecord, kEnum
  std::vector<FieldSchema> fields;      // kRecord
  std::vector<std::string> variants;    // kEnum
};

// The tree of a decoded C++ message (see the header comment).
inline Value tree(std::uint64_t v) { return v; }
// Narrower unsigned values are widened to std::uint64_t, the form the decoder stores for every
// kUnsigned schema, so identical() sees the same kind on both sides.
inline Value tree(std::uint32_t v) { return std::uint64_t{v}; }
inline Value tree(std::uint16_t v) { return std::uint64_t{v}; }
inline Value tree(bool v) { return v; }
inline Value tree(const std::string& v) { return v; }
inline Value tree(const proto::Nil&) { return nullptr; }
inline Value tree(const Value& v) { return v; }
// A blob becomes an array of numbers 0..255, the same shape read_bytes produces from a bin, str or
// integer array.
inline Value tree(const proto::Blob& b) {
  Value out = Value::array();
  for (auto x : b.bytes) out.push_back(std::uint64_t{x});
  return out;
}
// An enumeration becomes its number, which is also its index in the schema's variants, since those
// are filled by casting 0, 1, ... to the enumeration.
inline Value tree(proto::rpc::RpcStatus s) { return static_cast<std::uint64_t>(s); }
inline Value tree(proto::rpc::RpcOperation s) { return static_cast<std::uint64_t>(s); }
// These declarations let a nested type, such as an optional vector of records, find overloads
// defined further down.
template <class T>
Value tree(const std::optional<T>& v);
template <class T>
Value tree(const std::vector<T>& v);
template <class V>
Value tree(const std::map<std::string, V>& v);
template <proto::Record T>
Value tree(const T& v);

template <class T>
Value tree(const std::optional<T>& v) {
  // An empty optional becomes null, as the decoder's kOptional rule produces for a nil.
  return v ? tree(*v) : Value(nullptr);
}
template <class T>
Value tree(const std::vector<T>& v) {
  Value out = Value::array();
  for (const auto& el : v) out.push_back(tree(el));
  return out;
}
template <class V>
Value tree(const std::map<std::string, V>& v) {
  Value out = Value::object();
  // Keys arrive in std::map's sorted order; each becomes an object member.
  for (const auto& [k, el] : v) out[k] = tree(el);
  return out;
}
template <proto::Record T>
Value tree(const T& v) {
  Value out = Value::object();
  // The fold visits every entry of RecordFields<T>::fields and stores the tree of the member
  // reached through its member pointer under the field's name, so absent optionals and defaults
  // appear too.
  std::apply([&](const auto&... f) { ((out[std::string(f.name)] = tree(v.*(f.member))), ...); },
             proto::RecordFields<T>::fields);
  return out;
}

template <class T>
struct SchemaOf;

template <class T>
SchemaPtr schema_of() {
  // A function-local static, built once per T on first use; C++ makes that first initialization
  // thread-safe.
  static const SchemaPtr s = SchemaOf<T>::make();
  return s;
}

inline SchemaPtr make_unsigned(std::uint64_t max, const char* name) {
  auto s = std::make_shared<Schema>();
  s->kind = Schema::Kind::kUnsigned;
  s->max = max;
  s->number_name = name;
  return s;
}
inline SchemaPtr make_simple(Schema::Kind kind) {
  auto s = std::make_shared<Schema>();
  s->kind = kind;
  return s;
}
// Used for optional, list and map schemas, whose only extra data is the element schema.
inline SchemaPtr make_wrapper(Schema::Kind kind, SchemaPtr inner) {
  auto s = std::make_shared<Schema>();
  s->kind = kind;
  s->inner = std::move(inner);
  return s;
}

template <>
struct SchemaOf<std::uint64_t> {
  // max bounds the accepted value and the name becomes the expected text of a refusal; for
  // example, 70000 read as a u16 is refused as kValue "u16".
  static SchemaPtr make() { return make_unsigned(UINT64_MAX, "u64"); }
};
template <>
struct SchemaOf<std::uint32_t> {
  static SchemaPtr make() { return make_unsigned(UINT32_MAX, "u32"); }
};
template <>
struct SchemaOf<std::uint16_t> {
  static SchemaPtr make() { return make_unsigned(UINT16_MAX, "u16"); }
};
template <>
struct SchemaOf<bool> {
  static SchemaPtr make() { return make_simple(Schema::Kind::kBool); }
};
template <>
struct SchemaOf<std::string> {
  static SchemaPtr make() { return make_simple(Schema::Kind::kText); }
};
template <>
struct SchemaOf<proto::Nil> {
  static SchemaPtr make() { return make_simple(Schema::Kind::kNil); }
};
template <>
struct SchemaOf<proto::Blob> {
  static SchemaPtr make() { return make_simple(Schema::Kind::kBytes); }
};
template <>
struct SchemaOf<Value> {
  // A Value field holds member state, decoded by read_state's rules rather than by a fixed type.
  static SchemaPtr make() { return make_simple(Schema::Kind::kState); }
};
template <class T>
struct SchemaOf<std::optional<T>> {
  static SchemaPtr make() { return make_wrapper(Schema::Kind::kOptional, schema_of<T>()); }
};
template <class T>
struct SchemaOf<std::vector<T>> {
  static SchemaPtr make() { return make_wrapper(Schema::Kind::kList, schema_of<T>()); }
};
template <class V>
struct SchemaOf<std::map<std::string, V>> {
  static SchemaPtr make() { return make_wrapper(Schema::Kind::kMap, schema_of<V>()); }
};
template <>
struct SchemaOf<proto::rpc::RpcStatus> {
  static SchemaPtr make() {
    auto s = std::make_shared<Schema>();
    s->kind = Schema::Kind::kEnum;
    s->name = "RpcStatus";
    // Names for indices 0..7, so variants[k] is the name of status number k.
    for (int k = 0; k < 8; ++k) s->variants.emplace_back(proto::rpc::name_of(static_cast<proto::rpc::RpcStatus>(k)));
    return s;
  }
};
template <>
struct SchemaOf<proto::rpc::RpcOperation> {
  static SchemaPtr make() {
    auto s = std::make_shared<Schema>();
    s->kind = Schema::Kind::kEnum;
    s->name = "RpcOperation";
    // The same construction for operations, with indices 0..2.
    for (int k = 0; k < 3; ++k) {
      s->variants.emplace_back(proto::rpc::name_of(static_cast<proto::rpc::RpcOperation>(k)));
    }
    return s;
  }
};
template <proto::Record T>
struct SchemaOf<T> {
  // A default-constructed T supplies each field's default tree as its fallback. The member-pointer
  // access yields a const reference, so remove_cvref_t recovers the field's own type for its
  // schema. fields keeps the declared order, which fixes both array positions and integer keys.
  static SchemaPtr make() {
    auto s = std::make_shared<Schema>();
    s->kind = Schema::Kind::kRecord;
    s->name = std::string(proto::RecordFields<T>::name);
    const T blank{};
    std::apply(
        [&](const auto&... f) {
          (s->fields.push_back(FieldSchema{std::string(f.name), f.missing == proto::kRequired,
                                           schema_of<std::remove_cvref_t<decltype(blank.*(f.member))>>(),
                                           tree(blank.*(f.member))}),
           ...);
        },
        proto::RecordFields<T>::fields);
    return s;
  }
};

// ---- the decoder ----------------------------------------------------------------

class Decoder {
 public:
  // p_ is the read position and only moves forward; end_ stays fixed.
  Decoder(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}

  // The whole input as one document of the given schema.
  std::variant<Value, Refusal> document(const Schema& schema) {
    // The top value is read at level 0, so a top-level container sits at level 1.
    Value out;
    // A refusal inside the value wins over the trailing-byte check.
    if (auto r = read(schema, 0, out)) return std::move(*r);
    if (p_ != end_) {
      // For example, three bytes left after the value give "3 trailing byte(s) after the
      // envelope".
      return Refusal{Fault::kExact, std::to_string(end_ - p_) + " trailing byte(s) after the envelope"};
    }
    return out;
  }

 private:
  using Maybe = std::optional<Refusal>;
  // A container whose level would exceed this, that is reach 1024, is refused as kDepth.
  static constexpr int kMaxLevel = 1023;

  // Wire kinds after the header is read. kUInt and kSInt follow the marker family, not the sign:
  // an int8 marker holding 5 is kSInt.
  enum class Type : std::uint8_t { kNil, kBool, kUInt, kSInt, kFloat, kStr, kBin, kExt, kArray, kMap };

  // One value header, read in full (payloads taken, containers counted).
  struct Header {
    // Only the members for the read type are set: u for kUInt, i for kSInt, f for kFloat, data and
    // n for str, bin and ext, and n alone for containers.
    Type type = Type::kNil;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    const std::uint8_t* data = nullptr;
    std::uint64_t n = 0;  // payload bytes, or element / entry count
  };

  static Refusal type_error(const std::string& expected) { return {Fault::kType, expected}; }
  static Refusal exact(std::string text) { return {Fault::kExact, std::move(text)}; }

  // The comparison is done in 64 bits, so a declared length larger than the remaining bytes fails
  // without moving p_. n = 0 always succeeds and leaves at equal to p_.
  bool take(std::uint64_t n, const std::uint8_t*& at) {
    if (static_cast<std::uint64_t>(end_ - p_) < n) return false;
    at = p_;
    p_ += n;
    return true;
  }
  // Reads width bytes big-endian; for example, 01 02 gives 258. On failure p_ is left where it
  // was.
  bool be(int width, std::uint64_t& out) {
    const std::uint8_t* at;
    if (!take(static_cast<std::uint64_t>(width), at)) return false;
    out = 0;
    for (int k = 0; k < width; ++k) out = (out << 8) | at[k];
    return true;
  }

  // Reads the header of a value whose container, if it is one, sits at
  // level + 1.
  Maybe header(int level, Header& h) {
    const std::uint8_t* at;
    if (!take(1, at)) return Refusal{Fault::kEnd, {}};
    const std::uint8_t m = *at;
    bool payload = false;
    bool ext = false;
    // Positive fixint 0x00..0x7f carries its value in the marker itself.
    if (m <= 0x7f) {
      h.type = Type::kUInt, h.u = m;
    } else if (m >= 0xe0) {
      // Negative fixint: the int8 cast sign-extends, so 0xff gives -1 and 0xe0 gives -32.
      h.type = Type::kSInt, h.i = static_cast<std::int8_t>(m);
    } else if (m <= 0x8f) {
      // fixmap and fixarray keep their count in the low four bits, and fixstr keeps its length in
      // the low five bits.
      h.type = Type::kMap, h.n = m & 0x0f;
    } else if (m <= 0x9f) {
      h.type = Type::kArray, h.n = m & 0x0f;
    } else if (m <= 0xbf) {
      h.type = Type::kStr, h.n = m & 0x1f, payload = true;
    } else if (m == 0xc0) {
      h.type = Type::kNil;
    } else if (m == 0xc1) {
      return Refusal{Fault::kMarker, {}};
    } else if (m == 0xc2 || m == 0xc3) {
      h.type = Type::kBool, h.boolean = m == 0xc3;
    } else if (m >= 0xc4 && m <= 0xc6) {
      // bin 8, 16 and 32 read a length of 1 << (m - 0xc4) bytes, that is 1, 2 or 4 bytes.
      if (!be(1 << (m - 0xc4), h.n)) return Refusal{Fault::kEnd, {}};
      h.type = Type::kBin, payload = true;
    } else if (m >= 0xc7 && m <= 0xc9) {
      std::uint64_t ext_type;
      // ext 8, 16 and 32 read the length, then one type byte, which is read but not kept.
      if (!be(1 << (m - 0xc7), h.n) || !be(1, ext_type)) return Refusal{Fault::kEnd, {}};
      h.type = Type::kExt, payload = ext = true;
    } else if (m == 0xca || m == 0xcb) {
      std::uint64_t bits;
      if (!be(m == 0xca ? 4 : 8, bits)) return Refusal{Fault::kEnd, {}};
      h.type = Type::kFloat;
      // A float32 widens to double exactly, so its value and NaN payload class survive for
      // read_state.
      h.f = m == 0xca ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)))
                      : std::bit_cast<double>(bits);
    } else if (m >= 0xcc && m <= 0xcf) {
      // uint 8, 16, 32 and 64 use widths 1, 2, 4 and 8.
      if (!be(1 << (m - 0xcc), h.u)) return Refusal{Fault::kEnd, {}};
      h.type = Type::kUInt;
    } else if (m >= 0xd0 && m <= 0xd3) {
      const int width = 1 << (m - 0xd0);
      std::uint64_t raw;
      if (!be(width, raw)) return Refusal{Fault::kEnd, {}};
      h.type = Type::kSInt;
      // Sign-extends from the read width; for example, d1 ff fe gives -2.
      switch (width) {
        case 1: h.i = static_cast<std::int8_t>(raw); break;
        case 2: h.i = static_cast<std::int16_t>(raw); break;
        case 4: h.i = static_cast<std::int32_t>(raw); break;
        default: h.i = static_cast<std::int64_t>(raw); break;
      }
    } else if (m >= 0xd4 && m <= 0xd8) {
      std::uint64_t ext_type;
      if (!be(1, ext_type)) return Refusal{Fault::kEnd, {}};
      // fixext 1..16: the payload size is 1 << (m - 0xd4), so d4 gives 1 and d8 gives 16.
      h.type = Type::kExt, h.n = std::uint64_t{1} << (m - 0xd4), payload = ext = true;
    } else if (m >= 0xd9 && m <= 0xdb) {
      if (!be(1 << (m - 0xd9), h.n)) return Refusal{Fault::kEnd, {}};
      h.type = Type::kStr, payload = true;
    } else if (m == 0xdc || m == 0xdd) {
      if (!be(m == 0xdc ? 2 : 4, h.n)) return Refusal{Fault::kEnd, {}};
      h.type = Type::kArray;
    } else {  // 0xde, 0xdf
      if (!be(m == 0xde ? 2 : 4, h.n)) return Refusal{Fault::kEnd, {}};
      h.type = Type::kMap;
    }
    // The payload is taken before the depth test, so a truncated extension is refused as kEnd even
    // where its level would be too deep.
    if (payload) {
      if (!take(h.n, h.data)) return Refusal{Fault::kEnd, {}};
      if (ext && level + 1 > kMaxLevel) return Refusal{Fault::kDepth, {}};
    }
    if (h.type == Type::kArray || h.type == Type::kMap) {
      // Each element needs at least one byte and each map entry two, so a huge declared count is
      // refused here before any element loop runs. For example, an array 32 of 1000 elements with
      // 10 bytes left gives kEnd. The count test comes before the depth test; 2 * h.n cannot
      // overflow, since h.n is at most 2^32 - 1.
      if ((h.type == Type::kMap ? 2 * h.n : h.n) > static_cast<std::uint64_t>(end_ - p_)) {
        return Refusal{Fault::kEnd, {}};
      }
      if (level + 1 > kMaxLevel) return Refusal{Fault::kDepth, {}};
    }
    return std::nullopt;
  }

  // Skips one whole value (read as a header at `level`).
  Maybe skip(int level) {
    Header h;
    if (auto r = header(level, h)) return r;
    return skip_contents(h, level + 1);
  }
  // The elements of a container whose header was read, at `level`.
  Maybe skip_contents(const Header& h, int level) {
    // Scalars and payload kinds were consumed in full by header(), so nothing is left to skip for
    // them.
    if (h.type != Type::kArray && h.type != Type::kMap) return std::nullopt;
    const std::uint64_t items = h.type == Type::kMap ? 2 * h.n : h.n;
    for (std::uint64_t k = 0; k < items; ++k) {
      if (auto r = skip(level)) return r;
    }
    return std::nullopt;
  }

  std::string text_of(const Header& h) const { return std::string(reinterpret_cast<const char*>(h.data), h.n); }

  // Reads a value of `schema` whose header is next; containers at level + 1.
  Maybe read(const Schema& schema, int level, Value& out) {
    Header h;
    if (auto r = header(level, h)) return r;
    return read_with(schema, level, h, out);
  }

  // The unsigned-number rule: any integer form holding 0..max.
  static Maybe unsigned_value(const Header& h, std::uint64_t max, const std::string& name, std::uint64_t& out) {
    // Both integer families are accepted. A negative signed value or one above max gives kValue,
    // and any non-integer kind gives kType. For example, d0 05 reads as 5, and cd 01 00 read as a
    // u8 gives 256, which is refused as "u8".
    if (h.type == Type::kUInt) {
      out = h.u;
    } else if (h.type == Type::kSInt) {
      if (h.i < 0) return Refusal{Fault::kValue, name};
      out = static_cast<std::uint64_t>(h.i);
    } else {
      return type_error(name);
    }
    if (out > max) return Refusal{Fault::kValue, name};
    return std::nullopt;
  }

  Maybe read_with(const Schema& s, int level, const Header& h, Value& out) {
    using K = Schema::Kind;
    // The header h has already been read. Each case judges its type first and reads any elements
    // after that.
    switch (s.kind) {
      case K::kUnsigned: {
        std::uint64_t v;
        if (auto r = unsigned_value(h, s.max, s.number_name, v)) return r;
        out = v;
        return std::nullopt;
      }
      case K::kBool:
        if (h.type != Type::kBool) return type_error("a boolean");
        out = h.boolean;
        return std::nullopt;
      case K::kText:
        // A text accepts bin as well as str; both must be well-formed UTF-8.
        if (h.type != Type::kStr && h.type != Type::kBin) return type_error("a string");
        if (!utf8(h.data, h.n)) return Refusal{Fault::kUtf8, "a string"};
        out = text_of(h);
        return std::nullopt;
      case K::kNil:
        if (h.type != Type::kNil) return type_error("unit");
        out = nullptr;
        return std::nullopt;
      case K::kBytes:
        return read_bytes(h, level, out);
      case K::kState:
        return read_state(h, level, out);
      case K::kOptional:
        // A nil means absent; any other header goes to the inner schema as it is, without a second
        // header being read.
        if (h.type == Type::kNil) {
          out = nullptr;
          return std::nullopt;
        }
        return read_with(*s.inner, level, h, out);
      case K::kList: {
        if (h.type != Type::kArray) return type_error("a sequence");
        out = Value::array();
        // Elements are passed level + 1, the list's own level, so their containers are checked
        // against level + 2.
        for (std::uint64_t k = 0; k < h.n; ++k) {
          Value el;
          if (auto r = read(*s.inner, level + 1, el)) return r;
          out.push_back(std::move(el));
        }
        return std::nullopt;
      }
      case K::kMap: {
        if (h.type != Type::kMap) return type_error("a map");
        out = Value::object();
        for (std::uint64_t k = 0; k < h.n; ++k) {
          Header key;
          // Each key is read and checked as a UTF-8 str or bin before its value. A repeated key
          // replaces the earlier value.
          if (auto r = header(level + 1, key)) return r;
          if (key.type != Type::kStr && key.type != Type::kBin) return type_error("a string");
          if (!utf8(key.data, key.n)) return Refusal{Fault::kUtf8, "a string"};
          Value el;
          if (auto r = read(*s.inner, level + 1, el)) return r;
          out[text_of(key)] = std::move(el);
        }
        return std::nullopt;
      }
      case K::kRecord:
        return read_record(s, level, h, out);
      case K::kEnum:
        return read_enum(s, level, h, out);
    }
    return std::nullopt;
  }

  Maybe read_bytes(const Header& h, int level, Value& out) {
    // A blob is taken from three forms: a bin or str payload byte by byte, or an array whose
    // elements are each an integer 0..255. For example, [1, 300] is refused at the second element
    // as kValue "u8".
    out = Value::array();
    if (h.type == Type::kBin || h.type == Type::kStr) {
      for (std::uint64_t k = 0; k < h.n; ++k) out.push_back(std::uint64_t{h.data[k]});
      return std::nullopt;
    }
    if (h.type != Type::kArray) return type_error("a byte array");
    for (std::uint64_t k = 0; k < h.n; ++k) {
      Header el;
      if (auto r = header(level + 1, el)) return r;
      std::uint64_t v;
      if (auto r = unsigned_value(el, 255, "u8", v)) return r;
      out.push_back(v);
    }
    return std::nullopt;
  }

  // The member-state value rules.
  Maybe read_state(const Header& h, int level, Value& out) {
    // Any MessagePack value becomes a tree. A non-negative signed value is stored unsigned, so d0
    // 05 and 05 give the same tree; a negative one stays signed.
    switch (h.type) {
      case Type::kNil:
        out = nullptr;
        return std::nullopt;
      case Type::kBool:
        out = h.boolean;
        return std::nullopt;
      case Type::kUInt:
        out = h.u;
        return std::nullopt;
      case Type::kSInt:
        if (h.i >= 0) {
          out = static_cast<std::uint64_t>(h.i);
        } else {
          out = h.i;
        }
        return std::nullopt;
      case Type::kFloat:
        // NaN and infinities become null; finite values keep their double.
        out = std::isfinite(h.f) ? Value(h.f) : Value(nullptr);
        return std::nullopt;
      case Type::kStr:
        if (!utf8(h.data, h.n)) return Refusal{Fault::kUtf8, "a string"};
        out = text_of(h);
        return std::nullopt;
      case Type::kArray:
        out = Value::array();
        for (std::uint64_t k = 0; k < h.n; ++k) {
          Header el;
          if (auto r = header(level + 1, el)) return r;
          Value v;
          if (auto r = read_state(el, level + 1, v)) return r;
          out.push_back(std::move(v));
        }
        return std::nullopt;
      case Type::kMap:
        out = Value::object();
        for (std::uint64_t k = 0; k < h.n; ++k) {
          Header key;
          if (auto r = header(level + 1, key)) return r;
          // Unlike the kMap schema, state maps accept only str keys, so a bin key is refused.
          if (key.type != Type::kStr) return type_error("a string key");
          if (!utf8(key.data, key.n)) return Refusal{Fault::kUtf8, "a string key"};
          Header el;
          if (auto r = header(level + 1, el)) return r;
          Value v;
          if (auto r = read_state(el, level + 1, v)) return r;
          out[text_of(key)] = std::move(v);
        }
        return std::nullopt;
      // Bin and ext have no tree form here and are refused.
      case Type::kBin:
      case Type::kExt:
        return type_error("any valid JSON value");
    }
    return std::nullopt;
  }

  Maybe read_record(const Schema& s, int level, const Header& h, Value& out) {
    // seen records which fields were given. finish_missing then visits the unseen fields in field
    // order and stops at the first required one. In map form that gives "missing field `x`"; in
    // array or bin form a required field at index 1 of 3 gives "invalid length 1, expected struct
    // R with 3 elements". A missing field that is not required gets its fallback.
    const std::size_t fields = s.fields.size();
    out = Value::object();
    std::vector<bool> seen(fields, false);
    auto finish_missing = [&](std::size_t from, bool array) -> Maybe {
      for (std::size_t f = from; f < fields; ++f) {
        if (seen[f]) continue;
        if (s.fields[f].required) {
          if (array) {
            return exact("invalid length " + std::to_string(f) + ", expected struct " + s.name + " with " +
                         std::to_string(fields) + (fields == 1 ? " element" : " elements"));
          }
          return exact("missing field `" + s.fields[f].name + "`");
        }
        out[s.fields[f].name] = s.fields[f].fallback;
      }
      return std::nullopt;
    };
    switch (h.type) {
      case Type::kMap: {
        // In map form, str and bin keys are matched by name and integer keys by index. An unknown
        // name, or an index at or past the field count, has its value skipped whole. Any other key
        // kind, such as a negative integer or nil, is refused.
        for (std::uint64_t k = 0; k < h.n; ++k) {
          Header key;
          if (auto r = header(level + 1, key)) return r;
          std::size_t index = fields;
          if (key.type == Type::kStr || key.type == Type::kBin) {
            for (std::size_t f = 0; f < fields; ++f) {
              if (s.fields[f].name == text_of(key)) index = f;
            }
          } else if (key.type == Type::kUInt) {
            if (key.u < fields) index = static_cast<std::size_t>(key.u);
          } else {
            return type_error("field identifier");
          }
          if (index == fields) {
            if (auto r = skip(level + 1)) return r;
            continue;
          }
          // A duplicate is refused before its value is read.
          if (seen[index]) return exact("duplicate field `" + s.fields[index].name + "`");
          seen[index] = true;
          Value v;
          if (auto r = read(*s.fields[index].schema, level + 1, v)) return r;
          out[s.fields[index].name] = std::move(v);
        }
        return finish_missing(0, false);
      }
      case Type::kArray: {
        // In array form, elements fill fields by position. When the array is longer, the present
        // fields are decoded first, the extra elements are not read, and the refusal follows; for
        // example, 3 elements for 2 fields gives "array had incorrect length, expected 2".
        const std::size_t present = h.n < fields ? static_cast<std::size_t>(h.n) : fields;
        for (std::size_t f = 0; f < present; ++f) {
          Value v;
          if (auto r = read(*s.fields[f].schema, level + 1, v)) return r;
          out[s.fields[f].name] = std::move(v);
          seen[f] = true;
        }
        if (h.n > fields) return exact("array had incorrect length, expected " + std::to_string(fields));
        return finish_missing(present, true);
      }
      case Type::kBin: {
        // An array of the bin's bytes, as far as the record has fields.
        if (level + 1 > kMaxLevel) return Refusal{Fault::kDepth, {}};
        // Each byte is passed to field f as an integer header. Bytes past the last field are not
        // judged; missing fields follow the array rules.
        const std::size_t present = h.n < fields ? static_cast<std::size_t>(h.n) : fields;
        for (std::size_t f = 0; f < present; ++f) {
          Header byte;
          byte.type = Type::kUInt;
          byte.u = h.data[f];
          Value v;
          if (auto r = read_with(*s.fields[f].schema, level + 1, byte, v)) return r;
          out[s.fields[f].name] = std::move(v);
          seen[f] = true;
        }
        return finish_missing(present, true);
      }
      default:
        // Any other kind is refused with the record's name, for example "struct R".
        return type_error("struct " + s.name);
    }
  }

  // Three forms are accepted: a variant name (str or bin), an index, or a one-entry map from
  // either of those to nil. list renders as "`a`, `b`", and index_text reads, for 8 variants,
  // "variant index 0 <= i < 8"; an index of 9 is then refused as kValue with that text.
  Maybe read_enum(const Schema& s, int level, const Header& h, Value& out) {
    std::string list;
    for (std::size_t k = 0; k < s.variants.size(); ++k) list += (k ? ", `" : "`") + s.variants[k] + "`";
    const std::string index_text = "variant index 0 <= i < " + std::to_string(s.variants.size());
    auto from_key = [&](const Header& key) -> Maybe {
      if (key.type == Type::kStr || key.type == Type::kBin) {
        for (std::size_t k = 0; k < s.variants.size(); ++k) {
          if (s.variants[k] == text_of(key)) {
            out = std::uint64_t{k};
            return std::nullopt;
          }
        }
        return Refusal{Fault::kVariant, list};
      }
      if (key.type == Type::kUInt) {
        if (key.u >= s.variants.size()) return Refusal{Fault::kValue, index_text};
        out = key.u;
        return std::nullopt;
      }
      return type_error("variant identifier");
    };
    switch (h.type) {
      case Type::kStr:
      case Type::kBin:
      case Type::kUInt:
        return from_key(h);
      case Type::kMap: {
        // Any count other than 1, zero included, is refused before any entry is read.
        if (h.n != 1) return exact("invalid length " + std::to_string(h.n) + ", expected map with a single key");
        Header key;
        if (auto r = header(level + 1, key)) return r;
        if (auto r = from_key(key)) return r;
        Header unit;
        if (auto r = header(level + 1, unit)) return r;
        // The entry's value must be nil; any other kind gives "unit variant".
        if (unit.type != Type::kNil) return type_error("unit variant");
        return std::nullopt;
      }
      default:
        return type_error("enum " + s.name);
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Decodes `input` as T with the reference decoder.
template <class T>
std::variant<Value, Refusal> decode(proto::ByteView input) {
  // Each input gets a fresh Decoder; the schema is the shared static for T.
  return Decoder(input.data(), input.size()).document(*schema_of<T>());
}

}  // namespace corvane::fuzz::reference
