// The pool cache's hot queries: choosing and counting members by filter,
// through the filter index and by a scan, on pools of 1,000 and 100,000
// members; and encoding a 10,000-member pool, cold and from its cache.
//
// Every filter below matches the same sixteenth of the pool. The "scan"
// variants add a nested object to the filter (every member holds it), which
// the index cannot key, so each call walks the members as an unkeyable
// filter does in production.
#include <benchmark/benchmark.h>

#include <string>

#include "membership/cache.h"

namespace corvane::membership {
namespace {

using proto::Value;

constexpr std::uint64_t kZones = 16;

void fill(CachedPool& pool, std::uint64_t n) {
  proto::PoolDelta d;
  d.version = 1;
  d.full = true;
  d.changed.reserve(n);
  for (std::uint64_t id = 0; id < n; ++id) {
    proto::Member m;
    m.id = id;
    m.incarnation = 1;
    m.ready = id % 10 != 0;
    m.url = "tcp://10.0." + std::to_string(id % 256) + "." + std::to_string(id / 256 % 256) + ":7000";
    m.state = Value{{"zone", "z" + std::to_string(id % kZones)},
                    {"role", "worker"},
                    {"load", id % 100},
                    {"meta", Value{{"v", 1u}}}};
    d.changed.push_back(std::move(m));
  }
  pool.apply(std::move(d));
}

const Value& indexed_filter() {
  static const Value f{{"zone", "z3"}, {"role", "worker"}};
  return f;
}
const Value& scanned_filter() {
  static const Value f{{"zone", "z3"}, {"role", "worker"}, {"meta", Value{{"v", 1u}}}};
  return f;
}

void BM_ChooseIndexed(benchmark::State& state) {
  CachedPool pool;
  fill(pool, static_cast<std::uint64_t>(state.range(0)));
  std::uint64_t rng = 1;
  for (auto _ : state) benchmark::DoNotOptimize(pool.choose(indexed_filter(), true, rng));
}
void BM_ChooseScan(benchmark::State& state) {
  CachedPool pool;
  fill(pool, static_cast<std::uint64_t>(state.range(0)));
  std::uint64_t rng = 1;
  for (auto _ : state) benchmark::DoNotOptimize(pool.choose(scanned_filter(), true, rng));
}
void BM_ChooseNoFilter(benchmark::State& state) {
  CachedPool pool;
  fill(pool, static_cast<std::uint64_t>(state.range(0)));
  std::uint64_t rng = 1;
  const Value none;
  for (auto _ : state) benchmark::DoNotOptimize(pool.choose(none, true, rng));
}
void BM_CountIndexed(benchmark::State& state) {
  CachedPool pool;
  fill(pool, static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pool.count(indexed_filter(), true));
}
void BM_CountScan(benchmark::State& state) {
  CachedPool pool;
  fill(pool, static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pool.count(scanned_filter(), true));
}
// A memo miss: the scan that builds an entry, plus storing it.
void BM_CountIndexBuild(benchmark::State& state) {
  CachedPool pool;
  fill(pool, static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    pool.clear_filter_index();
    benchmark::DoNotOptimize(pool.count(indexed_filter(), true));
  }
}

BENCHMARK(BM_ChooseIndexed)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ChooseScan)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ChooseNoFilter)->Arg(1000)->Arg(100000);
BENCHMARK(BM_CountIndexed)->Arg(1000)->Arg(100000);
BENCHMARK(BM_CountScan)->Arg(1000)->Arg(100000);
BENCHMARK(BM_CountIndexBuild)->Arg(1000)->Arg(100000);

void BM_SerializedCached(benchmark::State& state) {
  CachedPool pool;
  fill(pool, static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pool.serialized(false));
}
// Encoding after a change: one member is re-sent before each timed call.
void BM_SerializedCold(benchmark::State& state) {
  CachedPool pool;
  fill(pool, static_cast<std::uint64_t>(state.range(0)));
  std::uint64_t version = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    proto::PoolDelta d;
    d.version = ++version;
    d.changed.push_back(*pool.find(0));
    pool.apply(std::move(d));
    state.ResumeTiming();
    auto s = pool.serialized(false);
    bytes = s.bytes->size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SerializedCached)->Arg(10000);
BENCHMARK(BM_SerializedCold)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::membership

BENCHMARK_MAIN();
