// Frame-body encode and decode against a plain memcpy of the same bytes: a
// 1 KiB registry envelope (a beat with a modest state) and an RPC request
// carrying a 64 KiB binary body.
#include <benchmark/benchmark.h>

#include <cstring>

#include "proto/beat.h"
#include "proto/envelope.h"
#include "proto/rpc.h"
#include "proto/wire.h"
#include "registry/server.h"

namespace {

using namespace corvane::proto;

Beat kilobyte_beat() {
  Beat b;
  b.pool = "workers";
  b.id = 12345;
  b.incarnation = 1700000000123ull;
  b.publication = 42;
  b.policy = "any";
  b.url = "tcp://10.0.0.7:40123";
  b.ready = true;
  b.methods = {"run", "stop", "status"};
  b.watch = {"workers", "leaders"};
  b.seen = {{"workers", 981}, {"leaders", 17}};
  b.hold_ms = 25000;
  Value state = Value::object();
  for (int k = 0; state.dump().size() < 700; ++k) {
    state["key" + std::to_string(k)] = Value::array({k, "value-" + std::to_string(k), k * 0.5});
  }
  b.state = std::move(state);
  return b;
}

void BM_EncodeBeatEnvelope(benchmark::State& st) {
  Beat b = kilobyte_beat();
  wire::RegistryEnvelope<Ref<Beat>> env{7, "beat", {&b}};
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto body = wire::encode_message(env, 1 << 20);
    bytes = body->size();
    benchmark::DoNotOptimize(body->data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
  st.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DecodeBeatEnvelope(benchmark::State& st) {
  Beat b = kilobyte_beat();
  wire::RegistryEnvelope<Ref<Beat>> env{7, "beat", {&b}};
  Bytes body = *wire::encode_message(env, 1 << 20);
  for (auto _ : st) {
    auto m = wire::decode_message<wire::RegistryEnvelope<Beat>>(body);
    benchmark::DoNotOptimize(m.ok());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * body.size()));
}

// The registry's read of the same frame as a lease renewal: the envelope
// decoded once, the state's encoding compared with the connection's last
// one and its tree reused (the server's StateCache), as a member beating
// with an unchanged state costs the server on every beat.
void BM_ParseUnchangedBeat(benchmark::State& st) {
  Beat b = kilobyte_beat();
  wire::RegistryEnvelope<Ref<Beat>> env{7, "beat", {&b}};
  Bytes body = *wire::encode_message(env, 1 << 20);
  corvane::registry::server::StateCache states;
  for (auto _ : st) {
    auto request = corvane::registry::server::parse_request(body, states);
    benchmark::DoNotOptimize(request.kind);
    states.keep(std::move(request.beat.state));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * body.size()));
}

// The same frame read with no state to reuse: the tree is built every time.
void BM_ParseChangedBeat(benchmark::State& st) {
  Beat b = kilobyte_beat();
  wire::RegistryEnvelope<Ref<Beat>> env{7, "beat", {&b}};
  Bytes body = *wire::encode_message(env, 1 << 20);
  for (auto _ : st) {
    auto request = corvane::registry::server::parse_request(body);
    benchmark::DoNotOptimize(request.kind);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * body.size()));
}

rpc::RpcRequest blob_request() {
  rpc::RpcRequest r;
  r.id = "req-1";
  r.from = "pool/1#1";
  r.to = "pool/2#1";
  r.method = "put";
  r.body.bytes.assign(64 * 1024, 0x5a);
  return r;
}

void BM_EncodeRpc64KiB(benchmark::State& st) {
  auto r = blob_request();
  for (auto _ : st) {
    auto body = wire::encode_message(r, rpc::kMaxFrameBytes);
    benchmark::DoNotOptimize(body->data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * r.body.bytes.size()));
}

void BM_DecodeRpc64KiB(benchmark::State& st) {
  auto r = blob_request();
  Bytes body = *wire::encode_message(r, rpc::kMaxFrameBytes);
  for (auto _ : st) {
    // The reply decoder takes the same body form; decode the request fields
    // through the generic codec.
    auto m = wire::decode_message<rpc::RpcRequest>(body);
    benchmark::DoNotOptimize(m.ok());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * r.body.bytes.size()));
}

// The floor: copying the same number of bytes into a fresh buffer.
void BM_Memcpy(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  Bytes src(n, 0x5a);
  for (auto _ : st) {
    Bytes dst(n);
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

BENCHMARK(BM_EncodeBeatEnvelope);
BENCHMARK(BM_DecodeBeatEnvelope);
BENCHMARK(BM_ParseUnchangedBeat);
BENCHMARK(BM_ParseChangedBeat);
BENCHMARK(BM_Memcpy)->Arg(1024);
BENCHMARK(BM_EncodeRpc64KiB);
BENCHMARK(BM_DecodeRpc64KiB);
BENCHMARK(BM_Memcpy)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
