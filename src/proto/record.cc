/*
 * Reads the scalar and byte-payload field types of the record codec and builds the error texts its
 * templates use. Unsigned readers accept either integer encoding when the value is non-negative
 * and in range. Text and blob readers accept str or bin payloads. bin_as_array rewrites a bin so
 * that a record's array reader can read it.
 */
#include "proto/record.h"

#include <limits>

namespace corvane::proto {

namespace {

template <class N>
Status<DecodeError> read_unsigned(const Item& it, N& out, std::string_view expected) {
  std::uint64_t v;
  if (it.type == Type::UInt) {
    v = it.u;
  } else if (it.type == Type::SInt) {
    // A negative integer has the right kind, so it is an invalid value, not an invalid type.
    if (it.i < 0) return err(invalid_value(it, expected));
    v = static_cast<std::uint64_t>(it.i);
  } else {
    return err(invalid_type(it, expected));
  }
  // Example: 70000 read into a u16 is refused as an invalid value.
  if (v > std::numeric_limits<N>::max()) return err(invalid_value(it, expected));
  out = static_cast<N>(v);
  return Unit{};
}

}  // namespace

Status<DecodeError> read_value(Cursor&, const Item& it, std::uint64_t& out) {
  return read_unsigned(it, out, "u64");
}
Status<DecodeError> read_value(Cursor&, const Item& it, std::uint32_t& out) {
  return read_unsigned(it, out, "u32");
}
Status<DecodeError> read_value(Cursor&, const Item& it, std::uint16_t& out) {
  return read_unsigned(it, out, "u16");
}

Status<DecodeError> read_value(Cursor&, const Item& it, bool& out) {
  if (it.type != Type::Bool) return err(invalid_type(it, "a boolean"));
  out = it.boolean;
  return Unit{};
}

Status<DecodeError> read_value(Cursor&, const Item& it, std::string& out) {
  // A bin is accepted as text too, but only if its bytes are valid UTF-8.
  if (it.type != Type::Str && it.type != Type::Bin) return err(invalid_type(it, "a string"));
  if (!valid_utf8(it.data)) return err(DecodeError("invalid value: invalid UTF-8, expected a string"));
  out.assign(it.data);
  return Unit{};
}

Status<DecodeError> read_map_key(const Item& it, std::string& out) {
  // Reading text never consults the cursor, so an empty local one satisfies the signature.
  Cursor unused(ByteView{});
  return read_value(unused, it, out);
}

Status<DecodeError> read_value(Cursor&, const Item& it, Nil&) {
  if (it.type != Type::Nil) return err(invalid_type(it, "unit"));
  return Unit{};
}

Status<DecodeError> read_value(Cursor& c, const Item& it, Blob& out) {
  switch (it.type) {
    case Type::Bin:
    case Type::Str:
      out.bytes.assign(reinterpret_cast<const std::uint8_t*>(it.data.data()),
                       reinterpret_cast<const std::uint8_t*>(it.data.data()) + it.data.size());
      return Unit{};
    case Type::Array: {
      out.bytes.clear();
      // The cursor checked the count against the bytes left, and each element takes at least one
      // byte, so this reserve is bounded by the input size.
      out.bytes.reserve(it.count);
      for (std::uint32_t k = 0; k < it.count; ++k) {
        auto el = c.next();
        if (!el) return err(std::move(el).error());
        std::uint8_t b;
        // Each element must be an integer from 0 to 255, in either encoding.
        if (auto s = read_unsigned(*el, b, "u8"); !s) return s;
        out.bytes.push_back(b);
      }
      // Returns the nesting unit that next took when it read the array header.
      c.leave();
      return Unit{};
    }
    default:
      return err(invalid_type(it, "a byte array"));
  }
}

namespace detail {

std::string length_expectation(std::string_view name, std::size_t fields) {
  // Example: name Member with 6 fields gives "struct Member with 6 elements".
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

std::string struct_expectation(std::string_view name) { return "struct " + std::string(name); }

DecodeError missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

DecodeError duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

DecodeError invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

DecodeError array_too_long(std::size_t fields) {
  return "array had incorrect length, expected " + std::to_string(fields);
}

Bytes bin_as_array(std::string_view bin, std::size_t fields) {
  // Bytes past the record's field count are dropped here, which is why the bin form ignores them.
  std::size_t n = bin.size() < fields ? bin.size() : fields;
  Bytes out;
  out.reserve(1 + 2 * n);
  Writer w(out);
  w.array_header(n);
  // Going through uint8_t makes bytes 0x80 to 0xff read as 128 to 255 rather than as negative
  // chars.
  for (std::size_t k = 0; k < n; ++k) w.uint(static_cast<std::uint8_t>(bin[k]));
  return out;
}

}  // namespace detail
}  // namespace corvane::proto
