// Helpers shared by the protocol tests: hex byte strings and a MessagePack
// builder for hand-made documents. No Asio: the codecs are tested as pure
// code (the scripted stream of the network tests is in net/stream_support.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/msgpack.h"

namespace corvane::proto::testing {

inline Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    if (!s.empty()) s += ' ';
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Builds documents by hand, including encodings our Writer never produces
// (a non-negative int 8, a float key, a str key in bin form...).
class Doc {
 public:
  Doc& map(std::size_t n) { return w_.map_header(n), *this; }
  Doc& arr(std::size_t n) { return w_.array_header(n), *this; }
  Doc& s(std::string_view v) { return w_.str(v), *this; }
  Doc& u(std::uint64_t v) { return w_.uint(v), *this; }
  Doc& i(std::int64_t v) { return w_.sint(v), *this; }
  Doc& b(bool v) { return w_.boolean(v), *this; }
  Doc& nil() { return w_.nil(), *this; }
  Doc& f(double v) { return w_.f64(v), *this; }
  Doc& bin(std::string_view v) { return w_.bin(as_bytes(v)), *this; }
  Doc& raw(std::string_view hex_text) {
    auto b = hex(hex_text);
    w_.raw(b);
    return *this;
  }
  const Bytes& bytes() const { return out_; }
  operator ByteView() const { return out_; }

 private:
  Bytes out_;
  Writer w_{out_};
};

}  // namespace corvane::proto::testing
