/*
 * Implements the MessagePack writer and pull cursor declared alongside. The Writer picks the
 * smallest header for each integer, string, binary and container length, and routes every byte
 * through put, which falls back to put_slow to grow the buffer up to its limit or else only count
 * the bytes. The Cursor decodes one header per call: next handles one-byte integers and short
 * strings inline, and next_any handles every other marker; both check declared lengths against the
 * bytes left. A container takes a unit of the nesting budget when its header is read, and the
 * caller gives it back with leave once its elements are read; skip and skip_contents do this for
 * values nobody reads.
 */
#include "proto/msgpack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace corvane::proto {

// Walks one code point at a time. The lead byte fixes how many continuation bytes follow and the
// top bits it contributes, and the decoded value is then checked against the smallest value that
// length may encode, so a two-byte form of a value below 0x80 is refused.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // Continuation bytes (10xxxxxx) in lead position, and lead bytes 0xf8 and above, are
      // refused.
      return false;
    }
    // The lead byte and all its continuation bytes must lie before end, so a sequence cut off by
    // the end of the string is refused.
    if (end - p <= extra) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3f);
    }
    // Indexed by the continuation count: two-byte forms must reach 0x80, three-byte forms 0x800
    // and four-byte forms 0x10000.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Surrogate halves are not scalar values, so they are refused even when well formed.
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += extra + 1;
  }
  return true;
}

// ---- Writer ---------------------------------------------------------------

void Writer::be(std::uint8_t marker, std::uint64_t v, int width) {
  // Holds the marker plus at most 8 payload bytes. The low `width` bytes of v are written most
  // significant first: marker 0xcd, v 0x1234, width 2 gives cd 12 34.
  std::uint8_t buf[9];
  buf[0] = marker;
  for (int k = 0; k < width; ++k) buf[1 + k] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - k)));
  put(buf, static_cast<std::size_t>(1 + width));
}

void Writer::put_slow(const std::uint8_t* p, std::size_t n) {
  // Testing n > limit_ first keeps limit_ - n from wrapping. A write that does not fit whole is
  // counted in full, none of it is kept, and the buffer stays as it was.
  if (n > limit_ || out_.size() > limit_ - n) {
    counted_ += n;
    return;
  }
  // Doubling is capped at the limit: with limit 100 and capacity 40 the target is 80, and with
  // capacity 60 it is 100. An empty buffer doubles to 0, so the reserve falls back to exactly size
  // plus n.
  const std::size_t doubled = out_.capacity() > limit_ / 2 ? limit_ : 2 * out_.capacity();
  out_.reserve(std::max(out_.size() + n, doubled));
  out_.insert(out_.end(), p, p + n);
}

void Writer::uint(std::uint64_t v) {
  // Example: 127 is one byte, 128 is cc 80, and 65536 is ce 00 01 00 00.
  if (v < 128) {
    put(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    be(0xcc, v, 1);
  } else if (v <= 0xffff) {
    be(0xcd, v, 2);
  } else if (v <= 0xffffffffu) {
    be(0xce, v, 4);
  } else {
    be(0xcf, v, 8);
  }
}

void Writer::sint(std::int64_t v) {
  // Non-negative values take the unsigned forms, so 5 written here is the same byte as uint(5).
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  auto bits = static_cast<std::uint64_t>(v);
  // -32 to -1 fit one negative fixint byte, the low byte of the two's complement: -1 is ff and -32
  // is e0, while -33 needs d0 df.
  if (v >= -32) {
    put(static_cast<std::uint8_t>(bits));
  } else if (v >= INT8_MIN) {
    be(0xd0, bits, 1);
  } else if (v >= INT16_MIN) {
    be(0xd1, bits, 2);
  } else if (v >= INT32_MIN) {
    be(0xd2, bits, 4);
  } else {
    be(0xd3, bits, 8);
  }
}

// Always 9 bytes, even for values a float 32 could hold exactly.
void Writer::f64(double v) { be(0xcb, std::bit_cast<std::uint64_t>(v), 8); }

void Writer::str(std::string_view s) {
  auto n = s.size();
  // Lengths below 32 go in the marker itself (a0 | n). The header never looks at the bytes, so
  // UTF-8 validity is the caller's concern.
  if (n < 32) {
    put(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    be(0xd9, n, 1);
  } else if (n <= 0xffff) {
    be(0xda, n, 2);
  } else {
    be(0xdb, n, 4);
  }
  put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void Writer::bin(ByteView b) {
  auto n = b.size();
  // MessagePack has no bin form with the length in the marker, so even an empty blob takes c4 00.
  if (n <= 0xff) {
    be(0xc4, n, 1);
  } else if (n <= 0xffff) {
    be(0xc5, n, 2);
  } else {
    be(0xc6, n, 4);
  }
  put(b.data(), b.size());
}

void Writer::array_header(std::size_t n) {
  // Up to 15 elements fit the marker. There is no 8-bit count form, so 16 already takes dc 00 10.
  if (n < 16) {
    put(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    be(0xdc, n, 2);
  } else {
    be(0xdd, n, 4);
  }
}

void Writer::map_header(std::size_t n) {
  // Same layout as arrays: 15 entries fit the marker, and 16 takes de 00 10.
  if (n < 16) {
    put(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    be(0xde, n, 2);
  } else {
    be(0xdf, n, 4);
  }
}

// ---- Item -----------------------------------------------------------------

namespace {

// The shortest text that reads back to the same double (0.1, not
// 0.10000000000000001), with ".0" on whole numbers so they read as floats.
std::string format_double(double f) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  // If to_chars fails, the text is empty rather than holding unset buffer bytes.
  std::string s(buf, ec == std::errc() ? end : buf);
  // Whole numbers come out as "3" and get ".0". Exponent forms such as "1e+20" are left as they
  // are, and so are "inf" and "nan", since both contain n.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Produces the "found" half of a decode error. F32 and F64 share one form because the cursor
// widens float 32 into f.
std::string Item::describe() const {
  switch (type) {
    case Type::Nil:
      return "unit value";
    case Type::Bool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Type::UInt:
      return "integer `" + std::to_string(u) + "`";
    case Type::SInt:
      return "integer `" + std::to_string(i) + "`";
    case Type::F32:
    case Type::F64:
      return "floating point `" + format_double(f) + "`";
    case Type::Str:
      // An invalid string is not echoed, so error text never carries bytes that are not UTF-8.
      if (!valid_utf8(data)) return "invalid UTF-8 string";
      return "string \"" + std::string(data) + "\"";
    case Type::Bin:
      return "byte array";
    case Type::Array:
      return "sequence";
    case Type::Map:
      return "map";
    case Type::Ext:
      return "extension type " + std::to_string(ext_type);
  }
  // Reached only if type holds a value outside the enumerators.
  return "unknown value";
}

DecodeError invalid_type(const Item& found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found.describe();
  s += ", expected ";
  s += expected;
  return s;
}

// Used when the kind of value fits but the value does not, such as a negative integer for an
// unsigned field.
DecodeError invalid_value(const Item& found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found.describe();
  s += ", expected ";
  s += expected;
  return s;
}

// ---- Cursor ---------------------------------------------------------------

namespace {
constexpr std::string_view kEndOfInput = "unexpected end of MessagePack input";
}

Result<std::uint64_t, DecodeError> Cursor::take_be(int width) {
  // Refuses before reading anything, so the position does not move on failure.
  if (remaining() < static_cast<std::size_t>(width)) return err(DecodeError(kEndOfInput));
  std::uint64_t v = 0;
  // Big-endian: for width 2 and bytes 01 02 the result is 0x0102.
  for (int k = 0; k < width; ++k) v = (v << 8) | p_[k];
  p_ += width;
  return v;
}

Result<std::string_view, DecodeError> Cursor::take(std::size_t n) {
  // The view borrows the input, so it is valid only as long as the input is.
  if (remaining() < n) return err(DecodeError(kEndOfInput));
  std::string_view v(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return v;
}

Status<DecodeError> Cursor::enter() {
  // The unit is spent first and given back on refusal, so a failed enter leaves the count
  // unchanged. With the default budget of 1024, the 1024th open container brings the count to 0
  // and is refused, so at most 1023 can be open at once.
  if (--depth_left_ <= 0) {
    ++depth_left_;
    return err(DecodeError("depth limit exceeded"));
  }
  return Unit{};
}

// Decodes any header the inline path in next did not take. Scalars return from inside the
// branches; str, bin and ext set a payload length, and containers set a count, both checked after
// the switch.
Result<Item, DecodeError> Cursor::next_any() {
  if (at_end()) return err(DecodeError(kEndOfInput));
  Item it;
  it.start = p_;
  // The marker is consumed before any later failure, so on error the cursor has already moved past
  // it.
  std::uint8_t m = *p_++;
  std::size_t payload = 0;  // str/bin/ext payload length, read below
  bool has_payload = false;
  std::uint64_t count = 0;
  bool container = false;

  // Gives the width of the length field from a marker's offset in its group: c4, c5 and c6 give 1,
  // 2 and 4, and cc to cf give 1, 2, 4 and 8.
  auto width_of = [](std::uint8_t code, std::uint8_t first) { return 1 << (code - first); };

  if (m <= 0x7f) {
    it.type = Type::UInt;
    it.u = m;
    return it;
  }
  // Negative fixint e0 to ff, read as a signed byte, so ff is -1.
  if (m >= 0xe0) {
    it.type = Type::SInt;
    it.i = static_cast<std::int8_t>(m);
    return it;
  }
  // fixmap 80 to 8f and fixarray 90 to 9f hold their count in the low four bits.
  if ((m & 0xf0) == 0x80 || (m & 0xf0) == 0x90) {
    it.type = (m & 0xf0) == 0x80 ? Type::Map : Type::Array;
    count = m & 0x0f;
    container = true;
  } else if ((m & 0xe0) == 0xa0) {
    it.type = Type::Str;
    payload = m & 0x1f;
    has_payload = true;
  } else {
    switch (m) {
      case 0xc0:
        it.type = Type::Nil;
        return it;
      case 0xc2:
      case 0xc3:
        it.type = Type::Bool;
        it.boolean = m == 0xc3;
        return it;
      case 0xc4:
      case 0xc5:
      case 0xc6: {
        auto n = take_be(width_of(m, 0xc4));
        if (!n) return err(std::move(n).error());
        it.type = Type::Bin;
        payload = *n;
        has_payload = true;
        break;
      }
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        auto n = take_be(width_of(m, 0xc7));
        if (!n) return err(std::move(n).error());
        auto t = take_be(1);
        if (!t) return err(std::move(t).error());
        it.type = Type::Ext;
        it.ext_type = static_cast<std::int8_t>(*t);
        payload = *n;
        has_payload = true;
        break;
      }
      case 0xca: {
        auto v = take_be(4);
        if (!v) return err(std::move(v).error());
        it.type = Type::F32;
        // Float 32 is widened to double, and the widening is exact.
        it.f = std::bit_cast<float>(static_cast<std::uint32_t>(*v));
        return it;
      }
      case 0xcb: {
        auto v = take_be(8);
        if (!v) return err(std::move(v).error());
        it.type = Type::F64;
        it.f = std::bit_cast<double>(*v);
        return it;
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        auto v = take_be(width_of(m, 0xcc));
        if (!v) return err(std::move(v).error());
        it.type = Type::UInt;
        it.u = *v;
        return it;
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        int w = width_of(m, 0xd0);
        auto v = take_be(w);
        if (!v) return err(std::move(v).error());
        it.type = Type::SInt;
        // Sign-extend from the encoded width.
        int shift = 64 - 8 * w;
        // Example: d0 df reads 0xdf; shifted left by 56 and arithmetically back, it becomes -33.
        it.i = static_cast<std::int64_t>(*v << shift) >> shift;
        return it;
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8: {
        auto t = take_be(1);
        if (!t) return err(std::move(t).error());
        it.type = Type::Ext;
        it.ext_type = static_cast<std::int8_t>(*t);
        // fixext d4 to d8 carry 1, 2, 4, 8 or 16 payload bytes and no length field.
        payload = static_cast<std::size_t>(1) << (m - 0xd4);
        has_payload = true;
        break;
      }
      case 0xd9:
      case 0xda:
      case 0xdb: {
        auto n = take_be(width_of(m, 0xd9));
        if (!n) return err(std::move(n).error());
        it.type = Type::Str;
        payload = *n;
        has_payload = true;
        break;
      }
      case 0xdc:
      case 0xdd:
      case 0xde:
      case 0xdf: {
        // array16 and map16 take a 2-byte count, array32 and map32 a 4-byte one.
        auto n = take_be(m == 0xdc || m == 0xde ? 2 : 4);
        if (!n) return err(std::move(n).error());
        it.type = m <= 0xdd ? Type::Array : Type::Map;
        count = *n;
        container = true;
        break;
      }
      default:
        // Every other marker is handled above, so only c1, which MessagePack leaves unused,
        // reaches here.
        return err(DecodeError("invalid MessagePack marker 0xc1"));
    }
  }

  if (has_payload) {
    // take checks the declared length against the remaining input before any view is made.
    auto data = take(payload);
    if (!data) return err(std::move(data).error());
    it.data = *data;
    if (it.type == Type::Ext) {
      // An ext must fit the nesting budget but encloses nothing here, so its unit is returned at
      // once.
      if (auto s = enter(); !s) return err(std::move(s).error());
      leave();
    }
    return it;
  }
  if (container) {
    // Every element takes at least one byte: a count the input cannot hold
    // is refused before anyone sizes a container from it.
    std::uint64_t need = it.type == Type::Map ? count * 2 : count;
    // Example: a map16 declaring 1000 entries needs at least 2000 more bytes, so with 50 left it
    // is refused as end of input. The doubling cannot overflow, because count comes from at most
    // four bytes.
    if (need > remaining()) return err(DecodeError(kEndOfInput));
    if (auto s = enter(); !s) return err(std::move(s).error());
    // From here the caller owns the entered unit and must call leave after reading the elements.
    it.count = static_cast<std::uint32_t>(count);
  }
  return it;
}

// A scalar or payload value is finished once next returns. A container is handed to skip_contents,
// which also leaves it.
Status<DecodeError> Cursor::skip() {
  auto it = next();
  if (!it) return err(std::move(it).error());
  if (it->is_container()) return skip_contents(*it);
  return Unit{};
}

Status<DecodeError> Cursor::skip_contents(const Item& container) {
  // Values still owed by each open container, innermost last. The nesting
  // budget bounds the depth, so the stack never exceeds it.
  std::array<std::uint64_t, kDepthBudget> owed;
  std::size_t depth = 0;
  // A map owes two values per entry, a key and then its value.
  owed[depth++] = container.type == Type::Map ? 2ull * container.count : container.count;
  while (depth > 0) {
    // A finished container returns its nesting unit before its parent continues, matching the
    // enter done when its header was read.
    if (owed[depth - 1] == 0) {
      --depth;
      leave();
      continue;
    }
    // The element is charged to its parent before it is read, so a nested container's header
    // counts once there and its own contents are pushed above.
    --owed[depth - 1];
    auto it = next();
    if (!it) return err(std::move(it).error());
    if (it->is_container()) {
      owed[depth++] = it->type == Type::Map ? 2ull * it->count : it->count;
    }
  }
  return Unit{};
}

}  // namespace corvane::proto
