/*
 * Encodes and decodes blob descriptors as MessagePack. encode_descriptor always writes a map of
 * the eight named fields, with boot and token as integer arrays. parse_descriptor caps the input
 * at 4096 bytes, then accepts a map keyed by field name or index, or an eight-element array in
 * field order; a top-level bin always fails. Every decode failure becomes a Malformed error
 * carrying the decoder's text. BlobDescriptorHash lets equal descriptors key the sharing map.
 */
#include "transport/blob/descriptor.h"

#include <limits>
#include <string>
#include <string_view>

namespace corvane::transport::blob {

namespace {

using proto::Cursor;
using proto::DecodeError;
using proto::Item;
using proto::Type;

constexpr std::size_t kFields = 8;
// This order is the array order and the meaning of numeric map keys, and a field's index is also
// its bit in read_map's `seen` mask.
constexpr std::array<std::string_view, kFields> kNames = {"version", "boot",  "owner_pid", "fd",
                                                          "size",    "device", "inode",    "token"};

DecodeError invalid_length(std::uint64_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

DecodeError array_too_long(std::size_t wanted) {
  return "array had incorrect length, expected " + std::to_string(wanted);
}

// An integer field: any integer encoding whose value lies in [lo, hi].
template <class N>
Status<DecodeError> read_int(const Item& it, N& out, std::string_view expected) {
  if (it.type == Type::UInt) {
    // Values above N's maximum are refused, not truncated; for example, 256 fails for the u8
    // version.
    if (it.u > static_cast<std::uint64_t>(std::numeric_limits<N>::max())) {
      return err(proto::invalid_value(it, expected));
    }
    out = static_cast<N>(it.u);
    return Unit{};
  }
  if (it.type == Type::SInt) {
    // For an unsigned N the minimum is 0, so every negative value fails. Positive values are
    // compared as unsigned, so 2147483648 fails for the i32 fd.
    if (it.i < static_cast<std::int64_t>(std::numeric_limits<N>::min()) ||
        (it.i > 0 && static_cast<std::uint64_t>(it.i) > static_cast<std::uint64_t>(std::numeric_limits<N>::max()))) {
      return err(proto::invalid_value(it, expected));
    }
    out = static_cast<N>(it.i);
    return Unit{};
  }
  return err(proto::invalid_type(it, expected));
}

// `boot` or `token`: exactly N integers 0..255 as an array, or a bin of at
// least N bytes whose first N are taken.
template <std::size_t N>
Status<DecodeError> read_byte_array(Cursor& c, const Item& it, std::array<std::uint8_t, N>& out) {
  static const std::string kExpected = "an array of length " + std::to_string(N);
  if (it.type == Type::Bin) {
    // For token (N=16), a 20-byte bin passes and its bytes 16..19 are ignored.
    if (it.data.size() < N) return err(invalid_length(it.data.size(), kExpected));
    for (std::size_t k = 0; k < N; ++k) out[k] = static_cast<std::uint8_t>(it.data[k]);
    return Unit{};
  }
  if (it.type != Type::Array) return err(proto::invalid_type(it, kExpected));
  for (std::size_t k = 0; k < N; ++k) {
    // This check runs before element k is read, so a 3-element token array fails with "invalid
    // length 3" only after its three elements decode.
    if (k == it.count) return err(invalid_length(it.count, kExpected));
    auto el = c.next();
    if (!el) return err(std::move(el).error());
    if (auto s = read_int(*el, out[k], "u8"); !s) return s;
  }
  // A longer array fails only after its first N elements decode, with a different message than a
  // short one.
  if (it.count > N) return err(array_too_long(N));
  c.leave();
  return Unit{};
}

// Reads the value of field `index` from the cursor's next value.
Status<DecodeError> read_field(Cursor& c, std::size_t index, BlobDescriptor& d) {
  auto v = c.next();
  if (!v) return err(std::move(v).error());
  switch (index) {
    case 0:
      return read_int(*v, d.version, "u8");
    case 1:
      return read_byte_array(c, *v, d.boot);
    case 2:
      return read_int(*v, d.owner_pid, "u32");
    case 3:
      return read_int(*v, d.fd, "i32");
    case 4:
      return read_int(*v, d.size, "u64");
    case 5:
      return read_int(*v, d.device, "u64");
    case 6:
      return read_int(*v, d.inode, "u64");
    default:
      return read_byte_array(c, *v, d.token);
  }
}

Status<DecodeError> read_map(Cursor& c, const Item& map, BlobDescriptor& d) {
  std::uint32_t seen = 0;
  for (std::uint32_t k = 0; k < map.count; ++k) {
    auto key = c.next();
    if (!key) return err(std::move(key).error());
    // kFields marks an unknown key; its value is skipped, so unknown fields are ignored, not
    // rejected.
    std::size_t index = kFields;
    // Str and Bin keys match by name, UInt keys by index: key 4 and "size" both select size.
    if (key->type == Type::Str || key->type == Type::Bin) {
      for (std::size_t f = 0; f < kFields; ++f) {
        if (kNames[f] == key->data) {
          index = f;
          break;
        }
      }
    } else if (key->type == Type::UInt) {
      if (key->u < kFields) index = static_cast<std::size_t>(key->u);
    } else {
      return err(proto::invalid_type(*key, "field identifier"));
    }
    if (index == kFields) {
      if (auto s = c.skip(); !s) return s;
      continue;
    }
    // A field given twice is refused, whether it is named or indexed, for example "fd" and key 3
    // together.
    if (seen & (1u << index)) return err(DecodeError("duplicate field `" + std::string(kNames[index]) + "`"));
    seen |= 1u << index;
    if (auto s = read_field(c, index, d); !s) return s;
  }
  c.leave();
  // Missing fields are checked in field order, so the first absent one names the error.
  for (std::size_t f = 0; f < kFields; ++f) {
    if (!(seen & (1u << f))) return err(DecodeError("missing field `" + std::string(kNames[f]) + "`"));
  }
  return Unit{};
}

constexpr std::string_view kArrayExpectation = "struct BlobDescriptor with 8 elements";

Status<DecodeError> read_array(Cursor& c, const Item& array, BlobDescriptor& d) {
  for (std::size_t f = 0; f < kFields; ++f) {
    // A short array fails at its first absent index, and the error reports the array's declared
    // count.
    if (f == array.count) return err(invalid_length(array.count, kArrayExpectation));
    if (auto s = read_field(c, f, d); !s) return s;
  }
  if (array.count > kFields) return err(array_too_long(kFields));
  c.leave();
  return Unit{};
}

// A top-level bin is the sequence of its bytes: element 0 (a byte) can be a
// version, element 1 (a byte) can never be `boot`.
Status<DecodeError> read_bin(const Item& bin, BlobDescriptor& d) {
  // Element 0 sets d.version before the failure, but parse_descriptor returns no descriptor on any
  // error.
  std::size_t n = bin.data.size();
  if (n == 0) return err(invalid_length(0, kArrayExpectation));
  d.version = static_cast<std::uint8_t>(bin.data[0]);
  if (n == 1) return err(invalid_length(1, kArrayExpectation));
  Item byte;
  byte.type = Type::UInt;
  byte.u = static_cast<std::uint8_t>(bin.data[1]);
  // Always fails: element 1 is a single byte, never the 32-element boot array, so it is reported
  // as an unsigned integer of the wrong type.
  return err(proto::invalid_type(byte, "an array of length 32"));
}

Status<DecodeError> read_descriptor(proto::ByteView input, BlobDescriptor& d) {
  Cursor c(input);
  auto top = c.next();
  if (!top) return err(std::move(top).error());
  Status<DecodeError> s = Unit{};
  switch (top->type) {
    case Type::Map:
      s = read_map(c, *top, d);
      break;
    case Type::Array:
      s = read_array(c, *top, d);
      break;
    case Type::Bin:
      s = read_bin(*top, d);
      break;
    default:
      return err(proto::invalid_type(*top, "struct BlobDescriptor"));
  }
  if (!s) return s;
  if (!c.at_end()) return err(DecodeError("trailing bytes after MessagePack value"));
  return Unit{};
}

}  // namespace

std::size_t BlobDescriptorHash::operator()(const BlobDescriptor& d) const {
  // FNV-1a over the fields; equal descriptors hash equally, which is all the
  // sharing map needs (its keys come from peers, but a process holds at
  // most 64 mappings, so collisions cannot be made to cost much).
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Mixes the low `bytes` bytes of v, least significant first, one FNV-1a step per byte.
  auto mix = [&h](std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) {
      h ^= (v >> (8 * k)) & 0xff;
      h *= 0x100000001b3ull;
    }
  };
  mix(d.version, 1);
  for (auto b : d.boot) mix(b, 1);
  mix(d.owner_pid, 4);
  // fd is hashed through its unsigned 32-bit pattern, so -1 mixes as 0xffffffff.
  mix(static_cast<std::uint32_t>(d.fd), 4);
  mix(d.size, 8);
  mix(d.device, 8);
  mix(d.inode, 8);
  for (auto b : d.token) mix(b, 1);
  return static_cast<std::size_t>(h);
}

proto::Bytes encode_descriptor(const BlobDescriptor& d) {
  proto::Bytes out;
  out.reserve(192);
  proto::Writer w(out);
  w.map_header(kFields);  // 0x88
  w.str(kNames[0]);
  w.uint(d.version);
  w.str(kNames[1]);
  w.array_header(d.boot.size());  // 32: array16, 0xdc 0x00 0x20
  for (auto b : d.boot) w.uint(b);
  w.str(kNames[2]);
  w.uint(d.owner_pid);
  w.str(kNames[3]);
  w.sint(d.fd);
  w.str(kNames[4]);
  w.uint(d.size);
  w.str(kNames[5]);
  w.uint(d.device);
  w.str(kNames[6]);
  w.uint(d.inode);
  w.str(kNames[7]);
  w.array_header(d.token.size());  // 16: array16, 0xdc 0x00 0x10
  for (auto b : d.token) w.uint(b);
  return out;
}

Result<BlobDescriptor, BlobError> parse_descriptor(proto::ByteView input) {
  // The cap is checked before decoding, so an oversize input is Invalid, not Malformed, even when
  // it would not decode.
  if (input.size() > kMaxDescriptorBytes) {
    return err(BlobError::invalid("BlobRef descriptor exceeds 4096 bytes"));
  }
  BlobDescriptor d;
  if (auto s = read_descriptor(input, d); !s) {
    return err(BlobError::malformed("malformed BlobRef descriptor: " + s.error()));
  }
  return d;
}

}  // namespace corvane::transport::blob
