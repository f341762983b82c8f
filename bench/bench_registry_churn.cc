// A peer that parks on 64 new pool names per beat, about 1,500 beats a
// second, beside 100 members renewing their leases: the registry's pool
// count, its resident memory, the longest sweep call, and a normal beat's
// latency. The floor is the same normal beat, on the same thread, with the
// sweeper running and no such peer, measured first in this run; the ratio
// is ours over the floor. After the peer stops, one more phase shows the
// pools and memory coming back down.
//
// Usage: bench_registry_churn [seconds of churn, default 5]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "registry/state.h"

namespace {

using corvane::proto::Beat;
using corvane::registry::Registry;
using corvane::registry::Waker;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTtlMs = 10'000;
constexpr auto kSweepPeriod = std::chrono::milliseconds(1000);  // clamp(ttl / 4, 50, 1000)
constexpr int kMembers = 100;
constexpr auto kPeerBeatEvery = std::chrono::microseconds(666);

Beat member_beat(std::uint64_t id) {
  Beat b;
  b.pool = "members";
  b.id = id;
  b.incarnation = 1;
  b.policy = "fifo";
  b.watch = {"members"};
  return b;
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

struct Phase {
  double median_us = 0;
  double p99_us = 0;
  std::size_t most_pools = 0;
  double most_mb = 0;
  std::size_t last_pools = 0;
  double last_mb = 0;
};

// Normal beats, one per 200 µs, for `length`, with their latencies.
Phase measure(Registry& reg, std::chrono::milliseconds length) {
  std::vector<double> lat;
  Phase out;
  const auto end = Clock::now() + length;
  std::uint64_t k = 0;
  auto next_probe = Clock::now();
  while (Clock::now() < end) {
    Beat b = member_beat(k++ % kMembers);
    const auto t = Clock::now();
    (void)reg.beat_shared(b);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (Clock::now() >= next_probe) {
      out.most_pools = std::max(out.most_pools, reg.pool_count());
      out.most_mb = std::max(out.most_mb, resident_mb());
      next_probe += std::chrono::milliseconds(100);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  out.last_pools = reg.pool_count();
  out.last_mb = resident_mb();
  std::sort(lat.begin(), lat.end());
  out.median_us = lat[lat.size() / 2];
  out.p99_us = lat[lat.size() * 99 / 100];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int churn_s = argc > 1 ? std::atoi(argv[1]) : 5;
  auto reg = std::make_shared<Registry>(kTtlMs, 1);
  for (int id = 0; id < kMembers; ++id) (void)reg->beat_shared(member_beat(static_cast<std::uint64_t>(id)));

  std::atomic<bool> stop{false};
  std::atomic<long> longest_sweep_us{0};
  std::thread sweeper([&] {
    auto next = Clock::now();
    while (!stop.load()) {
      const auto t = Clock::now();
      (void)reg->sweep();
      const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
      if (us > longest_sweep_us.load()) longest_sweep_us.store(us);
      next += kSweepPeriod;
      while (!stop.load() && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  const Phase floor = measure(*reg, std::chrono::milliseconds(2000));
  const long floor_sweep_us = longest_sweep_us.exchange(0);

  std::atomic<bool> peer_stop{false};
  std::atomic<std::uint64_t> peer_beats{0};
  std::thread peer([&] {
    std::uint64_t name = 0;
    auto next = Clock::now();
    while (!peer_stop.load()) {
      Beat b = member_beat(1'000'000);
      b.pool = "peer";
      b.hold_ms = 1;
      b.watch.clear();
      for (std::size_t k = 0; k < corvane::registry::kMaxWatch; ++k) b.watch.push_back("n" + std::to_string(name++));
      (void)reg->beat_shared(b);
      auto waker = std::make_shared<Waker>();
      reg->park(b.watch, waker);  // as a held beat does; the hold ends at once
      peer_beats.fetch_add(1);
      next += kPeerBeatEvery;
      std::this_thread::sleep_until(next);
    }
  });
  const Phase churn = measure(*reg, std::chrono::seconds(churn_s));
  // What one "debug_pools" request copies while the peer is still at it.
  const auto snap_start = Clock::now();
  const std::size_t snapshot_pools = reg->snapshot().size();
  const double snapshot_ms = std::chrono::duration<double, std::milli>(Clock::now() - snap_start).count();
  peer_stop.store(true);
  peer.join();
  const long churn_sweep_us = longest_sweep_us.exchange(0);
  const Phase after = measure(*reg, std::chrono::milliseconds(3000));
  stop.store(true);
  sweeper.join();

  const double made = static_cast<double>(peer_beats.load() * corvane::registry::kMaxWatch);
  std::printf("registry under a peer parking on %zu new names per beat (%d s, %.0f pools made, ttl %llu ms)\n",
              corvane::registry::kMaxWatch, churn_s, made, static_cast<unsigned long long>(kTtlMs));
  std::printf("%-22s %10s %10s %11s %11s %11s %11s %16s\n", "phase", "median us", "p99 us", "most pools",
              "pools at end", "most RSS MB", "RSS at end", "longest sweep us");
  auto row = [](const char* name, const Phase& p, long sweep) {
    std::printf("%-22s %10.1f %10.1f %11zu %11zu %11.1f %11.1f %16ld\n", name, p.median_us, p.p99_us, p.most_pools,
                p.last_pools, p.most_mb, p.last_mb, sweep);
  };
  row("floor (no peer)", floor, floor_sweep_us);
  row("ours (peer running)", churn, churn_sweep_us);
  row("after the peer", after, longest_sweep_us.load());
  std::printf("debug_pools snapshot under the peer: %zu pools in %.1f ms\n", snapshot_pools, snapshot_ms);
  std::printf("ratio ours/floor: median %.2f, p99 %.2f; pools kept / made: %.3f\n", churn.median_us / floor.median_us,
              churn.p99_us / floor.p99_us, static_cast<double>(churn.most_pools) / made);
  return 0;
}
