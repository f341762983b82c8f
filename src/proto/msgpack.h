// MessagePack, as this protocol needs it: a writer that appends to a byte
// vector and a pull cursor that reads one value header at a time.
//
// The protocol's decoding rules depend on the encoding itself, which is why
// these are our own rather than a packaged library:
//  - a non-negative integer in a signed encoding is still "signed" (it is
//    not a field index), so the cursor reports the encoding, not just the
//    value;
//  - arrays, maps and extension values all count against one nesting budget
//    of 1024 (the container that brings it to 0 is refused);
//  - every declared length is checked against the bytes left before anything
//    is sized from it.
//
// Both types are single-threaded values; the cursor borrows its input, which
// must outlive it and every Item::data view it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"

namespace corvane::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view s);

// Appends MessagePack to a byte vector. Integers take their smallest form;
// doubles are always float 64. Growth failure throws std::bad_alloc, which
// the message encoder turns into an encoding error.
//
// A writer given a limit keeps at most that many bytes: from the first
// write that would pass it on, bytes are only counted (size() goes on
// growing, the buffer does not), and the buffer never grows past the limit.
// An encoder that refuses an encoding over its limit thus learns the exact
// length without holding it: a reply of many shared parts can encode to
// far more than the parts themselves take.
class Writer {
 public:
  explicit Writer(Bytes& out, std::size_t limit = static_cast<std::size_t>(-1)) : out_(out), limit_(limit) {}

  void nil() { put(0xc0); }
  void boolean(bool v) { put(v ? 0xc3 : 0xc2); }
  void uint(std::uint64_t v);
  // Negative values take the smallest signed form; others the unsigned one.
  void sint(std::int64_t v);
  void f64(double v);
  void str(std::string_view s);
  void bin(ByteView b);
  void array_header(std::size_t n);
  void map_header(std::size_t n);
  void raw(ByteView b) { put(b.data(), b.size()); }

  // Bytes written so far, kept or only counted.
  std::size_t size() const { return out_.size() + counted_; }
  // Whether some were only counted: the buffer does not hold the encoding.
  bool over_limit() const { return counted_ != 0; }

 private:
  void be(std::uint8_t marker, std::uint64_t v, int width);
  void put(std::uint8_t b) {
    if (out_.size() == out_.capacity()) [[unlikely]] {
      put_slow(&b, 1);
      return;
    }
    out_.push_back(b);
  }
  void put(const std::uint8_t* p, std::size_t n) {
    if (n > out_.capacity() - out_.size()) [[unlikely]] {
      put_slow(p, n);
      return;
    }
    out_.insert(out_.end(), p, p + n);
  }
  // A write the buffer has no room for: grown (doubling, but never past the
  // limit) when the bytes fit under the limit, else only counted. Bytes kept
  // after one that was only counted are of no use, and harmless: the buffer
  // is cut either way, and it does not grow for them.
  void put_slow(const std::uint8_t* p, std::size_t n);
  Bytes& out_;
  const std::size_t limit_;
  std::size_t counted_ = 0;  // bytes past the limit, not kept
};

enum class Type : std::uint8_t { Nil, Bool, UInt, SInt, F32, F64, Str, Bin, Array, Map, Ext };

// One value header as read. `data` views the payload of a str, bin or ext;
// `count` is the element count of an array or the entry count of a map.
struct Item {
  Type type = Type::Nil;
  bool boolean = false;
  std::uint64_t u = 0;  // UInt
  std::int64_t i = 0;   // SInt (may be non-negative)
  double f = 0;         // F32 (widened) and F64
  std::string_view data;
  std::uint32_t count = 0;
  std::int8_t ext_type = 0;
  // The first byte of the value's header in the input, so that a reader can
  // view a whole value's encoding (from here to the cursor's position once
  // the value is read).
  const std::uint8_t* start = nullptr;

  bool is_integer() const { return type == Type::UInt || type == Type::SInt; }
  bool is_container() const { return type == Type::Array || type == Type::Map; }
  // What was found, for "invalid type: {}, expected {}".
  std::string describe() const;
};

using DecodeError = std::string;

// "invalid type: {found}, expected {expected}"
DecodeError invalid_type(const Item& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
DecodeError invalid_value(const Item& found, std::string_view expected);

class Cursor {
 public:
  static constexpr int kDepthBudget = 1024;

  // REQUIRES: depth_budget <= kDepthBudget
  explicit Cursor(ByteView input, int depth_budget = kDepthBudget)
      : p_(input.data()),
        end_(input.data() + input.size()),
        depth_left_(depth_budget < kDepthBudget ? depth_budget : kDepthBudget) {}

  // Reads the next value's header. A str, bin or ext payload is consumed and
  // viewed by Item::data. An array or map is entered: it takes one unit of
  // the nesting budget, its elements follow, and leave() returns the unit
  // once they are read. An extension value takes and returns its unit at once.
  Result<Item, DecodeError> next() {
    // A small message is mostly short texts and small integers, whose
    // header is one byte: those are read here, everything else out of line.
    if (p_ != end_) {
      const std::uint8_t m = *p_;
      if (m <= 0x7f) {
        Item it;
        it.start = p_++;
        it.type = Type::UInt;
        it.u = m;
        return it;
      }
      if ((m & 0xe0) == 0xa0 && static_cast<std::size_t>(m & 0x1f) < remaining()) {
        Item it;
        it.start = p_;
        it.type = Type::Str;
        it.data = {reinterpret_cast<const char*>(p_ + 1), static_cast<std::size_t>(m & 0x1f)};
        p_ += 1 + it.data.size();
        return it;
      }
    }
    return next_any();
  }
  void leave() { ++depth_left_; }

  // Skips one whole value, or the rest of a container whose header next()
  // just returned. Iterative: deep nesting costs no stack.
  Status<DecodeError> skip();
  Status<DecodeError> skip_contents(const Item& container);

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool at_end() const { return p_ == end_; }
  const std::uint8_t* position() const { return p_; }
  int depth_left() const { return depth_left_; }

  // Whether a record read through this cursor was keyed by a field's
  // position (an integer) rather than its name: records whose fields differ
  // read such a key as different fields.
  bool read_positional_key() const { return positional_key_; }
  void note_positional_key() { positional_key_ = true; }

 private:
  Result<Item, DecodeError> next_any();
  Result<std::uint64_t, DecodeError> take_be(int width);
  Result<std::string_view, DecodeError> take(std::size_t n);
  Status<DecodeError> enter();

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  int depth_left_;
  bool positional_key_ = false;
};

}  // namespace corvane::proto
