// A burst of 1,000 connections that each declare a 512 KiB frame: resident
// memory when they have sent nothing, when each has sent 64 KiB, after they
// are all dropped, and after trim_after_frame_burst(). The floor is the
// process's resident memory before the burst, in the same run; the ratio
// is each figure's growth over the bytes the peers actually sent (plus one
// first step per connection). A body buffer doubles once full, and its new
// half is zeroed before it is read into, so the bound is 2: 64 KiB each is
// the worst case, a buffer just filled and doubled.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "proto/wire.h"

namespace {

using corvane::proto::wire::FrameReader;

constexpr std::size_t kConnections = 1000;
constexpr std::uint32_t kDeclared = 524288;
constexpr std::size_t kSent = 65536;

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

void feed(FrameReader& reader, std::size_t n) {
  while (n > 0) {
    auto want = reader.want();
    const std::size_t k = std::min(want.size(), n);
    for (std::size_t i = 0; i < k; ++i) want[i] = static_cast<std::uint8_t>(i);
    n -= k;
    if (reader.on_read(k, false) != FrameReader::Step::kRead) return;
  }
}

}  // namespace

int main() {
  const double floor = resident_mb();
  std::vector<std::unique_ptr<FrameReader>> readers;
  for (std::size_t c = 0; c < kConnections; ++c) {
    auto reader = std::make_unique<FrameReader>(1u << 20);
    const auto prefix = corvane::proto::wire::length_prefix(kDeclared);
    auto want = reader->want();
    std::copy(prefix.begin(), prefix.end(), want.begin());
    (void)reader->on_read(prefix.size(), false);
    (void)reader->start_body();
    readers.push_back(std::move(reader));
  }
  const double silent = resident_mb();
  for (auto& reader : readers) feed(*reader, kSent);
  const double partial = resident_mb();
  readers.clear();
  const double dropped = resident_mb();
  const bool trimmed = corvane::proto::wire::trim_after_frame_burst();
  const double after_trim = resident_mb();

  const double sent_mb = static_cast<double>(kConnections * kSent) / 1e6;
  const double step_mb = static_cast<double>(kConnections * FrameReader::kFirstBodyBytes) / 1e6;
  const double declared_mb = static_cast<double>(kConnections) * kDeclared / 1e6;
  std::printf("%zu connections declaring %u bytes each (%.0f MB declared); floor RSS %.1f MB\n", kConnections,
              kDeclared, declared_mb, floor);
  std::printf("%-34s %12s %14s %10s\n", "moment", "RSS MB", "growth MB", "ratio");
  auto row = [&](const char* name, double rss, double due) {
    std::printf("%-34s %12.1f %14.1f %10.2f\n", name, rss, rss - floor, (rss - floor) / due);
  };
  row("sent nothing (ratio to first steps)", silent, step_mb);
  row("sent 64 KiB each (ratio to sent)", partial, sent_mb + step_mb);
  row("dropped (ratio to sent)", dropped, sent_mb + step_mb);
  row(trimmed ? "after trim (ratio to sent)" : "no trim (ratio to sent)", after_trim, sent_mb + step_mb);
  return 0;
}
