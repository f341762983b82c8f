// Faults the fuzz targets (fuzz/) led to, each pinned by the smallest input
// that shows it. (The check that the frame fuzzer's synchronous driver and
// the coroutine reads drive the shared frame reader alike is in
// net/wire_io_test.cc.)
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "proto/beat.h"
#include "proto/envelope.h"
#include "proto/value.h"
#include "proto/wire.h"
#include "test_support.h"

namespace corvane::proto {
namespace {

using testing::hex;

// ---- declared counts must not size allocations ------------------------------

// `depth` nested array 32 headers, each declaring as many elements as bytes
// remain after it, then nil padding up to `total` bytes: well within the
// cursor's per-container check, and cut short long before any array fills.
Bytes nested_claims(std::size_t total, int depth) {
  Bytes out;
  for (int d = 0; d < depth; ++d) {
    auto rest = static_cast<std::uint32_t>(total - out.size() - 5);
    out.insert(out.end(), {0xdd, static_cast<std::uint8_t>(rest >> 24), static_cast<std::uint8_t>(rest >> 16),
                           static_cast<std::uint8_t>(rest >> 8), static_cast<std::uint8_t>(rest)});
  }
  out.resize(total, 0xc0);
  return out;
}

// Caps this process's address space at its current size plus `headroom`.
void cap_address_space(std::size_t headroom) {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlim_t now = static_cast<rlim_t>(pages) * 4096;
  rlimit r{now + headroom, now + headroom};
  if (pages == 0 || setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(9);
}

constexpr std::size_t kHeadroom = 256u << 20;

// Decoding used to reserve every declared element up front: nested arrays
// in a member state each reserved for all the bytes left, so a 512 KiB beat
// (the registry's frame limit) reserved about 8 GB before failing.
TEST(FuzzRegressions, NestedArrayCountsReserveNothing) {
  Bytes doc = nested_claims(524288, 1000);
  EXPECT_EXIT(
      {
        cap_address_space(kHeadroom);
        auto r = decode_value(doc);
        std::_Exit(!r.ok() && r.error() == "unexpected end of MessagePack input" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The same through the record codec: a list of members declaring millions
// of entries reserved room for all of them at once.
TEST(FuzzRegressions, RecordListCountsReserveNothing) {
  Bytes doc = hex("96 00 00 a1 70 90 c0");  // PoolDelta [0, 0, "p", [], nil, changed ...]
  std::size_t total = 8u << 20;
  auto rest = static_cast<std::uint32_t>(total - doc.size() - 5);
  doc.insert(doc.end(), {0xdd, static_cast<std::uint8_t>(rest >> 24), static_cast<std::uint8_t>(rest >> 16),
                         static_cast<std::uint8_t>(rest >> 8), static_cast<std::uint8_t>(rest)});
  doc.resize(total, 0xc0);
  EXPECT_EXIT(
      {
        cap_address_space(kHeadroom);
        auto r = wire::decode_message<PoolDelta>(doc);
        std::_Exit(!r.ok() && r.error().text() == "invalid type: unit value, expected struct Member" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::proto
