// The blob descriptor codec: the writer's exact bytes and the reader's
// forms and refusal texts.
#include "transport/blob/descriptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::transport::blob {
namespace {

using proto::Bytes;
using proto::Writer;

// A descriptor whose values need several integer widths. The inode, 0x123456789, does not fit in
// 32 bits.
BlobDescriptor sample() {
  BlobDescriptor d;
  d.version = 1;
  for (int k = 0; k < 32; ++k) d.boot[k] = static_cast<std::uint8_t>(k * 3);
  d.owner_pid = 4242;
  d.fd = 17;
  d.size = 1048576;
  d.device = 0x1d;
  d.inode = 0x123456789;
  for (int k = 0; k < 16; ++k) d.token[k] = static_cast<std::uint8_t>(100 + k);
  return d;
}

// Writes the eight fields of `d` as values, in order, with `field` deciding
// how each is written (so tests can swap one out).
void write_field(Writer& w, const BlobDescriptor& d, int index) {
  // Indexes 0 to 7 follow `kNames`; any other index falls to the default and writes the token.
  switch (index) {
    case 0: w.uint(d.version); break;
    // `boot` is written as an array of 32 integers, not as bin.
    case 1: w.array_header(32); for (auto b : d.boot) w.uint(b); break;
    case 2: w.uint(d.owner_pid); break;
    // `fd` is the only field written signed.
    case 3: w.sint(d.fd); break;
    case 4: w.uint(d.size); break;
    case 5: w.uint(d.device); break;
    case 6: w.uint(d.inode); break;
    default: w.array_header(16); for (auto b : d.token) w.uint(b); break;
  }
}

// Declaration order, which both the array form and the "first missing field" refusal follow.
const char* kNames[] = {"version", "boot", "owner_pid", "fd", "size", "device", "inode", "token"};

// A map of the given field indexes, keyed by name, each followed by `extra`.
Bytes map_of(const BlobDescriptor& d, std::vector<int> fields,
             std::function<void(Writer&)> extra = nullptr, int extra_entries = 0) {
  Bytes out;
  Writer w(out);
  // The header counts the `extra` entries as well, so the caller must pass as many as `extra`
  // writes.
  w.map_header(fields.size() + extra_entries);
  for (int f : fields) {
    w.str(kNames[f]);
    write_field(w, d, f);
  }
  if (extra) extra(w);
  return out;
}

Bytes array_of(const BlobDescriptor& d, int n) {
  Bytes out;
  Writer w(out);
  w.array_header(n);
  // Past eight elements the version is repeated, which is how the nine-element case is built.
  for (int f = 0; f < n; ++f) write_field(w, d, f < 8 ? f : 0);
  return out;
}

// Returns "decoded" when parsing succeeds, otherwise the error's display text.
std::string refusal(const Bytes& input) {
  auto r = parse_descriptor(input);
  if (r.ok()) return "decoded";
  return r.error().display();
}

TEST(BlobDescriptor, WriterBytesAreExact) {
  BlobDescriptor d;
  d.version = 1;
  d.boot.fill(5);
  d.owner_pid = 300;
  d.fd = 9;
  d.size = 70000;
  d.device = 1;
  d.inode = 0x1'0000'0000;
  d.token.fill(7);
  Bytes got = encode_descriptor(d);

  // In MessagePack, 0x88 is a map of eight, 0xa7 a seven-byte string, and 0xdc an array with a
  // 16-bit count of 0x0020 = 32. Fives fit in one byte each.
  Bytes want = {0x88, 0xa7, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x01, 0xa4, 'b', 'o', 'o', 't', 0xdc, 0x00, 0x20};
  want.insert(want.end(), 32, 5);
  auto add = [&want](Bytes b) { want.insert(want.end(), b.begin(), b.end()); };
  // 300 = 0x012c needs the uint16 marker 0xcd.
  add({0xa9, 'o', 'w', 'n', 'e', 'r', '_', 'p', 'i', 'd', 0xcd, 0x01, 0x2c});
  add({0xa2, 'f', 'd', 0x09});
  // 70000 = 0x00011170 needs the uint32 marker 0xce.
  add({0xa4, 's', 'i', 'z', 'e', 0xce, 0x00, 0x01, 0x11, 0x70});
  add({0xa6, 'd', 'e', 'v', 'i', 'c', 'e', 0x01});
  // 0x1'0000'0000 needs the uint64 marker 0xcf.
  add({0xa5, 'i', 'n', 'o', 'd', 'e', 0xcf, 0, 0, 0, 1, 0, 0, 0, 0});
  add({0xa5, 't', 'o', 'k', 'e', 'n', 0xdc, 0x00, 0x10});
  want.insert(want.end(), 16, 7);
  EXPECT_EQ(got, want);
  EXPECT_EQ(*parse_descriptor(got), d);
}

TEST(BlobDescriptor, BytesOf128AndAboveTakeTheUint8MarkerAndSizesStayInRange) {
  BlobDescriptor small;
  small.version = 1;
  // The size is 1 for the map header, 50 for the eight key strings and 60 for the values (35 for
  // boot and 19 for token with their array headers, one byte for each of the other six), giving
  // 111.
  EXPECT_EQ(encode_descriptor(small).size(), 111u);  // every integer one byte

  BlobDescriptor big = sample();
  big.boot.fill(200);
  big.token.fill(255);
  big.owner_pid = 0xffffffff;
  big.fd = 0x7fffffff;
  big.size = big.device = big.inode = ~0ull;
  Bytes b = encode_descriptor(big);
  // 111 + 32 + 16 for the two-byte boot and token elements, + 4 for the pid, + 4 for the fd, + 3 ×
  // 8 for size, device and inode gives 191.
  EXPECT_EQ(b.size(), 191u);
  EXPECT_EQ(b[15], 0xdc);
  // The map header, the key "version", its value and the key "boot" take bytes 0 to 14. The array
  // marker is therefore at 15, its count at 16 and 17, and the first element at 18 as 0xcc
  // followed by 200.
  EXPECT_EQ(b[18], 0xcc);
  EXPECT_EQ(b[19], 200);
  EXPECT_EQ(*parse_descriptor(b), big);
}

TEST(BlobDescriptor, ReaderTakesEveryDocumentedForm) {
  const BlobDescriptor d = sample();
  struct Case {
    const char* name;
    Bytes input;
  };
  auto reversed = map_of(d, {7, 6, 5, 4, 3, 2, 1, 0});
  // Four fields, then an unknown "note" key with a nested value, then the other four fields. The 5
  // extra entries make the header say 9.
  auto with_note = map_of(d, {0, 1, 2, 3}, [&](Writer& w) {
    w.str("note");
    w.map_header(1);
    w.str("deep");
    w.array_header(2);
    w.nil();
    w.f64(1.5);
    for (int f = 4; f < 8; ++f) {
      w.str(kNames[f]);
      write_field(w, d, f);
    }
  }, 5);
  Bytes int_keys;
  {
    Writer w(int_keys);
    w.map_header(9);
    for (int f = 0; f < 8; ++f) {
      w.uint(f);
      write_field(w, d, f);
    }
    w.uint(8);  // an unknown position is skipped with its value
    w.str("ignored");
  }
  Bytes bin_keys_and_fields;
  {
    Writer w(bin_keys_and_fields);
    w.map_header(8);
    for (int f = 0; f < 8; ++f) {
      // Keys are sent as bin. `boot` arrives as a 40-byte bin of which the first 32 bytes are
      // used, and `token` as a 16-byte bin.
      w.bin(proto::as_bytes(kNames[f]));
      if (f == 1) {
        Bytes forty(d.boot.begin(), d.boot.end());
        forty.insert(forty.end(), 8, 0xee);  // beyond 32: ignored
        w.bin(forty);
      } else if (f == 7) {
        w.bin(d.token);
      } else {
        write_field(w, d, f);
      }
    }
  }
  Bytes wide_ints;
  {
    Writer w(wide_ints);
    w.map_header(8);
    for (int f = 0; f < 8; ++f) {
      w.str(kNames[f]);
      if (f == 0) {
        w.raw(Bytes{0xd3, 0, 0, 0, 0, 0, 0, 0, 1});  // int 64 holding 1
      } else if (f == 3) {
        w.raw(Bytes{0xd0, 17});  // int 8 holding 17
      } else {
        write_field(w, d, f);
      }
    }
  }
  // Every form must decode to the same descriptor as `sample()`.
  const Case cases[] = {
      {"writer", encode_descriptor(d)},       {"keys reversed", reversed},
      {"unknown key skipped", with_note},     {"integer keys", int_keys},
      {"bin keys and bin bytes", bin_keys_and_fields}, {"signed encodings", wide_ints},
      {"array form", array_of(d, 8)},
  };
  for (const auto& c : cases) {
    auto r = parse_descriptor(c.input);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, d) << c.name;
  }
}

TEST(BlobDescriptor, RefusalsCarryTheirExactTexts) {
  const BlobDescriptor d = sample();
  const std::string m = "malformed BlobRef descriptor: ";
  const Bytes written = encode_descriptor(d);
  Bytes trailing = written;
  trailing.push_back(0xc0);
  Bytes int8_keys;
  {
    Writer w(int8_keys);
    w.map_header(8);
    for (int f = 0; f < 8; ++f) {
      w.raw(Bytes{0xd0, static_cast<std::uint8_t>(f)});
      write_field(w, d, f);
    }
  }
  auto fd_twice = map_of(d, {0, 1, 2, 3, 3, 4, 5, 6, 7});
  Bytes boot31;
  {
    Writer w(boot31);
    w.map_header(8);
    for (int f = 0; f < 8; ++f) {
      w.str(kNames[f]);
      if (f == 1) {
        w.array_header(31);
        for (int k = 0; k < 31; ++k) w.uint(1);
      } else {
        write_field(w, d, f);
      }
    }
  }
  auto with_value = [&](int field, Bytes raw) {
    Bytes out;
    Writer w(out);
    w.map_header(8);
    for (int f = 0; f < 8; ++f) {
      w.str(kNames[f]);
      if (f == field) {
        w.raw(raw);
      } else {
        write_field(w, d, f);
      }
    }
    return out;
  };
  Bytes token17;
  {
    Writer w(token17);
    w.array_header(17);
    for (int k = 0; k < 17; ++k) w.uint(k);
  }
  struct Case {
    const char* name;
    Bytes input;
    std::string text;
  };
  // "top-level bin" is read as a sequence of its bytes: 1 becomes the version, and the next byte,
  // 9, is refused as boot. "first missing" names `version`, the first absent field in declaration
  // order. Integer keys are taken only in unsigned form, so int 8 keys are refused.
  const Case cases[] = {
      {"empty", {}, m + "unexpected end of MessagePack input"},
      {"truncated", Bytes(written.begin(), written.end() - 1),
       m + "unexpected end of MessagePack input"},
      {"not a container", {0x2a}, m + "invalid type: integer `42`, expected struct BlobDescriptor"},
      {"string", {0xa1, 'x'}, m + "invalid type: string \"x\", expected struct BlobDescriptor"},
      {"top-level bin", {0xc4, 0x03, 0x01, 0x09, 0x09},
       m + "invalid type: integer `9`, expected an array of length 32"},
      {"one-byte bin", {0xc4, 0x01, 0x01}, m + "invalid length 1, expected struct BlobDescriptor with 8 elements"},
      {"array of 7", array_of(d, 7), m + "invalid length 7, expected struct BlobDescriptor with 8 elements"},
      {"array of 9", array_of(d, 9), m + "array had incorrect length, expected 8"},
      {"token missing", map_of(d, {0, 1, 2, 3, 4, 5, 6}), m + "missing field `token`"},
      {"first missing in declaration order", map_of(d, {7, 6, 5, 4, 3}), m + "missing field `version`"},
      {"fd twice", fd_twice, m + "duplicate field `fd`"},
      {"int 8 keys", int8_keys, m + "invalid type: integer `0`, expected field identifier"},
      {"nil key", {0x81, 0xc0, 0x00}, m + "invalid type: unit value, expected field identifier"},
      {"boot of 31", boot31, m + "invalid length 31, expected an array of length 32"},
      {"boot as short bin", with_value(1, Bytes{0xc4, 0x01, 0x00}),
       m + "invalid length 1, expected an array of length 32"},
      {"token of 17", with_value(7, token17), m + "array had incorrect length, expected 16"},
      {"token element 256", with_value(7, Bytes{0x91, 0xcd, 0x01, 0x00}), m + "invalid value: integer `256`, expected u8"},
      {"version 256", with_value(0, Bytes{0xcd, 0x01, 0x00}), m + "invalid value: integer `256`, expected u8"},
      {"negative size", with_value(4, Bytes{0xff}), m + "invalid value: integer `-1`, expected u64"},
      {"fd over i32", with_value(3, Bytes{0xce, 0x80, 0, 0, 0}), m + "invalid value: integer `2147483648`, expected i32"},
      {"pid as string", with_value(2, Bytes{0xa1, '1'}), m + "invalid type: string \"1\", expected u32"},
      {"trailing byte", trailing, m + "trailing bytes after MessagePack value"},
  };
  for (const auto& c : cases) {
    auto r = parse_descriptor(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), BlobError::Kind::Malformed) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
}

TEST(BlobDescriptor, SizeCapIsTestedBeforeDecodingAndAllowsExactly4096) {
  Bytes exact = encode_descriptor(sample());
  exact.resize(4096, 0xc0);
  // At exactly 4096 bytes the input passes the cap and fails only on trailing bytes.
  EXPECT_EQ(refusal(exact), "malformed BlobRef descriptor: trailing bytes after MessagePack value");
  Bytes over = exact;
  over.push_back(0xc0);
  auto r = parse_descriptor(over);
  ASSERT_FALSE(r.ok());
  // Over the cap the kind is `Invalid`, not `Malformed`, because no decoding was tried.
  EXPECT_EQ(r.error().kind(), BlobError::Kind::Invalid);
  EXPECT_EQ(r.error().display(), "BlobRef descriptor exceeds 4096 bytes");
}

TEST(BlobDescriptor, ValuesAreNotRepairedAndDeepNestingIsRefusedWithoutRecursion) {
  BlobDescriptor odd = sample();
  // The parser accepts a version of 2, a pid of 0 and a negative fd as they are; such values are
  // refused when a blob is opened, not here.
  odd.version = 2;
  odd.owner_pid = 0;
  odd.fd = -5;
  auto r = parse_descriptor(encode_descriptor(odd));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, odd);

  // An ignored key's value nested 2000 deep hits the nesting limit.
  Bytes deep = {0x81, 0xa1, 'x'};
  // A one-entry map keyed "x" whose value is 2000 nested one-element arrays (0x91) around a nil.
  deep.insert(deep.end(), 2000, 0x91);
  deep.push_back(0xc0);
  EXPECT_EQ(refusal(deep), "malformed BlobRef descriptor: depth limit exceeded");
}

}  // namespace
}  // namespace corvane::transport::blob
