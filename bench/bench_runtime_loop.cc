// One event loop of the runtime against a raw epoll loop: the same echo of
// length-prefixed frames, one thread each, in child processes, from one run.
//
// The Asio side is a coroutine per connection on an io_context run by one
// thread (the shape of a runtime loop), built with each concurrency hint in
// question: the default (locking, multi-thread paths), 1 (what a loop uses:
// one-thread paths, locks kept), and ASIO_CONCURRENCY_HINT_UNSAFE_IO (the
// reactor's per-descriptor lock dropped as well). The floor is
// bench/raw_floors.h's echo with one loop.
//
// Measures: one connection's round trip p50 / p99 (sequential), and frames
// per second with 100 connections each keeping one frame in flight, driven
// by one client thread; then, on a Runtime, 1,000 wake-ups handed from one
// loop to the others one post each (the floor), post_batched each, or in
// one LoopBatch. Runs unpinned, then with client and servers pinned
// to one core set (argument 1, default "0"). Ratios are loop / floor.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "raw_floors.h"
#include "core/runtime.h"
#include "net/listener.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::bench::floor_die;

constexpr int kSequential = 20'000;
constexpr int kWarmUp = 1'000;
constexpr int kConnections = 100;
constexpr auto kLoadPhase = 2s;
constexpr std::size_t kBodyBytes = 900;  // about a beat

struct Child {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Forks a child that binds 127.0.0.1:0, reports the port through a pipe and
// runs `serve(listen_fd)` for ever.
template <class Serve>
Child start_child(Serve serve) {
  int fds[2];
  if (::pipe(fds) != 0) floor_die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) floor_die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    auto listener = corvane::net::bind_tcp_listener("127.0.0.1:0");
    if (!listener) floor_die("listener");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(*listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);
    (void)!::write(fds[1], &port, sizeof port);
    ::close(fds[1]);
    serve(*listener);
    std::_Exit(1);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) floor_die("child port");
  ::close(fds[0]);
  return {pid, port};
}

asio::awaitable<void> echo_connection(asio::ip::tcp::socket socket) {
  std::vector<std::uint8_t> body;
  std::uint8_t prefix[4];
  for (;;) {
    co_await asio::async_read(socket, asio::buffer(prefix, 4), asio::use_awaitable);
    body.resize(corvane::bench::frame_length(prefix));
    co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
    const std::array<asio::const_buffer, 2> out{asio::buffer(prefix, 4), asio::buffer(body)};
    co_await asio::async_write(socket, out, asio::use_awaitable);
  }
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor) {
  for (;;) {
    asio::ip::tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    s.set_option(asio::ip::tcp::no_delay(true));
    // Every connection ends with the client closing it (end of stream
    // thrown out of a read): an expected end, so nothing to report.
    asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(s)), [](const std::exception_ptr&) {});
  }
}

[[noreturn]] void serve_asio(int listen_fd, int hint) {
  asio::io_context ctx(hint);
  asio::ip::tcp::acceptor acceptor(ctx);
  acceptor.assign(asio::ip::tcp::v4(), listen_fd);
  asio::co_spawn(ctx, accept_loop(std::move(acceptor)), [](const std::exception_ptr& e) {
    if (e) floor_die("echo accept loop");
  });
  std::thread loop([&ctx] { ctx.run(); });  // one thread, as a runtime loop
  loop.join();
  std::_Exit(0);
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) floor_die("connect");
  return fd;
}

std::vector<std::uint8_t> frame() {
  std::vector<std::uint8_t> f(4 + kBodyBytes, 0x5a);
  f[0] = 0;
  f[1] = 0;
  f[2] = static_cast<std::uint8_t>(kBodyBytes >> 8);
  f[3] = static_cast<std::uint8_t>(kBodyBytes & 0xff);
  return f;
}

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double frames_per_second = 0;
};

Figures measure(std::uint16_t port) {
  Figures out;
  const auto f = frame();
  std::vector<std::uint8_t> back(f.size());
  {
    const int fd = connect_to(port);
    std::vector<Clock::duration> samples;
    samples.reserve(kSequential);
    for (int k = -kWarmUp; k < kSequential; ++k) {
      const auto start = Clock::now();
      corvane::bench::send_all(fd, f.data(), f.size());
      if (::recv(fd, back.data(), back.size(), MSG_WAITALL) != static_cast<ssize_t>(back.size())) floor_die("recv");
      if (k >= 0) samples.push_back(Clock::now() - start);
    }
    ::close(fd);
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
      return std::chrono::duration<double, std::micro>(samples[static_cast<std::size_t>(q * (samples.size() - 1))])
          .count();
    };
    out.p50_us = at(0.50);
    out.p99_us = at(0.99);
  }
  {
    // Closed loop: each connection sends its next frame when one comes back.
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    struct Conn {
      int fd;
      std::size_t got = 0;
    };
    std::vector<Conn> conns(kConnections);
    for (auto& c : conns) {
      c.fd = connect_to(port);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      corvane::bench::send_all(c.fd, f.data(), f.size());
    }
    std::uint64_t frames = 0;
    std::vector<epoll_event> events(256);
    const auto start = Clock::now();
    const auto until = start + kLoadPhase;
    while (Clock::now() < until) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) {
        Conn& c = *static_cast<Conn*>(events[static_cast<std::size_t>(e)].data.ptr);
        const ssize_t r = ::recv(c.fd, back.data(), back.size() - c.got, MSG_DONTWAIT);
        if (r <= 0) continue;
        c.got += static_cast<std::size_t>(r);
        if (c.got == back.size()) {
          c.got = 0;
          ++frames;
          corvane::bench::send_all(c.fd, f.data(), f.size());
        }
      }
    }
    out.frames_per_second = static_cast<double>(frames) / std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& c : conns) ::close(c.fd);
    ::close(ep);
  }
  return out;
}

struct Variant {
  const char* name;
  int hint;  // -2: the raw floor
};

void run(const char* title) {
  const Variant variants[] = {
      {"raw epoll loop (floor)", -2},
      {"asio, default hint", ASIO_CONCURRENCY_HINT_DEFAULT},
      {"asio, hint 1 (runtime loop)", 1},
      {"asio, ASIO_CONCURRENCY_HINT_UNSAFE_IO", static_cast<int>(ASIO_CONCURRENCY_HINT_UNSAFE_IO)},
  };
  std::vector<Figures> figures;
  for (const Variant& v : variants) {
    const int hint = v.hint;
    const Child child = start_child([hint](int lfd) {
      if (hint == -2) corvane::bench::serve_echo_loops(lfd, 1);
      serve_asio(lfd, hint);
    });
    figures.push_back(measure(child.port));
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }
  std::printf("\n%s\n%-40s %10s %10s %12s %8s %8s %8s\n", title, "server", "p50 us", "p99 us", "frames/s",
              "p50 x", "p99 x", "rate x");
  for (std::size_t k = 0; k < figures.size(); ++k) {
    const Figures& f = figures[k];
    std::printf("%-40s %10.1f %10.1f %12.0f %8.2f %8.2f %8.2f\n", variants[k].name, f.p50_us, f.p99_us,
                f.frames_per_second, f.p50_us / figures[0].p50_us, f.p99_us / figures[0].p99_us,
                f.frames_per_second / figures[0].frames_per_second);
  }
}

// ---- wake-ups across loops -----------------------------------------------------------

// A join on loop 0 waking 1,000 watchers spread over the other loops: the
// time from the first hand-over to the last watcher's task running, p50 /
// p99 over the rounds. Ways: one asio::post per watcher (the floor: what a
// per-connection wake-up costs today), post_batched per watcher, and one
// LoopBatch submitted once.
enum class Wake { kPostEach, kPostBatched, kLoopBatch };

constexpr int kWatchers = 1000;
constexpr int kWakeRounds = 300;

void wake_round(corvane::core::Runtime& rt, Wake how, std::atomic<int>& left, std::promise<void>& all_ran) {
  auto done = [&left, &all_ran] {
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) all_ran.set_value();
  };
  const std::size_t others = rt.loop_count() - 1;
  if (how == Wake::kLoopBatch) {
    corvane::core::LoopBatch batch;
    for (int w = 0; w < kWatchers; ++w) batch.add(rt.loop(1 + static_cast<std::size_t>(w) % others), done);
    batch.submit();
    return;
  }
  for (int w = 0; w < kWatchers; ++w) {
    corvane::core::Loop& target = rt.loop(1 + static_cast<std::size_t>(w) % others);
    if (how == Wake::kPostEach) {
      asio::post(target.executor(), done);
    } else {
      target.post_batched(done);
    }
  }
}

struct WakeFigures {
  double p50_us = 0;
  double p99_us = 0;
  double posts_per_round = 0;
};

WakeFigures measure_wakes(Wake how) {
  corvane::core::Runtime rt("bench-wake", std::max(2u, std::thread::hardware_concurrency()));
  std::vector<Clock::duration> samples;
  std::uint64_t posts_before = 0;
  for (std::size_t l = 0; l < rt.loop_count(); ++l) posts_before += rt.loop(l).drains_posted();
  for (int r = 0; r < kWakeRounds; ++r) {
    std::atomic<int> left{kWatchers};
    std::promise<void> all_ran;
    auto finished = all_ran.get_future();
    Clock::time_point start;
    rt.loop(0).post_batched([&] {
      start = Clock::now();
      wake_round(rt, how, left, all_ran);
    });
    finished.wait();
    samples.push_back(Clock::now() - start);
    std::this_thread::sleep_for(1ms);  // let the loops fall idle, as between joins
  }
  std::uint64_t posts_after = 0;
  for (std::size_t l = 0; l < rt.loop_count(); ++l) posts_after += rt.loop(l).drains_posted();
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return std::chrono::duration<double, std::micro>(samples[static_cast<std::size_t>(q * (samples.size() - 1))])
        .count();
  };
  // Each round's own start is one post to loop 0, not counted.
  const double posts = static_cast<double>(posts_after - posts_before) / kWakeRounds - 1.0;
  return {at(0.50), at(0.99), how == Wake::kPostEach ? static_cast<double>(kWatchers) : posts};
}

void run_wakes(const char* title) {
  const std::pair<const char*, Wake> ways[] = {
      {"asio::post per watcher (floor)", Wake::kPostEach},
      {"post_batched per watcher", Wake::kPostBatched},
      {"one LoopBatch", Wake::kLoopBatch},
  };
  std::vector<WakeFigures> figures;
  for (const auto& w : ways) figures.push_back(measure_wakes(w.second));
  std::printf("\n%s: 1,000 wake-ups from loop 0 to the other %u loops\n%-40s %10s %10s %10s %8s %8s\n", title,
              std::max(2u, std::thread::hardware_concurrency()) - 1, "way", "p50 us", "p99 us", "posts", "p50 x",
              "p99 x");
  for (std::size_t k = 0; k < figures.size(); ++k) {
    const WakeFigures& f = figures[k];
    std::printf("%-40s %10.1f %10.1f %10.1f %8.2f %8.2f\n", ways[k].first, f.p50_us, f.p99_us, f.posts_per_round,
                f.p50_us / figures[0].p50_us, f.p99_us / figures[0].p99_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  cpu_set_t pinned;
  if (!corvane::bench::parse_cpu_list(argc > 1 ? argv[1] : "0", pinned)) {
    std::fprintf(stderr, "usage: %s [CPU list for the pinned run]\n", argv[0]);
    return 2;
  }
  std::string load;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) load = std::string(buf).substr(0, std::string(buf).find(' '));
    std::fclose(f);
  }
  std::printf("one event loop: Asio io_context on one thread by concurrency hint, against a raw epoll loop "
              "(ratios to the floor; %zu-byte frames; load average at start %s)\n",
              kBodyBytes, load.c_str());
  run("unpinned");
  run_wakes("unpinned");
  corvane::bench::pin_to(pinned);
  const std::string pinned_title = "pinned to CPUs " + std::string(argc > 1 ? argv[1] : "0");
  run(pinned_title.c_str());
  run_wakes(pinned_title.c_str());
  return 0;
}
