/*
 * Implements the SipHash-1-3 hasher. The key is mixed into four state words, and each full 8-byte
 * little-endian block is absorbed with one round. A partial block waits in tail_ across write()
 * calls. finish() works on a copy of the state, padding with the length byte and running three
 * final rounds.
 */
#include "membership/siphash.h"

#include <bit>

namespace corvane::membership {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Reads from the highest byte down, so p[0] lands lowest whatever the host byte order: bytes 01
  // 02 … 08 give 0x0807060504030201.
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHasher13::compress(std::uint64_t block) {
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  total_len_ += bytes.size();
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Top up a pending partial block first.
  while (tail_len_ != 0 && n != 0) {
    // Example: with 3 bytes pending, a write of 6 puts five bytes here to complete and compress
    // the block, and the sixth starts a new tail.
    tail_ |= static_cast<std::uint64_t>(*p) << (8 * tail_len_);
    ++p;
    --n;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; n >= 8; p += 8, n -= 8) compress(load_le(p));
  for (; n != 0; ++p, --n) {
    tail_ |= static_cast<std::uint64_t>(*p) << (8 * tail_len_);
    ++tail_len_;
  }
}

void SipHasher13::write_u64_le(std::uint64_t v) {
  std::uint8_t b[8];
  for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(v >> (8 * k));
  write(b);
}

std::uint64_t SipHasher13::finish() const {
  // Works on copies, so more bytes may be written after finish() and later digests still cover
  // everything.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // Only the length modulo 256 is kept, in the top byte. With 11 bytes written and 3 pending, last
  // is 11 << 56 ORed with those 3 bytes.
  const std::uint64_t last = ((total_len_ & 0xff) << 56) | tail_;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int k = 0; k < 3; ++k) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace corvane::membership
