// The random generator behind choosing members: wyrand over one 64-bit
// state, with Lemire's multiply-shift range reduction. The constants are
// fixed so that a given state picks the same member on every build.
//
// The state belongs to the caller (one per Client, behind the Client's own
// mutex); these functions only advance it. Not thread-safe by themselves.
#pragma once

#include <cstdint>

namespace corvane::membership {

inline constexpr std::uint64_t kWyrandIncrement = 0x2d358dccaa6c78a5ull;
inline constexpr std::uint64_t kWyrandMix = 0x8bb84b93962eacc9ull;

// One draw: advances `state` and returns 64 random bits.
inline std::uint64_t wyrand_next(std::uint64_t& state) {
  state += kWyrandIncrement;  // wraps
  const unsigned __int128 t = static_cast<unsigned __int128>(state) * (state ^ kWyrandMix);
  return static_cast<std::uint64_t>(t) ^ static_cast<std::uint64_t>(t >> 64);
}

// A uniform value in [0, n). Takes at least one draw, more only when the
// first product falls in the biased zone; wyrand_below(s, 1) is 0 after one
// draw.
// REQUIRES: n >= 1 (callers with an empty candidate set must not draw)
inline std::uint64_t wyrand_below(std::uint64_t& state, std::uint64_t n) {
  unsigned __int128 p = static_cast<unsigned __int128>(wyrand_next(state)) * n;
  if (static_cast<std::uint64_t>(p) < n) {
    const std::uint64_t threshold = (0 - n) % n;  // (2^64 - n) mod n
    while (static_cast<std::uint64_t>(p) < threshold) {
      p = static_cast<unsigned __int128>(wyrand_next(state)) * n;
    }
  }
  return static_cast<std::uint64_t>(p >> 64);
}

}  // namespace corvane::membership
