// How long a member's state change takes to reach the caches of the members
// watching its pool: 100 members of one pool, each with its own heartbeat
// runtime as each Python Client has, all watching the pool through a real
// registry on 127.0.0.1 in this process. One member publishes a new state
// per round; the time from its set_state call until each of the other 99
// caches holds the new state is one sample. Next to it, the floor: a raw
// TCP echo round trip on the same machine, from the same run.
//
// Detection costs no polling: each watcher has a wake descriptor (a pipe)
// that its bell writes on every cache change, and one thread waits on all
// of them with epoll and looks at the ringing watcher's cache.
//
// Usage: bench_membership_propagation [rounds] [members]
// Prints one table. Run it plain and pinned (taskset -c 0-3 ...).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "membership/heartbeat.h"
#include "membership/shared.h"
#include "registry/run.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::membership::Shared;

constexpr std::uint64_t kTtlMs = 60000;  // holds of 15 s: idle members stay parked
constexpr int kWarmupRounds = 10;
constexpr int kEchoRoundTrips = 20000;
constexpr std::size_t kEchoBytes = 64;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

// ---- the registry ------------------------------------------------------------------

asio::awaitable<void> serve(std::string listen, std::shared_ptr<std::promise<std::string>> bound) {
  std::function<void(const std::string&)> on_bound = [bound](const std::string& a) { bound->set_value(a); };
  auto running = corvane::registry::run(std::move(listen), kTtlMs, std::move(on_bound));
  const std::error_code failed = co_await std::move(running);
  bound->set_value("failed: " + failed.message());
}

// ---- raw TCP echo ------------------------------------------------------------------

std::vector<double> echo_round_trips() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) die("echo bind");
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int one = 1;

  std::thread server([listener, one] {
    const int fd = ::accept(listener, nullptr, nullptr);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[kEchoBytes];
    for (;;) {
      std::size_t got = 0;
      while (got < kEchoBytes) {
        const ssize_t n = ::recv(fd, buf + got, kEchoBytes - got, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        got += static_cast<std::size_t>(n);
      }
      if (::send(fd, buf, kEchoBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(kEchoBytes)) die("echo send");
    }
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("echo connect");
  char buf[kEchoBytes] = {};
  std::vector<double> samples;
  samples.reserve(kEchoRoundTrips);
  for (int k = 0; k < kEchoRoundTrips + 1000; ++k) {
    const auto t0 = Clock::now();
    if (::send(fd, buf, kEchoBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(kEchoBytes)) die("echo send");
    std::size_t got = 0;
    while (got < kEchoBytes) {
      const ssize_t n = ::recv(fd, buf + got, kEchoBytes - got, 0);
      if (n <= 0) die("echo recv");
      got += static_cast<std::size_t>(n);
    }
    if (k >= 1000) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  server.join();
  ::close(listener);
  return samples;
}

// ---- propagation -------------------------------------------------------------------

struct Watcher {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<corvane::core::Runtime> runtime;
  int pipe_read = -1;
  int pipe_write = -1;
  int seen_round = -1;  // the epoll thread's own
};

bool holds_round(const Shared& shared, std::uint64_t writer_id, int round) {
  auto pools = shared.read_pools();
  const auto* pool = pools.find("p");
  if (!pool) return false;
  auto m = pool->find(writer_id);
  if (!m || !m->state.is_object()) return false;
  auto it = m->state.find("round");
  return it != m->state.end() && it->is_number_integer() && it->get<int>() == round;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::size_t members = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 100;
  if (rounds < 1 || members < 2) {
    std::fprintf(stderr, "usage: %s [rounds >= 1] [members >= 2]\n", argv[0]);
    return 2;
  }

  const std::vector<double> echo = echo_round_trips();

  corvane::core::Runtime registry_runtime("registry", 0);
  auto bound = std::make_shared<std::promise<std::string>>();
  auto announced = bound->get_future();
  registry_runtime.spawn(serve("127.0.0.1:0", bound), "bench registry");
  const std::string endpoint = announced.get();
  if (endpoint.starts_with("failed")) {
    std::fprintf(stderr, "registry: %s\n", endpoint.c_str());
    return 1;
  }

  // Member 1 writes; members 2..N watch.
  std::vector<Watcher> all(members);
  for (std::size_t k = 0; k < members; ++k) {
    Watcher& w = all[k];
    w.shared = Shared::create(endpoint, "p", k + 1, 1, "fifo", std::nullopt, std::nullopt, std::nullopt, {}, false, 50);
    w.shared->watch_pool("p");
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) die("pipe2");
    w.pipe_read = fds[0];
    w.pipe_write = fds[1];
    if (k != 0) w.shared->add_wake_fd(w.pipe_write);
    w.runtime = corvane::membership::heartbeat::spawn(w.shared);
    if (!corvane::membership::heartbeat::beat_once(*w.runtime, w.shared, 5s, true)) {
      std::fprintf(stderr, "member %zu did not start: %s\n", k + 1, w.shared->last_error.get().c_str());
      return 1;
    }
  }
  Shared& writer = *all[0].shared;

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t k = 1; k < members; ++k) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = k;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, all[k].pipe_read, &ev);
  }

  // Round state, published by the main thread before each change.
  std::atomic<int> round{-1};
  std::atomic<std::int64_t> round_start_ns{0};
  std::atomic<std::size_t> arrived{0};
  std::atomic<bool> stop{false};
  std::mutex samples_mu;
  std::vector<double> samples;  // guarded by samples_mu
  std::vector<double> firsts;   // the first watcher of each round; guarded by samples_mu

  std::thread observer([&] {
    epoll_event events[128];
    char sink[256];
    while (!stop.load()) {
      const int n = ::epoll_wait(ep, events, 128, 100);
      const auto now = Clock::now();
      for (int e = 0; e < n; ++e) {
        Watcher& w = all[events[e].data.u64];
        while (::read(w.pipe_read, sink, sizeof sink) > 0) {
        }
        const int r = round.load();
        if (r < 0 || w.seen_round == r || !holds_round(*w.shared, 1, r)) continue;
        w.seen_round = r;
        const double us =
            std::chrono::duration<double, std::micro>(now.time_since_epoch()).count() - round_start_ns.load() / 1e3;
        const bool first = arrived.fetch_add(1) == 0;
        if (r >= kWarmupRounds) {
          std::lock_guard<std::mutex> g(samples_mu);
          samples.push_back(us);
          if (first) firsts.push_back(us);
        }
      }
    }
  });

  // Everyone sees everyone before the first round.
  for (std::size_t k = 1; k < members; ++k) {
    const auto until = Clock::now() + 10s;
    for (;;) {
      {
        auto pools = all[k].shared->read_pools();
        const auto* pool = pools.find("p");
        if (pool && pool->member_count() == members) break;
      }
      if (Clock::now() > until) {
        std::fprintf(stderr, "member %zu never saw the whole pool\n", k + 1);
        return 1;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  int incomplete = 0;
  for (int r = 0; r < kWarmupRounds + rounds; ++r) {
    // Let every member (the writer too) settle into a held beat.
    std::this_thread::sleep_for(150ms);
    arrived.store(0);
    round_start_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    round.store(r);
    writer.set_state(corvane::proto::Value{{"round", r}}, true);
    const auto until = Clock::now() + 5s;
    while (arrived.load() < members - 1 && Clock::now() < until) std::this_thread::sleep_for(200us);
    if (arrived.load() < members - 1) ++incomplete;
  }
  stop.store(true);
  observer.join();

  std::uint64_t connections = 0, failed = 0;
  for (auto& w : all) {
    connections += w.shared->connections.load();
    failed += w.shared->beats_failed.load();
  }

  const double prop50 = percentile(samples, 0.50), prop99 = percentile(samples, 0.99);
  const double echo50 = percentile(echo, 0.50), echo99 = percentile(echo, 0.99);
  std::printf("membership propagation: %zu members watching one pool, %d rounds (%zu samples), %d incomplete\n",
              members, rounds, samples.size(), incomplete);
  std::printf("%-46s %12s %12s\n", "measure", "p50 (us)", "p99 (us)");
  std::printf("%-46s %12.1f %12.1f\n", "state change -> other members' caches (ours)", prop50, prop99);
  std::printf("%-46s %12.1f %12.1f\n", "  first watcher of each round", percentile(firsts, 0.50),
              percentile(firsts, 0.99));
  std::printf("%-46s %12.1f %12.1f\n", "raw TCP echo round trip, 64 bytes (floor)", echo50, echo99);
  std::printf("%-46s %12.1f %12.1f\n", "ratio (ours / floor)", prop50 / echo50, prop99 / echo99);
  std::printf("connections opened by all members: %llu, failed beats: %llu\n",
              static_cast<unsigned long long>(connections), static_cast<unsigned long long>(failed));

  for (auto& w : all) w.runtime.reset();
  for (auto& w : all) {
    ::close(w.pipe_read);
    ::close(w.pipe_write);
  }
  ::close(ep);
  return incomplete == 0 ? 0 : 1;
}
