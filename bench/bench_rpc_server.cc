// The RPC server with the C++ echo TestService against the raw echo floor
// (bench/raw_floors.h: as many epoll loops as the server has workers, no
// Asio, connections handed out round robin), both in forked children, both
// driven by the same blocking load client in this process. One table:
//
//   - 64 B round trip on one connection, p50 and p99 (rpc and floor take
//     turns in blocks, so both meet the same moments of the machine);
//   - throughput at 1, 4, 16, 64 connections by pipeline depth 1, 8, 32:
//     requests/s, server CPU per request (the child's utime+stime), and the
//     share of "Busy" replies;
//   - 64 KiB, 1 MiB, 8 MiB and 32 MiB bodies on one connection: MB/s, and
//     the user-space copies per body byte on the server's path.
//
// CORVANE_BENCH_METHOD names the TestService method the load calls ("echo"
// by default, answered on the loop before the service's start() returns;
// "awaited_echo" answers from a dispatch() task on the loop, the default
// road of a C++ service; "pooled" answers from a thread of a blocking pool,
// as a Python handler does).
//
// With CORVANE_BENCH_ALLOCS set it prints only the heap allocations the
// server makes per 64 B echo request (a server in this process, one
// connection, one request at a time; every operator new and aligned_alloc
// of the process is counted, and the load side allocates nothing once
// warm).
//
// The suite runs unpinned, then with everything pinned to one CPU set
// (argument 1, default "0-3"), set before the servers are forked. Every
// figure is a ratio to the floor from the same run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "count_allocations.h"
#include "net/listener.h"
#include "proto/rpc.h"
#include "proto/wire.h"
#include "raw_floors.h"
#include "rpc_peers.h"
#include "transport/server/server.h"
#include "support/test_service.h"

namespace {

using namespace corvane;
using bench::Child;
using bench::connect_to;
using bench::read_exact;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kThreads = 4;  // server workers and floor loops

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int k = 3; k <= 15; ++k) {
    rest >> field;
    if (k == 14) utime = std::stoull(field);
    if (k == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// One frame back; true when it is a "Busy" reply.
bool read_frame(int fd, std::vector<std::uint8_t>& buf) {
  bench::read_frame_body(fd, buf);
  static const char kBusy[] = "Busy";
  return buf.size() < 256 && std::search(buf.begin(), buf.end(), kBusy, kBusy + 4) != buf.end();
}

// A request frame; the ids cycle so no id is reused while in flight.
std::vector<std::uint8_t> request_frame(std::size_t body, std::uint64_t id) {
  proto::rpc::RpcRequest r;
  r.id = std::to_string(id);
  r.from = "load";
  r.to = "bench";
  const char* method = std::getenv("CORVANE_BENCH_METHOD");
  r.method = method != nullptr ? method : "echo";
  r.body.bytes.assign(body, 0x5a);
  return proto::wire::framed(proto::wire::encode_message(r, proto::rpc::kMaxFrameBytes).value());
}

struct Latency {
  double p50_us = 0, p99_us = 0;
};

void round_trips(int fd, std::size_t n, std::vector<double>& out) {
  std::vector<std::uint8_t> buf;
  std::vector<std::vector<std::uint8_t>> frames;
  for (int k = 0; k < 64; ++k) frames.push_back(request_frame(64, k));
  for (std::size_t k = 0; k < n; ++k) {
    const auto& f = frames[k % frames.size()];
    const auto t0 = Clock::now();
    bench::send_all(fd, f.data(), f.size());
    (void)read_frame(fd, buf);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

Latency pct(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

std::pair<Latency, Latency> latency(int rpc_port, int floor_port) {
  const int a = connect_to(rpc_port), b = connect_to(floor_port);
  std::vector<double> ra, rb;
  round_trips(a, 500, ra);  // warm-up
  round_trips(b, 500, rb);
  ra.clear();
  rb.clear();
  for (int block = 0; block < 20; ++block) {
    round_trips(a, 500, ra);
    round_trips(b, 500, rb);
  }
  ::close(a);
  ::close(b);
  return {pct(ra), pct(rb)};
}

struct Throughput {
  double rps = 0, cpu_us_per_req = 0, busy = 0;
};

Throughput throughput(int port, pid_t server, std::size_t conns, std::size_t depth, double seconds) {
  std::vector<int> fds;
  for (std::size_t k = 0; k < conns; ++k) fds.push_back(connect_to(port));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0}, busy{0};
  std::vector<std::thread> threads;
  const double cpu0 = cpu_seconds(server);
  const auto t0 = Clock::now();
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      std::vector<std::vector<std::uint8_t>> frames;
      for (std::size_t k = 0; k < depth; ++k) frames.push_back(request_frame(64, k));
      std::vector<std::uint8_t> buf;
      std::uint64_t n = 0, b = 0;
      for (auto& f : frames) bench::send_all(fd, f.data(), f.size());
      std::size_t next = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        b += read_frame(fd, buf);
        ++n;
        const auto& f = frames[next++ % depth];  // its id left the flight with its reply
        bench::send_all(fd, f.data(), f.size());
      }
      for (std::size_t k = 0; k < depth; ++k) b += read_frame(fd, buf), ++n;
      done += n;
      busy += b;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(server) - cpu0;
  for (int fd : fds) ::close(fd);
  Throughput r;
  r.rps = double(done) / elapsed;
  r.cpu_us_per_req = cpu * 1e6 / double(done);
  r.busy = double(busy) / double(done);
  return r;
}

double bulk_mbps(int port, std::size_t body, int rounds) {
  const int fd = connect_to(port);
  auto f = request_frame(body, 1);
  std::vector<std::uint8_t> buf;
  bench::send_all(fd, f.data(), f.size());
  (void)read_frame(fd, buf);  // warm-up
  const auto t0 = Clock::now();
  for (int k = 0; k < rounds; ++k) {
    bench::send_all(fd, f.data(), f.size());
    (void)read_frame(fd, buf);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return double(body) * rounds * 2 / s / 1e6;  // both directions
}

// Heap allocations per 64 B echo request, server and load together (the
// load side reuses its frame and buffer, so what is counted is the
// server's).
double allocations_per_request() {
  core::Runtime runtime("corvane-rpc", kThreads);
  const auto c = transport::server::default_server_config("127.0.0.1:0", "bench");
  auto server = transport::server::RpcServer::start(c, std::make_shared<transport::TestService>(), runtime);
  if (!server) bench::floor_die("rpc server start");
  const int fd = connect_to(bench::port_of((*server)->address()));
  const auto frame = request_frame(64, 1);
  std::vector<std::uint8_t> buf;
  buf.reserve(4096);
  for (int k = 0; k < 1000; ++k) {
    bench::send_all(fd, frame.data(), frame.size());
    (void)read_frame(fd, buf);
  }
  constexpr int kRequests = 20000;
  const std::uint64_t before = bench::allocations::start_counting();
  for (int k = 0; k < kRequests; ++k) {
    bench::send_all(fd, frame.data(), frame.size());
    (void)read_frame(fd, buf);
  }
  const std::uint64_t after = bench::allocations::stop_counting();
  ::close(fd);
  (*server)->close();
  return double(after - before) / kRequests;
}

void run_suite(const char* label) {
  const Child rpc = bench::fork_rpc_server(kThreads);
  const Child floor = bench::fork_floor(kThreads);
  std::printf("\n== %s\n", label);
  auto [lr, lf] = latency(rpc.port, floor.port);
  std::printf("%-34s %12s %12s %8s\n", "64 B round trip, 1 connection", "rpc", "floor", "ratio");
  std::printf("%-34s %10.1fus %10.1fus %7.2fx\n", "  p50", lr.p50_us, lf.p50_us, lr.p50_us / lf.p50_us);
  std::printf("%-34s %10.1fus %10.1fus %7.2fx\n", "  p99", lr.p99_us, lf.p99_us, lr.p99_us / lf.p99_us);
  if (std::getenv("CORVANE_BENCH_QUICK") != nullptr) {  // round trips only, for profiling
    ::kill(rpc.pid, SIGKILL);
    ::kill(floor.pid, SIGKILL);
    ::waitpid(rpc.pid, nullptr, 0);
    ::waitpid(floor.pid, nullptr, 0);
    return;
  }
  std::printf("%-34s %12s %12s %8s %10s %10s %6s\n", "throughput (conns x depth)", "rpc req/s", "floor req/s", "ratio",
              "rpc us/req", "floor", "busy");
  for (std::size_t conns : {1, 4, 16, 64}) {
    for (std::size_t depth : {1, 8, 32}) {
      const auto r = throughput(rpc.port, rpc.pid, conns, depth, 0.4);
      const auto f = throughput(floor.port, floor.pid, conns, depth, 0.4);
      char name[64];
      std::snprintf(name, sizeof name, "  %zu x %zu", conns, depth);
      std::printf("%-34s %12.0f %12.0f %7.2fx %10.2f %10.2f %5.1f%%\n", name, r.rps, f.rps, r.rps / f.rps,
                  r.cpu_us_per_req, f.cpu_us_per_req, r.busy * 100);
    }
  }
  std::printf("%-34s %12s %12s %8s %14s\n", "bodies, 1 connection", "rpc MB/s", "floor MB/s", "ratio",
              "copies/byte");
  const struct {
    const char* name;
    std::size_t size;
    int rounds;
  } bodies[] = {{"  64 KiB", 65536, 400},
                {"  1 MiB", 1048576, 60},
                {"  8 MiB", 8388608, 10},
                {"  32 MiB (less 128 B envelope)", 33554432 - 128, 4}};
  for (const auto& b : bodies) {
    const double r = bulk_mbps(rpc.port, b.size, b.rounds);
    const double f = bulk_mbps(floor.port, b.size, b.rounds);
    // The server's user-space copies of a body byte: the request body out
    // of the frame (one), the echo service's copy (one), the reply encoder
    // (one); the floor sends from its read buffer (none).
    std::printf("%-34s %12.0f %12.0f %7.2fx %9s / %s\n", b.name, r, f, r / f, "3", "0");
  }
  ::kill(rpc.pid, SIGKILL);
  ::kill(floor.pid, SIGKILL);
  ::waitpid(rpc.pid, nullptr, 0);
  ::waitpid(floor.pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("CORVANE_BENCH_ALLOCS") != nullptr) {
    std::printf("server heap allocations per 64 B request: %.2f\n", allocations_per_request());
    return 0;
  }
  return corvane::bench::run_unpinned_then_pinned(argc, argv, run_suite);
}
