// Helpers for the blob tests: what this process holds (descriptors,
// mappings, accounting), payload patterns, and hand-made blob files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "transport/blob/blob.h"

namespace corvane::transport::blob::testing {

inline int count_fds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Mappings of memory files (blobs and the tests' hand-made files). Other
// mappings come and go with allocators and thread stacks (more so under
// the sanitizers) and say nothing about blobs.
inline int count_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line)) n += line.find("/memfd:") != std::string::npos;
  return n;
}

// Everything a failed or finished operation must have given back.
struct Held {
  int fds;
  int mappings;
  DecodedStats stats;

  static Held now() { return {count_fds(), count_mappings(), decoded_stats()}; }
  bool operator==(const Held& o) const {
    return fds == o.fds && mappings == o.mappings && stats.handles == o.stats.handles &&
           stats.mappings == o.stats.mappings && stats.mapped_bytes == o.stats.mapped_bytes;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << "{fds " << h.fds << ", maps " << h.mappings << ", handles " << h.stats.handles << ", mappings "
            << h.stats.mappings << ", bytes " << h.stats.mapped_bytes << "}";
}

inline proto::Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  proto::Bytes b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>((k * 31 + (k >> 9) + seed) & 0xff);
  return b;
}

inline std::uint64_t fnv(proto::ByteView b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (auto x : b) h = (h ^ x) * 0x100000001b3ull;
  return h;
}

inline BlobRef create(proto::ByteView payload) {
  auto r = BlobRef::from_bytes_with_limit(payload, kDefaultMaxBytes);
  if (!r.ok()) ADD_FAILURE() << r.error().display();
  return std::move(r).value();
}

inline BlobDescriptor descriptor_of(const BlobRef& b) {
  return *parse_descriptor(*b.descriptor_bytes());
}

// A blob file made by hand: a memfd of `size` + 32 bytes (sparse beyond the
// header), its header, the given seals. The descriptor names it in this
// process. Owns the descriptor.
struct HandMadeFile {
  int fd = -1;
  BlobDescriptor descriptor;

  HandMadeFile(std::uint64_t size, unsigned seals, bool write_header = true) {
    fd = ::memfd_create("hand-made", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size + kHeaderBytes)), 0);
    descriptor.version = 1;
    descriptor.boot = *boot_fingerprint();
    descriptor.owner_pid = static_cast<std::uint32_t>(::getpid());
    descriptor.fd = fd;
    descriptor.size = size;
    for (int k = 0; k < 16; ++k) descriptor.token[k] = static_cast<std::uint8_t>(k * 7 + 1);
    if (write_header) {
      std::uint8_t h[kHeaderBytes];
      std::memcpy(h, kMagic, 8);
      std::memcpy(h + 8, descriptor.token.data(), 16);
      for (int k = 0; k < 8; ++k) h[24 + k] = static_cast<std::uint8_t>(size >> (8 * (7 - k)));
      EXPECT_EQ(::pwrite(fd, h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    }
    if (seals) {
      EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    struct stat st;
    EXPECT_EQ(::fstat(fd, &st), 0);
    descriptor.device = st.st_dev;
    descriptor.inode = st.st_ino;
  }
  HandMadeFile(const HandMadeFile&) = delete;
  ~HandMadeFile() { ::close(fd); }
};

inline constexpr unsigned kAllSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

}  // namespace corvane::transport::blob::testing
