// SipHash-1-3: one compression round per 8-byte block, three finalization
// rounds, 64-bit output. The cache's field digest feeds it a long byte
// stream in pieces, so this is a streaming hasher: write() may be called
// any number of times with any lengths, and the result depends only on the
// concatenation of what was written.
//
// A hasher is a plain single-threaded value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::membership {

class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view text) {
    write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void write_u8(std::uint8_t v) { write({&v, 1}); }
  // Eight bytes, little-endian.
  void write_u64_le(std::uint64_t v);

  // The digest of everything written so far. Does not change the hasher.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // pending bytes, little-endian, low bytes first
  std::size_t tail_len_ = 0;    // 0..7
  std::uint64_t total_len_ = 0; // only its low byte enters the digest
};

}  // namespace corvane::membership
