// The registry's state machine without sockets: beats admitted per second
// on one and on eight threads for pools of 10, 1,000 and 10,000 members,
// the cost of a full delta of 10,000 members (built and encoded), and the
// registry lock against std::shared_mutex as the peer.
//
// The lock table at the end prints ours, the peer's and the ratio from
// this one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/rwlock.h"
#include "proto/envelope.h"
#include "proto/wire.h"
#include "registry/delta.h"
#include "registry/state.h"

namespace {

using corvane::proto::Beat;
using corvane::proto::Value;
using corvane::registry::Registry;
using corvane::registry::SharedBeatAck;

constexpr std::uint64_t kTtlMs = 3'600'000;  // nobody expires during a run

Beat member_beat(std::uint64_t id) {
  Beat b;
  b.pool = "bench";
  b.id = id;
  b.incarnation = 1;
  b.publication = 1;
  b.policy = "fifo";
  b.url = "tcp://10.0.0.1:" + std::to_string(7000 + id % 1000);
  b.state = Value::object({{"load", id % 10}, {"zone", "a"}});
  b.ready = true;
  b.methods = {"run"};
  b.watch = {"bench"};
  return b;
}

// One registry per pool size, filled before any timed loop starts; the
// benchmark threads share it as connection tasks do.
Registry& filled_registry(std::size_t members) {
  static std::mutex mutex;
  static std::map<std::size_t, std::unique_ptr<Registry>> registries;
  std::lock_guard<std::mutex> guard(mutex);
  auto& slot = registries[members];
  if (!slot) {
    slot = std::make_unique<Registry>(kTtlMs, 1);
    for (std::uint64_t id = 0; id < members; ++id) (void)slot->beat_shared(member_beat(id));
  }
  return *slot;
}

// Lease renewals: the common beat. Each member renews with unchanged
// fields and has seen the pool's revision, so nothing is bumped or sent.
void BM_BeatRenewal(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  Registry& reg = filled_registry(members);
  std::uint64_t revision = 0;
  reg.inspect("bench", [&](const corvane::registry::Pool* p) { revision = p->revision; });
  std::vector<Beat> beats;
  for (std::uint64_t k = 0; k < 64; ++k) {
    Beat b = member_beat((k * 131 + static_cast<std::uint64_t>(state.thread_index()) * 17) % members);
    b.seen["bench"] = revision;
    beats.push_back(std::move(b));
  }
  std::size_t k = 0;
  for (auto _ : state) {
    SharedBeatAck ack = reg.beat_shared(beats[k++ % beats.size()]);
    benchmark::DoNotOptimize(ack);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BeatRenewal)->Arg(10)->Arg(1000)->Arg(10000)->Threads(1)->Threads(8)->UseRealTime();

// Publications: every beat changes its member's state, so every beat is a
// revision (history entry, emptied delta cache, waiters handed over). These
// beats watch nothing, so the figure is admission alone; what a watcher
// costs depends on how much changed since it last looked (see below).
void BM_BeatPublish(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  Registry& reg = filled_registry(members);
  std::vector<Beat> beats;
  for (std::uint64_t k = 0; k < 64; ++k) {
    Beat b = member_beat((k * 131 + static_cast<std::uint64_t>(state.thread_index()) * 17) % members);
    b.watch.clear();
    beats.push_back(std::move(b));
  }
  // Publications must rise across runs on the shared registry.
  static std::atomic<std::uint64_t> publication{1'000'000};
  std::size_t k = 0;
  for (auto _ : state) {
    Beat& b = beats[k++ % beats.size()];
    const std::uint64_t p = publication.fetch_add(1, std::memory_order_relaxed);
    b.publication = p;
    b.state["load"] = p;
    SharedBeatAck ack = reg.beat_shared(b);
    benchmark::DoNotOptimize(ack);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BeatPublish)->Arg(10)->Arg(1000)->Arg(10000)->Threads(1)->Threads(8)->UseRealTime();

// A new watcher of a 10,000-member pool: the full delta. Its estimate
// (about 2.9 MB) is over the cache's bound, so it is built for every
// watcher that asks.
void BM_FullDelta(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  Registry& reg = filled_registry(members);
  Beat watcher;
  watcher.pool = "watchers";
  watcher.policy = "fifo";
  watcher.watch = {"bench"};
  for (auto _ : state) {
    auto pools = reg.deltas_shared_for(watcher);
    benchmark::DoNotOptimize(pools);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * members));
  state.SetLabel("items = members copied");
}
BENCHMARK(BM_FullDelta)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ...and its encoding into the reply, as the connection server does.
void BM_EncodeFullDelta(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  Registry& reg = filled_registry(members);
  Beat watcher;
  watcher.pool = "watchers";
  watcher.policy = "fifo";
  watcher.watch = {"bench"};
  corvane::proto::wire::RegistryEnvelope<SharedBeatAck> env;
  env.request_id = 7;
  env.operation = "beat_ack";
  env.payload.pools = reg.deltas_shared_for(watcher);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = corvane::proto::wire::encode_message(env, 67108864);
    bytes = body.value().size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeFullDelta)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The lock alone, ours and the peer's: a short write section, and a short
// read section, under contention.
std::uint64_t shared_counter = 0;

template <class Lock>
void BM_WriteSection(benchmark::State& state) {
  static Lock lock;
  for (auto _ : state) {
    std::unique_lock<Lock> guard(lock);
    benchmark::DoNotOptimize(++shared_counter);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WriteSection<corvane::core::RwLock>)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_WriteSection<std::shared_mutex>)->Threads(1)->Threads(8)->UseRealTime();

template <class Lock>
void BM_ReadSection(benchmark::State& state) {
  static Lock lock;
  for (auto _ : state) {
    std::shared_lock<Lock> guard(lock);
    benchmark::DoNotOptimize(shared_counter);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadSection<corvane::core::RwLock>)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ReadSection<std::shared_mutex>)->Threads(1)->Threads(8)->UseRealTime();

// Keeps each run's items per second for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-34s %16s %16s %8s\n", "registry lock (ops/s)", "RwLock", "std::shared_mutex", "ratio");
  for (const char* section : {"BM_WriteSection", "BM_ReadSection"}) {
    for (const char* threads : {"1", "8"}) {
      const std::string suffix = std::string("/real_time/threads:") + threads;
      auto ours = reporter.rates.find(std::string(section) + "<corvane::core::RwLock>" + suffix);
      auto peer = reporter.rates.find(std::string(section) + "<std::shared_mutex>" + suffix);
      if (ours == reporter.rates.end() || peer == reporter.rates.end()) continue;
      const std::string label = std::string(section + 3) + ", " + threads + " thread(s)";
      std::printf("%-34s %16.0f %16.0f %8.2f\n", label.c_str(), ours->second, peer->second,
                  ours->second / peer->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
