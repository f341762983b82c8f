// The RPC client against the real RPC server (the TestService's "echo",
// answered on the loop as the request is taken in; 4 loops, in a forked
// child), beside a raw TCP floor: blocking sockets talking to
// the raw echo loops of bench/raw_floors.h (4 epoll loops, no Asio), also
// in a forked child. One table per run:
//
//   - synchronous 64 B round trip, p50 and p99: request_delivery against a
//     blocking ping-pong of the same frame sizes on one raw connection (the
//     two take turns in blocks, so both meet the same moments);
//   - awaited calls/s at 1, 16, 128 and 256 in flight, with the connections
//     the client used; floor: the same number in flight, pipelined over as
//     many raw connections (one thread each) as the client opened; each
//     side the median of three trials taken in turns;
//   - cold call (clear_pools first, so it connects) against a warm one;
//     floor: connect + one ping-pong + close against one ping-pong.
//
// The suite runs unpinned, then with the whole process tree pinned to one
// CPU set (argument 1, default "0-3"), set before the peers are forked.
//
// `bench_rpc_client --awaited-calls K N` runs only N awaited calls, K in
// flight, and prints their rate; CORVANE_BENCH_CLIENT_LOOPS=L gives the
// client L loops instead of 4 (one loop shows the calls' own cost, without
// the traffic between loops); with CORVANE_BENCH_ALLOCS set it also prints
// the client process's heap allocations per call (operator new and
// aligned_alloc, after a warm-up round; two of them are the benchmark's
// own: the request's body and its cancellation token), and the rate is
// then not a figure to quote (the count is a shared atomic).
// `bench_rpc_client --blocking-threads T N` runs only N synchronous 64 B
// calls from T threads at once and prints their rate with the client
// process's context switches per call.
// `bench_rpc_client --sync-calls N` runs only N synchronous 64 B calls
// (after a warm-up) and prints their p50 with the client process's context
// switches per call (every thread of it: callers and loops), for counting
// hand-offs under `perf stat` or on a busy machine where times mean little.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "count_allocations.h"
#include "net/listener.h"
#include "proto/rpc.h"
#include "proto/wire.h"
#include "raw_floors.h"
#include "rpc_peers.h"
#include "transport/client/client.h"
#include "transport/server/server.h"
#include "support/test_service.h"

namespace {

using namespace corvane;
using bench::Child;
using bench::connect_to;
using bench::read_exact;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport::client::CallResult;
using transport::client::Client;

constexpr std::size_t kThreads = 4;

proto::rpc::RpcRequest request(std::uint64_t n) {
  proto::rpc::RpcRequest r;
  r.id = "c" + std::to_string(n);
  r.from = "bench";
  r.to = "bench";
  r.method = "echo";
  r.body.bytes.assign(64, 0x61);
  return r;
}

// The floor's frame: the encoded request of the same size.
std::vector<std::uint8_t> floor_frame() { return proto::wire::framed(proto::wire::encode_message(request(0), 1 << 20).value()); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * double(v.size() - 1))];
}

asio::awaitable<Client> make_client() { co_return Client::from_current().value(); }

std::atomic<std::uint64_t> next_id{1};

// One awaited caller: `n` calls in a row.
asio::awaitable<void> awaited_caller(Client client, std::string endpoint, int n, std::shared_ptr<std::atomic<int>> failed,
                                     std::shared_ptr<std::atomic<int>> left) {
  for (int i = 0; i < n; ++i) {
    auto call = client.request_delivery_cancellable_async(request(next_id.fetch_add(1)), endpoint, 30s, {},
                                                          transport::client::CallCancellation::create());
    CallResult r = co_await std::move(call);
    if (!r.ok()) failed->fetch_add(1);
  }
  left->fetch_sub(1);
}

// `in_flight` awaited callers of `per` calls each, on the runtime's loops;
// returns when every one has finished.
void awaited_round(core::Runtime& runtime, const Client& client, const std::string& endpoint, int in_flight, int per,
                   const std::shared_ptr<std::atomic<int>>& failed) {
  auto left = std::make_shared<std::atomic<int>>(in_flight);
  for (int k = 0; k < in_flight; ++k) runtime.spawn(awaited_caller(client, endpoint, per, failed, left));
  while (left->load() > 0) std::this_thread::sleep_for(200us);
}

void run_suite(const char* title) {
  Child rpc = bench::fork_rpc_server(kThreads);
  Child floor = bench::fork_floor(kThreads);
  const std::string endpoint = "127.0.0.1:" + std::to_string(rpc.port);
  core::Runtime runtime("corvane-rpc", kThreads);
  Client client = runtime.block_on(make_client()).value();
  const auto frame = floor_frame();
  std::vector<std::uint8_t> buf;

  std::printf("\n== %s ==\n", title);
  std::printf("%-34s %12s %12s %8s\n", "figure", "client", "raw floor", "ratio");

  // Synchronous round trip.
  {
    const int fd = connect_to(floor.port);
    auto one_rpc = [&] {
      auto r = client.request_delivery(request(next_id.fetch_add(1)), endpoint, 30s, {});
      if (!r.ok()) bench::floor_die("rpc call failed");
    };
    auto one_floor = [&] {
      bench::send_all(fd, frame.data(), frame.size());
      bench::read_frame_body(fd, buf);
    };
    for (int i = 0; i < 500; ++i) {
      one_rpc();
      one_floor();
    }
    std::vector<double> rpc_us, floor_us;
    for (int block = 0; block < 20; ++block) {
      for (int i = 0; i < 250; ++i) {
        const auto t0 = Clock::now();
        one_rpc();
        rpc_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      for (int i = 0; i < 250; ++i) {
        const auto t0 = Clock::now();
        one_floor();
        floor_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    ::close(fd);
    for (double p : {0.5, 0.99}) {
      const double r = pct(rpc_us, p), f = pct(floor_us, p);
      std::printf("%-34s %10.1fus %10.1fus %7.2fx\n", p == 0.5 ? "sync 64 B round trip p50" : "sync 64 B round trip p99",
                  r, f, r / f);
    }
  }

  // Awaited throughput: three trials of each side, taken in turns, and the
  // median of each (one trial of the floor at a high count lasts some tens
  // of milliseconds, and its rate moves with where the scheduler happens
  // to put its threads).
  constexpr int kTrials = 3;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (int in_flight : {1, 16, 128, 256}) {
    client.clear_pools();
    const std::size_t opened_before = client.stats().connections_opened;
    const int total = 40000;
    const int per = total / in_flight;
    auto failed = std::make_shared<std::atomic<int>>(0);
    const auto rpc_trial = [&] {
      const auto t0 = Clock::now();
      awaited_round(runtime, client, endpoint, in_flight, per, failed);
      return double(per * in_flight) / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::vector<double> rpc_rates{rpc_trial()};
    const std::size_t conns = client.stats().connections_opened - opened_before;

    // Floor: the same number in flight over as many connections.
    const int nconn = static_cast<int>(std::max<std::size_t>(conns, 1));
    const auto floor_trial = [&] {
      std::vector<std::thread> threads;
      const auto f0 = Clock::now();
      for (int c = 0; c < nconn; ++c) {
        const int depth = in_flight / nconn + (c < in_flight % nconn ? 1 : 0);
        if (depth == 0) continue;
        const int count = per * depth;
        threads.emplace_back([&, depth, count] {
          const int fd = connect_to(floor.port);
          std::vector<std::uint8_t> b;
          for (int i = 0; i < depth; ++i) bench::send_all(fd, frame.data(), frame.size());
          for (int i = 0; i < count; ++i) {
            bench::read_frame_body(fd, b);
            if (i + depth < count) bench::send_all(fd, frame.data(), frame.size());
          }
          ::close(fd);
        });
      }
      for (auto& t : threads) t.join();
      return double(per * in_flight) / std::chrono::duration<double>(Clock::now() - f0).count();
    };
    std::vector<double> floor_rates{floor_trial()};
    for (int t = 1; t < kTrials; ++t) {
      rpc_rates.push_back(rpc_trial());
      floor_rates.push_back(floor_trial());
    }
    const double rpc_rate = median(rpc_rates);
    const double floor_rate = median(floor_rates);
    char name[64];
    std::snprintf(name, sizeof name, "awaited calls/s, %3d in flight", in_flight);
    std::printf("%-34s %12.0f %12.0f %7.2fx   connections %zu%s\n", name, rpc_rate, floor_rate, rpc_rate / floor_rate,
                conns, failed->load() ? " (FAILED CALLS)" : "");
  }

  // Cold against warm.
  {
    std::vector<double> cold, warm, warm2, fcold, fwarm;
    for (int i = 0; i < 300; ++i) {
      client.clear_pools();
      auto t0 = Clock::now();
      if (!client.request_delivery(request(next_id.fetch_add(1)), endpoint, 30s, {}).ok()) bench::floor_die("cold");
      cold.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      t0 = Clock::now();
      if (!client.request_delivery(request(next_id.fetch_add(1)), endpoint, 30s, {}).ok()) bench::floor_die("warm");
      warm.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      t0 = Clock::now();
      if (!client.request_delivery(request(next_id.fetch_add(1)), endpoint, 30s, {}).ok()) bench::floor_die("warm");
      warm2.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

      t0 = Clock::now();
      const int fd = connect_to(floor.port);
      bench::send_all(fd, frame.data(), frame.size());
      bench::read_frame_body(fd, buf);
      fcold.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      t0 = Clock::now();
      bench::send_all(fd, frame.data(), frame.size());
      bench::read_frame_body(fd, buf);
      fwarm.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      ::close(fd);
    }
    const double c = pct(cold, 0.5), w = pct(warm, 0.5), fc = pct(fcold, 0.5), fw = pct(fwarm, 0.5);
    std::printf("%-34s %10.1fus %10.1fus %7.2fx\n", "cold call p50 (with connect)", c, fc, c / fc);
    std::printf("%-34s %10.1fus %10.1fus %7.2fx\n", "warm call p50", w, fw, w / fw);
    std::printf("%-34s %11.2fx %11.2fx\n", "cold / warm", c / w, fc / fw);
    // The call after the warm one: tells the first reuse of a fresh
    // connection (and the old connection's teardown) from a steady call.
    std::printf("%-34s %10.1fus\n", "second warm call p50", pct(warm2, 0.5));
  }

  client.clear_pools();
  ::kill(rpc.pid, SIGKILL);
  ::kill(floor.pid, SIGKILL);
  ::waitpid(rpc.pid, nullptr, 0);
  ::waitpid(floor.pid, nullptr, 0);
}

// Context switches so far of each thread of this process, by thread name,
// from /proc: voluntary (the thread slept) and involuntary (preempted).
struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
  long involuntary = 0;
  bool operator<(const ThreadSwitches& o) const { return name < o.name; }
};

std::vector<ThreadSwitches> thread_switches() {
  std::vector<ThreadSwitches> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    ThreadSwitches t;
    while (std::fgets(line, sizeof line, f)) {
      char word[64];
      if (std::sscanf(line, "Name: %63s", word) == 1) t.name = std::string(word) + "/" + e->d_name;
      (void)std::sscanf(line, "voluntary_ctxt_switches: %ld", &t.voluntary);
      (void)std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &t.involuntary);
    }
    std::fclose(f);
    out.push_back(std::move(t));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

long context_switches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// One workload alone against a fresh echo server: `body(runtime, client,
// endpoint)` runs on a client of `loops` loops (the load average printed
// first, for the reader to judge the figures by).
template <class Body>
int against_rpc_server(std::size_t loops, Body body) {
  ::signal(SIGPIPE, SIG_IGN);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  Child rpc = bench::fork_rpc_server(kThreads);
  const std::string endpoint = "127.0.0.1:" + std::to_string(rpc.port);
  {
    core::Runtime runtime("corvane-rpc", loops);
    Client client = runtime.block_on(make_client()).value();
    body(runtime, client, endpoint);
    client.clear_pools();
  }
  ::kill(rpc.pid, SIGKILL);
  ::waitpid(rpc.pid, nullptr, 0);
  return 0;
}

int run_sync_calls(int calls) {
  return against_rpc_server(kThreads, [&](core::Runtime&, Client& client, const std::string& endpoint) {
    auto one_rpc = [&] {
      if (!client.request_delivery(request(next_id.fetch_add(1)), endpoint, 30s, {}).ok()) {
        bench::floor_die("rpc call failed");
      }
    };
    for (int i = 0; i < 500; ++i) one_rpc();
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    const auto threads_before = thread_switches();
    const long switches_before = context_switches();
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      one_rpc();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const long switches = context_switches() - switches_before;
    const auto threads_after = thread_switches();
    std::printf("sync 64 B calls %d: p50 %.1fus p99 %.1fus, client context switches per call %.2f\n", calls,
                pct(us, 0.5), pct(us, 0.99), double(switches) / calls);
    std::printf("  per thread, voluntary+involuntary per call:");
    for (const auto& after : threads_after) {
      for (const auto& before : threads_before) {
        const long v = after.voluntary - before.voluntary, i = after.involuntary - before.involuntary;
        if (before.name == after.name && v + i > 0) {
          std::printf(" %s %.2f+%.2f", after.name.c_str(), double(v) / calls, double(i) / calls);
        }
      }
    }
    std::printf("\n");
  });
}

// `threads` blocking callers (threads outside the runtime) sharing one
// endpoint, `total` synchronous 64 B calls in all: their rate, the client
// process's context switches per call, and the connections they used. The
// callers share few connections, so most of them wait at a connection's
// read gate while another reads: what each reply wakes shows here.
int run_blocking_threads(int threads, int total) {
  return against_rpc_server(kThreads, [&](core::Runtime&, Client& client, const std::string& endpoint) {
    std::atomic<int> failed{0};
    const int per = std::max(1, total / threads);
    auto run = [&](int calls) {
      std::vector<std::thread> callers;
      for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&] {
          for (int i = 0; i < calls; ++i) {
            if (!client.request_delivery(request(next_id.fetch_add(1)), endpoint, 30s, {}).ok()) failed.fetch_add(1);
          }
        });
      }
      for (auto& c : callers) c.join();
    };
    run(std::max(1, 200 / threads) + 20);  // connections opened and warm
    const long switches_before = context_switches();
    const auto t0 = Clock::now();
    run(per);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const long switches = context_switches() - switches_before;
    const double calls = double(per) * threads;
    std::printf("blocking callers %d, %d calls: %.0f calls/s, client context switches per call %.2f, connections %zu%s\n",
                threads, per * threads, calls / secs, double(switches) / calls,
                client.inner()->connections_opened().load(), failed.load() ? " (FAILED CALLS)" : "");
  });
}

// Only the awaited workload, `in_flight` callers for `total` calls in all,
// for a profiler to watch one road at a time.
int run_awaited_calls(int in_flight, int total) {
  const char* loops = std::getenv("CORVANE_BENCH_CLIENT_LOOPS");
  return against_rpc_server(loops ? std::strtoul(loops, nullptr, 10) : kThreads,
                            [&](core::Runtime& runtime, Client& client, const std::string& endpoint) {
    auto failed = std::make_shared<std::atomic<int>>(0);
    const bool count = std::getenv("CORVANE_BENCH_ALLOCS") != nullptr;
    if (count) awaited_round(runtime, client, endpoint, in_flight, 20, failed);  // connections open, memory warm
    const std::uint64_t allocations_before = count ? bench::allocations::start_counting() : 0;
    const int per = std::max(1, total / in_flight);
    const auto t0 = Clock::now();
    awaited_round(runtime, client, endpoint, in_flight, per, failed);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::uint64_t allocations_after = bench::allocations::stop_counting();
    const double calls = double(per) * in_flight;
    std::printf("awaited calls %d in flight: %.0f calls/s%s\n", in_flight, calls / secs,
                failed->load() ? " (FAILED CALLS)" : "");
    if (count) {
      std::printf("client heap allocations per awaited call: %.2f\n",
                  double(allocations_after - allocations_before) / calls);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--sync-calls") == 0) return run_sync_calls(std::atoi(argv[2]));
  if (argc > 3 && std::strcmp(argv[1], "--blocking-threads") == 0) {
    return run_blocking_threads(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  if (argc > 3 && std::strcmp(argv[1], "--awaited-calls") == 0) {
    return run_awaited_calls(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  return corvane::bench::run_unpinned_then_pinned(argc, argv, run_suite);
}
