// BlobDescriptor: the small record by which another process on this boot
// opens a blob (blob.h), and its MessagePack codec.
//
// The writer's bytes are fixed: a fixmap of the eight fields in
// declaration order, keys as fixstr, integers in their shortest unsigned
// form, `boot` and `token` as array16 of unsigned integers (never bin).
// A written descriptor is 111 to 191 bytes.
//
// The reader (parse_descriptor) is written by hand over the MessagePack
// cursor and takes more than the writer writes:
//  - input over 4096 bytes is refused before any decoding (Invalid);
//  - map form: keys in any order; a key names a field by its text (str or
//    bin) or by its position (an unsigned-encoded integer 0..7); other texts
//    and positions are skipped with their values; any other key type is
//    refused ("field identifier"); a field named twice is refused when its
//    second key is read; after the map the first missing field (declaration
//    order) is refused;
//  - array form: the eight fields in order; a shorter array is refused where
//    it ends, a longer one after the eighth field;
//  - a top-level bin is read as the sequence of its bytes (and so always
//    refused);
//  - integer fields take any integer encoding whose value fits; `boot` and
//    `token` take an array of exactly 32 (16) integers 0..255, or a bin of at
//    least that many bytes (further bytes ignored);
//  - nothing may follow the value.
// Every refusal but the size cap is Malformed "malformed BlobRef
// descriptor: {decoder's message}". The reader never repairs a value: a
// version other than 1, pid 0 or a negative fd decode, and open_decoded
// refuses them.
//
// Pure functions over byte spans: no state, no system calls, any thread.
// Nothing is ever sized from a count the input declares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "proto/msgpack.h"
#include "proto/result.h"
#include "transport/blob/blob_error.h"

namespace corvane::transport::blob {

// The only descriptor protocol this build writes and opens.
inline constexpr std::uint8_t kDescriptorVersion = 1;
// Descriptor input larger than this is refused before decoding.
inline constexpr std::size_t kMaxDescriptorBytes = 4096;

struct BlobDescriptor {
  std::uint8_t version = 0;
  std::array<std::uint8_t, 32> boot{};  // SHA-256 of the boot id
  std::uint32_t owner_pid = 0;          // process holding the blob open
  std::int32_t fd = 0;                  // its descriptor number there
  std::uint64_t size = 0;               // payload bytes (file is size + 32)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::array<std::uint8_t, 16> token{};  // random bytes of the file's header

  bool operator==(const BlobDescriptor&) const = default;
};

// Over all eight fields: the key under which a process shares mappings.
struct BlobDescriptorHash {
  std::size_t operator()(const BlobDescriptor& d) const;
};

// The writer's exact bytes.
proto::Bytes encode_descriptor(const BlobDescriptor& d);

// Invalid "BlobRef descriptor exceeds 4096 bytes" or Malformed
// "malformed BlobRef descriptor: ..." on refusal.
Result<BlobDescriptor, BlobError> parse_descriptor(proto::ByteView input);

}  // namespace corvane::transport::blob
