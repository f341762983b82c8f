// The record codec: every message declares its fields once, and these
// templates write it as a map and read it from the map, array or bin form.
//
// A record type T describes itself with a specialisation of RecordFields<T>:
//
//   template <> struct RecordFields<Member> {
//     static constexpr std::string_view name = "Member";
//     static constexpr auto fields = std::tuple{
//         field("id", &Member::id),                               // required
//         field("slot", &Member::slot, kDefault, kOmitDefault),   // absent: left out
//         ...};
//   };
//
// Reading rules, shared by every record:
//  - map form: a key names a field by its text (str, or bin with the same
//    bytes) or by its position (an unsigned-encoded integer); any other
//    text or position is unknown and its value is skipped; any other key
//    type is refused ("field identifier"). A field named twice is refused
//    before its second value is read. After the map, the first required
//    field missing (in declaration order) is refused; the others keep the
//    value the record's default constructor gave them.
//  - array form: elements are the fields in order; a short array is refused
//    at the first required field missing, a long one after the last field.
//  - bin form: read as an array of its bytes (as unsigned integers); bytes
//    beyond the record's fields are ignored.
//
// Field value types read and write through the overloads read_value(Cursor&,
// const Item&, T&) and write_value(Writer&, const T&), found by argument-
// dependent lookup on Cursor and Writer; a record type is itself a value.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/msgpack.h"

namespace corvane::proto {

template <class T>
struct RecordFields;  // specialised per record type

template <class T>
concept Record = requires { RecordFields<T>::fields; };

// What a reader does when a field is missing.
enum class Missing : std::uint8_t { kRequired, kDefault };
inline constexpr Missing kRequired = Missing::kRequired;
inline constexpr Missing kDefault = Missing::kDefault;

// Whether a writer writes a field that holds its default value (an absent
// optional, an empty text, false). Always writes an absent optional as nil.
enum class Emit : std::uint8_t { kAlways, kOmitDefault };
inline constexpr Emit kAlways = Emit::kAlways;
inline constexpr Emit kOmitDefault = Emit::kOmitDefault;

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  Missing missing;
  Emit emit;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, Missing missing = kRequired,
                            Emit emit = kAlways) {
  return {name, member, missing, emit};
}

// ---- scalar value types ----------------------------------------------------

Status<DecodeError> read_value(Cursor&, const Item&, std::uint64_t&);
Status<DecodeError> read_value(Cursor&, const Item&, std::uint32_t&);
Status<DecodeError> read_value(Cursor&, const Item&, std::uint16_t&);
Status<DecodeError> read_value(Cursor&, const Item&, bool&);
Status<DecodeError> read_value(Cursor&, const Item&, std::string&);

inline void write_value(Writer& w, std::uint64_t v) { w.uint(v); }
inline void write_value(Writer& w, std::uint32_t v) { w.uint(v); }
inline void write_value(Writer& w, std::uint16_t v) { w.uint(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, const std::string& v) { w.str(v); }
inline void write_value(Writer& w, std::string_view v) { w.str(v); }

// The unit payload of "health" and "debug_pools": MessagePack nil.
struct Nil {
  bool operator==(const Nil&) const = default;
};
Status<DecodeError> read_value(Cursor&, const Item&, Nil&);
inline void write_value(Writer& w, const Nil&) { w.nil(); }

// Payload bytes (`body` of the RPC messages): written as bin; read from a
// bin, from a str taken as its bytes, or from an array of integers 0..255.
struct Blob {
  Bytes bytes;
  bool operator==(const Blob&) const = default;
};
Status<DecodeError> read_value(Cursor&, const Item&, Blob&);
inline void write_value(Writer& w, const Blob& v) { w.bin(v.bytes); }

// A borrowed value, written in place: the heartbeat wraps the Beat it
// composed without copying it. Write-only.
template <class T>
struct Ref {
  const T* target;
};
template <class T>
void write_value(Writer& w, const Ref<T>& r) {
  write_value(w, *r.target);
}

// ---- composite value types --------------------------------------------------

// Declared before the definitions below so that each can name the others
// (lookup inside templates also finds them by argument-dependent lookup).
template <class T>
Status<DecodeError> read_value(Cursor& c, const Item& it, std::optional<T>& out);
template <class T>
Status<DecodeError> read_value(Cursor& c, const Item& it, std::vector<T>& out);
template <class V>
Status<DecodeError> read_value(Cursor& c, const Item& it, std::map<std::string, V>& out);
template <Record T>
Status<DecodeError> read_value(Cursor& c, const Item& it, T& out);

template <class T>
Status<DecodeError> read_value(Cursor& c, const Item& it, std::optional<T>& out) {
  if (it.type == Type::Nil) {
    out.reset();
    return Unit{};
  }
  return read_value(c, it, out.emplace());
}

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.nil();
  }
}

template <class T>
Status<DecodeError> read_value(Cursor& c, const Item& it, std::vector<T>& out) {
  if (it.type != Type::Array) return err(invalid_type(it, "a sequence"));
  out.clear();  // grown per element read, never reserved from the declared count
  for (std::uint32_t k = 0; k < it.count; ++k) {
    auto el = c.next();
    if (!el) return err(std::move(el).error());
    T v{};
    if (auto s = read_value(c, *el, v); !s) return s;
    out.push_back(std::move(v));
  }
  c.leave();
  return Unit{};
}

template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
  w.array_header(v.size());
  for (const auto& el : v) write_value(w, el);
}

// Maps keyed by text: a key is a str or bin holding valid UTF-8; a key given
// twice keeps its last value.
Status<DecodeError> read_map_key(const Item& key, std::string& out);

template <class V>
Status<DecodeError> read_value(Cursor& c, const Item& it, std::map<std::string, V>& out) {
  if (it.type != Type::Map) return err(invalid_type(it, "a map"));
  out.clear();
  for (std::uint32_t k = 0; k < it.count; ++k) {
    auto key_item = c.next();
    if (!key_item) return err(std::move(key_item).error());
    std::string key;
    if (auto s = read_map_key(*key_item, key); !s) return s;
    auto val_item = c.next();
    if (!val_item) return err(std::move(val_item).error());
    V v{};
    if (auto s = read_value(c, *val_item, v); !s) return s;
    out.insert_or_assign(std::move(key), std::move(v));
  }
  c.leave();
  return Unit{};
}

template <class V>
void write_value(Writer& w, const std::map<std::string, V>& m) {
  w.map_header(m.size());
  for (const auto& [k, v] : m) {
    w.str(k);
    write_value(w, v);
  }
}

// ---- records ----------------------------------------------------------------

namespace detail {

template <std::size_t N>
constexpr bool distinct(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

template <class M>
bool holds_default(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v == M{}; }) {
    return v == M{};
  } else {
    return false;  // records and borrowed values have no "default" to omit
  }
}

template <class F, class T>
bool emitted(const F& f, const T& rec) {
  return f.emit == kAlways || !holds_default(rec.*(f.member));
}

// Returns fn(field) for the field at runtime position `index`.
template <std::size_t I = 0, class Tuple, class Fn>
Status<DecodeError> with_field(const Tuple& fields, std::size_t index, Fn&& fn) {
  if constexpr (I < std::tuple_size_v<Tuple>) {
    if (index == I) return fn(std::get<I>(fields));
    return with_field<I + 1>(fields, index, fn);
  } else {
    return Unit{};
  }
}

std::string length_expectation(std::string_view name, std::size_t fields);
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
DecodeError invalid_length(std::size_t length, std::string_view expected);
DecodeError array_too_long(std::size_t fields);
std::string struct_expectation(std::string_view name);
// The bytes of a bin re-encoded as a MessagePack array of at most `fields`
// unsigned integers, so that the array reader can read them.
Bytes bin_as_array(std::string_view bin, std::size_t fields);

}  // namespace detail

template <Record T>
void write_record(Writer& w, const T& rec) {
  constexpr auto& fields = RecordFields<T>::fields;
  std::size_t n = 0;
  std::apply([&](const auto&... f) { ((n += detail::emitted(f, rec) ? 1 : 0), ...); }, fields);
  w.map_header(n);
  auto write_one = [&](const auto& f) {
    if (!detail::emitted(f, rec)) return;
    w.str(f.name);
    write_value(w, rec.*(f.member));
  };
  std::apply([&](const auto&... f) { (write_one(f), ...); }, fields);
}

template <Record T>
void write_value(Writer& w, const T& rec) {
  write_record(w, rec);
}

template <Record T>
Status<DecodeError> read_record_fields(Cursor& c, const Item& it, T& out);

template <Record T>
Status<DecodeError> read_value(Cursor& c, const Item& it, T& out) {
  return read_record_fields(c, it, out);
}

template <Record T>
Status<DecodeError> read_record_fields(Cursor& c, const Item& it, T& out) {
  using Declared = RecordFields<T>;
  constexpr auto& fields = Declared::fields;
  constexpr std::size_t kFields = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static_assert(kFields <= 32, "the seen-field mask holds 32 fields");

  auto read_field = [&](std::size_t index) {
    return detail::with_field(
        fields, index,
        [&](const auto& f) -> Status<DecodeError> {
          auto v = c.next();
          if (!v) return err(std::move(v).error());
          return read_value(c, *v, out.*(f.member));
        });
  };
  // Field names and required flags by position, made once per record type.
  static constexpr auto kNames = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kFields>{f.name...}; }, fields);
  static constexpr auto kRequiredFields = std::apply(
      [](const auto&... f) { return std::array<bool, kFields>{(f.missing == kRequired)...}; }, fields);
  static_assert(detail::distinct(kNames), "a record's field names are distinct");
  auto name_of = [](std::size_t index) { return kNames[index]; };
  auto required = [](std::size_t index) { return kRequiredFields[index]; };

  switch (it.type) {
    case Type::Map: {
      std::uint32_t seen = 0;
      // Writers (this codec's among them) put the fields in declared order,
      // some left out, so a key is looked for first at the field after the
      // last one read; names are distinct, so a hit there is the one the
      // scan would find.
      std::size_t expected = 0;
      for (std::uint32_t k = 0; k < it.count; ++k) {
        auto key = c.next();
        if (!key) return err(std::move(key).error());
        std::size_t index = kFields;
        if (key->type == Type::Str || key->type == Type::Bin) {
          if (expected < kFields && name_of(expected) == key->data) {
            index = expected;
          } else {
            for (std::size_t f = 0; f < kFields; ++f) {
              if (name_of(f) == key->data) {
                index = f;
                break;
              }
            }
          }
        } else if (key->type == Type::UInt) {
          c.note_positional_key();
          if (key->u < kFields) index = static_cast<std::size_t>(key->u);
        } else {
          return err(invalid_type(*key, "field identifier"));
        }
        if (index == kFields) {
          if (auto s = c.skip(); !s) return s;
          continue;
        }
        if (seen & (1u << index)) return err(detail::duplicate_field(name_of(index)));
        seen |= 1u << index;
        expected = index + 1;
        if (auto s = read_field(index); !s) return s;
      }
      c.leave();
      for (std::size_t f = 0; f < kFields; ++f) {
        if (!(seen & (1u << f)) && required(f)) return err(detail::missing_field(name_of(f)));
      }
      return Unit{};
    }
    case Type::Array: {
      std::size_t n = it.count;
      std::size_t present = n < kFields ? n : kFields;
      for (std::size_t f = 0; f < present; ++f) {
        if (auto s = read_field(f); !s) return s;
      }
      if (n > kFields) return err(detail::array_too_long(kFields));
      c.leave();
      for (std::size_t f = present; f < kFields; ++f) {
        if (required(f)) {
          return err(detail::invalid_length(f, detail::length_expectation(Declared::name, kFields)));
        }
      }
      return Unit{};
    }
    case Type::Bin: {
      Bytes synthetic = detail::bin_as_array(it.data, kFields);
      Cursor sub(synthetic, c.depth_left());
      auto arr = sub.next();
      if (!arr) return err(std::move(arr).error());
      return read_record_fields(sub, *arr, out);
    }
    default:
      return err(invalid_type(it, detail::struct_expectation(Declared::name)));
  }
}

// Reads one record from the cursor's next value.
template <Record T>
Status<DecodeError> read_record(Cursor& c, T& out) {
  auto it = c.next();
  if (!it) return err(std::move(it).error());
  return read_record_fields(c, *it, out);
}

}  // namespace corvane::proto
