/*
 * Writes a Member as a MessagePack record map, and hashes a member's id and incarnation into the
 * 64-bit fingerprint that member sets combine.
 */
#include "proto/member.h"

namespace corvane::proto {

void write_member(Writer& w, const Member& m) { write_record(w, m); }

Bytes encode_member(const Member& m) {
  Bytes out;
  Writer w(out);
  write_record(w, m);
  return out;
}

std::uint64_t member_fingerprint(std::uint64_t id, std::uint64_t incarnation) {
  std::uint64_t h = kFingerprintBasis;
  for (std::uint64_t word : {id, incarnation}) {
    for (int k = 0; k < 8; ++k) {
      // Low byte first, so each word is hashed little-endian.
      h ^= (word >> (8 * k)) & 0xff;
      h *= kFingerprintPrime;
    }
  }
  return h;
}

}  // namespace corvane::proto
