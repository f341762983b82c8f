// Faults the fuzz targets (fuzz/) led to, each pinned by the smallest input
// that shows it, and the check that the frame fuzzer's synchronous driver
// and the coroutine reads drive the shared frame reader alike.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "../../../fuzz/frame_reader.h"
#include "proto/beat.h"
#include "proto/envelope.h"
#include "proto/value.h"
#include "proto/wire_io.h"
#include "test_support.h"

namespace corvane::proto {
namespace {

using testing::hex;
using testing::run_coro;
using testing::ScriptedStream;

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

// ---- the fuzzer's frame reader against the stream reader ----------------------

struct Outcome {
  std::string what;  // "frame <hex>", "end" or the error's display text
  std::size_t position;
};

std::string describe(const Result<std::optional<Bytes>, wire::FrameError>& r) {
  if (!r.ok()) return r.error().display();
  if (!r->has_value()) return "end";
  return "frame " + testing::to_hex(**r);
}

std::vector<Outcome> read_all_async(const Bytes& stream, std::size_t max_read, std::uint64_t limit) {
  asio::io_context ctx;
  ScriptedStream s(ctx.get_executor());
  s.input = stream;
  s.max_read = max_read;
  std::vector<Outcome> out;
  for (;;) {
    auto r = run_coro(ctx, wire::read_frame(s, limit));
    out.push_back({describe(r), s.in_pos});
    if (!r.ok() || !r->has_value()) return out;
  }
}

std::vector<Outcome> read_all_sync(const Bytes& stream, std::size_t max_read, std::uint64_t limit) {
  std::size_t pos = 0;
  const auto end = std::make_error_code(std::errc::no_message_available);
  auto read_some = [&](std::span<std::uint8_t> want) -> std::pair<std::error_code, std::size_t> {
    std::size_t n = std::min({want.size(), max_read, stream.size() - pos});
    if (n == 0) return {end, 0};
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, want.begin());
    pos += n;
    return {std::error_code{}, n};
  };
  std::vector<Outcome> out;
  for (;;) {
    auto r = fuzz::read_frame_sync(read_some, limit, end);
    out.push_back({describe(r), pos});
    if (!r.ok() || !r->has_value()) return out;
  }
}

TEST(FuzzRegressions, SynchronousFrameReaderMatchesStreamReader) {
  const char* streams[] = {
      "",
      "00",
      "00 00 00",
      "00 00 00 00 c0",
      "00 00 00 01 c0",
      "00 00 00 01 c0 00 00 00 02 c3 c2",
      "00 00 00 03 93 01 02 00 00",
      "00 00 00 05 01 02",
      "00 00 00 10 01",
      "00 00 00 04 94 01 02 03 00 00 00 03",
      "ff ff ff ff",
      "00 00 00 02 c3 c2 00 00 00 00",
  };
  for (const char* text : streams) {
    Bytes stream = hex(text);
    for (std::size_t max_read : {std::size_t{1}, std::size_t{2}, std::size_t{3}, SIZE_MAX}) {
      for (std::uint64_t limit : {3u, 4u, 100u}) {
        auto want = read_all_async(stream, max_read, limit);
        auto got = read_all_sync(stream, max_read, limit);
        ASSERT_EQ(got.size(), want.size()) << text << " max_read " << max_read << " limit " << limit;
        for (std::size_t k = 0; k < want.size(); ++k) {
          EXPECT_EQ(got[k].what, want[k].what) << text << " max_read " << max_read << " limit " << limit;
          EXPECT_EQ(got[k].position, want[k].position) << text << " max_read " << max_read << " limit " << limit;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::proto
