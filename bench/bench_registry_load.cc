// The registry server under load, over TCP on 127.0.0.1: a load generator
// written on the project's own codec, against a registry run exactly as
// serve_registry runs it (a Runtime with the default worker count, blocked
// on registry::run) in a child process.
//
// Every figure is printed beside its floor from the same run, and as the
// ratio registry / floor:
//   - one connection beating sequentially: beat round trip p50 / p99,
//     against a raw echo of a frame of the same size by a server of the
//     registry's thread shape (as many threads as the registry's runtime,
//     each an epoll loop of its own, connections handed out round robin; no
//     Asio): bench/raw_floors.h;
//   - 1,000 and 10,000 connections each beating as fast as its
//     acknowledgements return: beats per second and round trip p50 / p99,
//     against the same echo driven by the same client;
//   - 1,000 held watchers of one pool: the time from sending a join into
//     that pool to each watcher's acknowledgement (stamped by the kernel on
//     arrival), p50 / p99 over 30 joins, against a raw fan-out (one thread
//     writing one frame of the acknowledgement's size to each of 1,000
//     sockets, received and stamped the same way);
//   - the registry process's resident memory per connected member (no floor);
//   - one connection beating sequentially: the server's own sleeps per
//     request (voluntary context switches of all its threads, from /proc),
//     and how many of its threads slept: the hand-offs a round trip costs
//     the server, a count that a busy machine does not blur as it does times.
//     The floor sleeps once per request, on one thread.
//
// The whole suite runs twice: unpinned, then with the load generator, the
// registry and the floors all pinned to one core set (argument 1, a CPU
// list such as "0" or "0-3"; default "0"), set with sched_setaffinity
// before the servers are forked, so both sides share it.
//
// The servers live in child processes, so each side has its own descriptor
// limit (raised to the hard limit).
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "raw_floors.h"
#include "core/runtime.h"
#include "proto/beat.h"
#include "proto/envelope.h"
#include "net/listener.h"
#include "proto/wire.h"
#include "registry/run.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::proto::Beat;
using corvane::proto::BeatAck;
using corvane::proto::Bytes;
using corvane::proto::ByteView;
using corvane::proto::wire::RegistryEnvelope;

constexpr std::uint64_t kTtlMs = 600'000;  // nobody expires during a run
constexpr int kClientThreads = 4;
constexpr int kSequentialBeats = 20'000;
constexpr auto kLoadPhase = 3s;
constexpr int kWatchers = 1000;
constexpr int kJoins = 30;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void raise_fd_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) die("getrlimit");
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) die("setrlimit");
}

// ---- frames ----------------------------------------------------------------------

using corvane::proto::wire::framed;

Bytes beat_frame(std::uint64_t request_id, const Beat& beat) {
  RegistryEnvelope<corvane::proto::Ref<Beat>> env{request_id, "beat", {&beat}};
  auto body = corvane::proto::wire::encode_message(env, corvane::proto::wire::kMaxFrameLength);
  if (!body) die("encode");
  return framed(*body);
}

Beat member(std::string pool, std::uint64_t id) {
  Beat b;
  b.pool = std::move(pool);
  b.id = id;
  b.incarnation = 1;
  b.policy = "fifo";
  b.ready = true;
  return b;
}

// ---- blocking sockets ------------------------------------------------------------

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  return fd;
}

void write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) die("send");
    done += static_cast<std::size_t>(n);
  }
}


Bytes read_frame(int fd) {
  std::uint8_t prefix[4];
  if (!corvane::bench::read_exact(fd, prefix, 4)) die("read prefix");
  const std::uint32_t n = corvane::proto::wire::prefix_length(prefix);
  Bytes body(n);
  if (!corvane::bench::read_exact(fd, body.data(), n)) die("read body");
  return body;
}

BeatAck decode_ack(ByteView body) {
  auto env = corvane::proto::wire::decode_message<RegistryEnvelope<BeatAck>>(body);
  if (!env || env->operation != "beat_ack") {
    std::fprintf(stderr, "unexpected reply\n");
    std::exit(1);
  }
  return std::move(env->payload);
}

// ---- child processes -----------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Forks a child that runs `serve(out)`: it writes its "host:port" line to
// `out` once listening, then serves for ever. Returns once the line is read.
template <class Serve>
Child start_child(const char* what, Serve serve) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    serve(fds[1]);
    std::_Exit(1);
  }
  ::close(fds[1]);
  char buf[128] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  if (n <= 0) die(what);
  ::close(fds[0]);
  return {pid, port_of(buf)};
}

void announce(int out, const std::string& address) {
  const std::string line = address + "\n";
  (void)!::write(out, line.data(), line.size());
}

// The registry, run as serve_registry runs it.
Child start_registry() {
  return start_child("registry address", [](int out) {
    corvane::core::Runtime runtime("corvane");
    auto result = runtime.block_on(
        corvane::registry::run("127.0.0.1:0", kTtlMs, [out](const std::string& a) { announce(out, a); }));
    std::fprintf(stderr, "registry: %s\n", result ? result->message().c_str() : "runtime stopped");
  });
}

// Binds a listener on 127.0.0.1 port 0 and announces it to `out`.
int listen_and_announce(int out) {
  auto listener = corvane::net::bind_tcp_listener("127.0.0.1:0");
  if (!listener) die("floor listener");
  announce(out, *corvane::net::local_address_text(*listener));
  return *listener;
}

// The round-trip floor: the registry's thread count, one epoll loop each.
Child start_echo() {
  return start_child("echo address", [](int out) {
    const int lfd = listen_and_announce(out);
    corvane::bench::serve_echo_loops(lfd, std::thread::hardware_concurrency());
  });
}

// The watchers' floor: one thread writing one frame to each receiver.
Child start_fanout() {
  return start_child("fan-out address", [](int out) {
    const int lfd = listen_and_announce(out);
    corvane::bench::serve_fanout(lfd, kWatchers);
  });
}

// Closes with a reset: tens of thousands of connections per run would
// otherwise leave as many ports in TIME_WAIT.
void close_reset(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Voluntary context switches so far of each thread of process `pid`, by
// thread id: each is a sleep, so each was a wake-up somebody paid for.
std::map<long, long> voluntary_switches(pid_t pid) {
  std::map<long, long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return out;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        out[std::strtol(e->d_name, nullptr, 10)] = std::strtol(line.c_str() + 24, nullptr, 10);
      }
    }
  }
  ::closedir(tasks);
  return out;
}

// A server's sleeps over a run of `requests` requests.
struct Sleeps {
  double per_request = 0;
  int threads = 0;  // threads that slept at least once per 100 requests
};

Sleeps sleeps_between(const std::map<long, long>& before, const std::map<long, long>& after, int requests) {
  Sleeps out;
  long total = 0;
  for (const auto& [tid, count] : after) {
    const auto was = before.find(tid);
    const long delta = count - (was == before.end() ? 0 : was->second);
    total += delta;
    if (delta * 100 >= requests) ++out.threads;
  }
  out.per_request = static_cast<double>(total) / requests;
  return out;
}

// ---- statistics ----------------------------------------------------------------------

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

Percentiles percentiles(std::vector<Clock::duration>& samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    const auto k = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return std::chrono::duration<double, std::micro>(samples[k]).count();
  };
  return {at(0.50), at(0.99)};
}

// ---- sequential round trips ------------------------------------------------------------

// One request at a time on one connection to each server, the two taking
// turns, so both meet the same moments of a busy machine (an unpinned round
// trip swings between 5 and 70 us with where the scheduler puts the threads).
struct SequentialPair {
  Percentiles echo, registry;
  Sleeps echo_sleeps, registry_sleeps;
};

SequentialPair sequential(const Child& echo, const Child& registry, const Bytes& frame) {
  const int fds[2] = {connect_to(echo.port), connect_to(registry.port)};
  const pid_t pids[2] = {echo.pid, registry.pid};
  std::map<long, long> switches[2];
  std::vector<Clock::duration> samples[2];
  for (auto& s : samples) s.reserve(kSequentialBeats);
  for (int k = -1000; k < kSequentialBeats; ++k) {  // the first 1,000 warm up
    if (k == 0) {
      for (int side = 0; side < 2; ++side) switches[side] = voluntary_switches(pids[side]);
    }
    for (int side = 0; side < 2; ++side) {
      const auto start = Clock::now();
      write_all(fds[side], frame);
      Bytes reply = read_frame(fds[side]);
      const auto took = Clock::now() - start;
      if (side == 1 && k == 0) (void)decode_ack(reply);
      if (k >= 0) samples[side].push_back(took);
    }
  }
  SequentialPair out{percentiles(samples[0]), percentiles(samples[1]), {}, {}};
  out.echo_sleeps = sleeps_between(switches[0], voluntary_switches(pids[0]), kSequentialBeats);
  out.registry_sleeps = sleeps_between(switches[1], voluntary_switches(pids[1]), kSequentialBeats);
  for (int fd : fds) ::close(fd);
  return out;
}

// ---- many connections, one epoll loop per client thread -----------------------------

struct Conn {
  int fd = -1;
  Bytes next;                 // the frame to send after each acknowledgement
  Bytes in;                   // bytes of the reply being read
  Clock::time_point sent{};
  std::uint64_t id = 0;
  std::uint64_t seen = 1;     // a watcher's revision of pool "w"
};

// Appends what the socket has to c.in; false when the peer closed.
bool read_available(Conn& c) {
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c.in.insert(c.in.end(), buf, buf + n);
  }
}

// Calls on_frame for each complete frame in c.in and drops them.
template <class OnFrame>
void take_frames(Conn& c, OnFrame&& on_frame) {
  std::size_t at = 0;
  while (c.in.size() - at >= 4) {
    const std::uint8_t* p = c.in.data() + at;
    const std::uint32_t len = corvane::proto::wire::prefix_length(p);
    if (c.in.size() - at - 4 < len) break;
    on_frame(ByteView(p + 4, len));
    at += 4 + len;
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
}

// As read_available, noting in `arrived` when the kernel received the first
// of the bytes read (SO_TIMESTAMPNS): the client's own pace of reading
// then stays out of the figures. The stamp is on the wall clock (the only
// clock the kernel stamps with), so the instant compared with it is too.
bool read_available_stamped(Conn& c, std::int64_t& arrived_ns) {
  std::uint8_t buf[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  arrived_ns = 0;
  for (;;) {
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(c.fd, &msg, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS && arrived_ns == 0) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
        arrived_ns = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
      }
    }
    c.in.insert(c.in.end(), buf, buf + n);
  }
}

std::int64_t wall_clock_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

template <class OnFrame>
bool drain(Conn& c, OnFrame&& on_frame) {
  const bool open = read_available(c);
  take_frames(c, on_frame);
  return open;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Runs `body(thread_index, epoll_fd)` on kClientThreads threads.
template <class Body>
void on_client_threads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) threads.emplace_back([&body, t] { body(t); });
  for (auto& th : threads) th.join();
}

struct LoadResult {
  double beats_per_second = 0;
  Percentiles round_trip;
};

// Every connection beats again as soon as its acknowledgement arrives.
LoadResult closed_loop(std::span<Conn> conns) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> total{0};
  std::vector<std::vector<Clock::duration>> samples(kClientThreads);
  const auto start = Clock::now();
  std::thread timer([&] {
    std::this_thread::sleep_for(kLoadPhase);
    stop = true;
  });
  on_client_threads([&](int t) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn*> mine;
    for (std::size_t k = static_cast<std::size_t>(t); k < conns.size(); k += kClientThreads) {
      Conn& c = conns[k];
      mine.push_back(&c);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      c.sent = Clock::now();
      write_all(c.fd, c.next);
    }
    std::uint64_t count = 0;
    std::vector<epoll_event> events(512);
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) {
        Conn& c = *static_cast<Conn*>(events[static_cast<std::size_t>(e)].data.ptr);
        const bool open = drain(c, [&](ByteView) {
          const auto now = Clock::now();
          samples[static_cast<std::size_t>(t)].push_back(now - c.sent);
          ++count;
          c.sent = now;
          write_all(c.fd, c.next);
        });
        if (!open) die("connection closed under load");
      }
    }
    total += count;
    // Each connection has one beat in flight: collect its reply, so the
    // next phase starts clean.
    for (Conn* c : mine) {
      bool done = false;
      while (!done) {
        pollfd p{c->fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
        if (!drain(*c, [&](ByteView) { done = true; })) die("connection closed");
      }
    }
    ::close(ep);
  });
  timer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<Clock::duration> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  return {static_cast<double>(total.load()) / seconds, percentiles(all)};
}

// Opens connections until there are `count`, each a member of pool "load"
// (ids 1, 2, ...) that joined with one blocking beat.
void open_members(std::vector<Conn>& conns, std::size_t count, std::uint16_t port) {
  while (conns.size() < count) {
    Conn c;
    c.id = 1 + conns.size();
    c.fd = connect_to(port);
    c.next = beat_frame(c.id, member("load", c.id));
    write_all(c.fd, c.next);
    (void)decode_ack(read_frame(c.fd));
    set_nonblocking(c.fd);
    conns.push_back(std::move(c));
  }
}

// Opens connections to the echo until there are `count`, each sending the
// same frame as a registry member would.
void open_echo_conns(std::vector<Conn>& conns, std::size_t count, std::uint16_t port) {
  while (conns.size() < count) {
    Conn c;
    c.id = 1 + conns.size();
    c.fd = connect_to(port);
    c.next = beat_frame(c.id, member("load", c.id));
    set_nonblocking(c.fd);
    conns.push_back(std::move(c));
  }
}

// ---- held watchers ----------------------------------------------------------------------

Beat watcher_beat(const std::string& pool, std::uint64_t id, std::uint64_t seen) {
  Beat b = member("watchers", id);
  b.watch = {pool};
  b.seen[pool] = seen;
  b.hold_ms = 60'000;
  return b;
}

// With `rebeat_at_once` each watcher beats again (held, at the new revision)
// as soon as its acknowledgement is read, from the same client threads that
// time the others; otherwise the watchers beat again only once all of them
// have answered, so the figure is the fan-out of one join alone.
//
// Against the fan-out floor (`floor_frame_bytes` > 0) the watchers send
// nothing; each "join" is a frame of that many body bytes to the floor's
// trigger connection, which writes it to every watcher and then back.
enum class Watch { kRegistryAlone, kRegistryAgain, kFanoutFloor };

// Body size of the acknowledgement that told a watcher of a join (what the
// fan-out floor then writes).
std::atomic<std::size_t> news_ack_bytes{0};

Percentiles join_to_watchers(std::uint16_t port, Watch mode) {
  const bool rebeat_at_once = mode == Watch::kRegistryAgain;
  const bool floor = mode == Watch::kFanoutFloor;
  // The pool exists with one member (revision 1), which every watcher has seen.
  const std::string pool = rebeat_at_once ? "w-again" : "w-alone";
  const int joiner = connect_to(port);
  if (!floor) {
    write_all(joiner, beat_frame(1, member(pool, 1)));
    (void)decode_ack(read_frame(joiner));
  }

  std::vector<Conn> watchers(kWatchers);
  for (int k = 0; k < kWatchers; ++k) {
    Conn& c = watchers[static_cast<std::size_t>(k)];
    c.id = 1'000'000 + static_cast<std::uint64_t>(k);
    c.fd = connect_to(port);
    const int one = 1;
    ::setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    set_nonblocking(c.fd);
    if (!floor) write_all(c.fd, beat_frame(c.id, watcher_beat(pool, c.id, 1)));
  }
  const Bytes floor_frame = framed(Bytes(std::max<std::size_t>(news_ack_bytes.load(), 1), 0x5a));

  std::atomic<std::int64_t> joined_at{0};  // wall-clock ns of the current join
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::atomic<int> release{0};  // deferred beats: the round whose beats may go
  std::atomic<int> released{0};  // client threads that sent them
  std::vector<std::vector<Clock::duration>> samples(kClientThreads);

  std::thread joins([&] {
    std::this_thread::sleep_for(300ms);  // every watcher parked
    for (int j = 0; j < kJoins; ++j) {
      answered = 0;
      joined_at = wall_clock_ns();
      if (floor) {
        write_all(joiner, floor_frame);
        (void)read_frame(joiner);
      } else {
        write_all(joiner,
                  beat_frame(100 + static_cast<std::uint64_t>(j), member(pool, 2 + static_cast<std::uint64_t>(j))));
        (void)decode_ack(read_frame(joiner));
      }
      while (answered.load() < kWatchers) std::this_thread::sleep_for(1ms);
      if (!rebeat_at_once && !floor) {
        released = 0;
        release = j + 1;
        while (released.load() < kClientThreads) std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(50ms);  // the watchers parked again
    }
    stop = true;
  });

  on_client_threads([&](int t) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t k = static_cast<std::size_t>(t); k < watchers.size(); k += kClientThreads) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &watchers[k];
      ::epoll_ctl(ep, EPOLL_CTL_ADD, watchers[k].fd, &ev);
    }
    std::vector<epoll_event> events(512);
    std::vector<std::int64_t> arrived(events.size());
    std::vector<Conn*> deferred;
    int sent_round = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (release.load() > sent_round) {
        for (Conn* c : deferred) write_all(c->fd, c->next);
        deferred.clear();
        sent_round = release.load();
        ++released;
      }
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 2);
      for (int e = 0; e < n; ++e) {
        Conn& c = *static_cast<Conn*>(events[static_cast<std::size_t>(e)].data.ptr);
        if (!read_available_stamped(c, arrived[static_cast<std::size_t>(e)])) die("watcher closed");
      }
      for (int e = 0; e < n; ++e) {
        Conn& c = *static_cast<Conn*>(events[static_cast<std::size_t>(e)].data.ptr);
        const auto at = arrived[static_cast<std::size_t>(e)];
        take_frames(c, [&](ByteView body) {
          if (floor) {
            samples[static_cast<std::size_t>(t)].push_back(std::chrono::nanoseconds(at - joined_at.load()));
            ++answered;
            return;
          }
          BeatAck ack = decode_ack(body);
          auto it = ack.pools.find(pool);
          if (it == ack.pools.end()) {  // the hold ended without news: wait again
            write_all(c.fd, beat_frame(c.id, watcher_beat(pool, c.id, c.seen)));
            return;
          }
          samples[static_cast<std::size_t>(t)].push_back(std::chrono::nanoseconds(at - joined_at.load()));
          news_ack_bytes.store(body.size());
          c.seen = it->second.version;
          if (rebeat_at_once) {
            write_all(c.fd, beat_frame(c.id, watcher_beat(pool, c.id, c.seen)));
          } else {
            c.next = beat_frame(c.id, watcher_beat(pool, c.id, c.seen));
            deferred.push_back(&c);
          }
          ++answered;
        });
      }
    }
    ::close(ep);
  });
  joins.join();
  for (auto& c : watchers) close_reset(c.fd);
  close_reset(joiner);
  std::vector<Clock::duration> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  return percentiles(all);
}

// ---- one suite ------------------------------------------------------------------------

struct Suite {
  Percentiles echo_rtt, beat_rtt;
  Sleeps echo_sleeps, beat_sleeps;
  LoadResult echo_1k, echo_10k, load_1k, load_10k;
  Percentiles fanout, join_alone, join_again;
  double bytes_per_member = 0;
};

// Runs every measure against fresh servers forked from the current thread
// (which carries the affinity the suite runs under).
Suite run_suite() {
  Suite s;
  const Child registry = start_registry();
  const Child echo = start_echo();

  // One connection, one request at a time.
  const Bytes beat = beat_frame(1, member("seq", 1));
  const SequentialPair rtt = sequential(echo, registry, beat);
  s.echo_rtt = rtt.echo;
  s.beat_rtt = rtt.registry;
  s.echo_sleeps = rtt.echo_sleeps;
  s.beat_sleeps = rtt.registry_sleeps;

  // Many connections, closed loop: the echo first, then the registry (the
  // descriptor limit does not hold both sets at once).
  {
    std::vector<Conn> conns;
    open_echo_conns(conns, 1000, echo.port);
    s.echo_1k = closed_loop(std::span<Conn>(conns));
    open_echo_conns(conns, 10000, echo.port);
    s.echo_10k = closed_loop(std::span<Conn>(conns));
    for (auto& c : conns) close_reset(c.fd);
  }
  {
    const std::size_t rss_before = resident_kib(registry.pid);
    std::vector<Conn> conns;
    open_members(conns, 1000, registry.port);
    s.load_1k = closed_loop(std::span<Conn>(conns));
    open_members(conns, 10000, registry.port);
    const std::size_t rss_10k = resident_kib(registry.pid);
    s.load_10k = closed_loop(std::span<Conn>(conns));
    for (auto& c : conns) close_reset(c.fd);
    s.bytes_per_member = static_cast<double>(rss_10k - rss_before) * 1024.0 / 10000.0;
  }

  s.join_alone = join_to_watchers(registry.port, Watch::kRegistryAlone);
  s.join_again = join_to_watchers(registry.port, Watch::kRegistryAgain);
  // After the registry's, so the floor writes a frame of the same size.
  const Child fanout = start_fanout();
  s.fanout = join_to_watchers(fanout.port, Watch::kFanoutFloor);

  for (const Child& c : {registry, echo, fanout}) {
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
  }
  return s;
}

void row(const char* measure, double ours, double floor, const char* fmt = "%12.1f") {
  std::printf("%-48s ", measure);
  std::printf(fmt, ours);
  std::printf(" ");
  std::printf(fmt, floor);
  std::printf(" %8.2f\n", floor != 0 ? ours / floor : 0.0);
}

void print_suite(const char* title, const Suite& s) {
  std::printf("\n%s\n", title);
  std::printf("%-48s %12s %12s %8s\n", "measure", "registry", "floor", "ratio");
  row("round trip p50, 1 connection (us)", s.beat_rtt.p50_us, s.echo_rtt.p50_us);
  row("round trip p99, 1 connection (us)", s.beat_rtt.p99_us, s.echo_rtt.p99_us);
  row("server sleeps per round trip, 1 connection", s.beat_sleeps.per_request, s.echo_sleeps.per_request, "%12.2f");
  row("server threads that slept, 1 connection", s.beat_sleeps.threads, s.echo_sleeps.threads, "%12.0f");
  row("beats/s, 1,000 connections", s.load_1k.beats_per_second, s.echo_1k.beats_per_second, "%12.0f");
  row("beats/s, 10,000 connections", s.load_10k.beats_per_second, s.echo_10k.beats_per_second, "%12.0f");
  row("round trip p50 under load, 1,000 conns (us)", s.load_1k.round_trip.p50_us, s.echo_1k.round_trip.p50_us);
  row("round trip p99 under load, 1,000 conns (us)", s.load_1k.round_trip.p99_us, s.echo_1k.round_trip.p99_us);
  row("round trip p50 under load, 10,000 conns (us)", s.load_10k.round_trip.p50_us, s.echo_10k.round_trip.p50_us);
  row("round trip p99 under load, 10,000 conns (us)", s.load_10k.round_trip.p99_us, s.echo_10k.round_trip.p99_us);
  row("join to held watcher p50, 1,000 (us)", s.join_alone.p50_us, s.fanout.p50_us);
  row("join to held watcher p99, 1,000 (us)", s.join_alone.p99_us, s.fanout.p99_us);
  row("  same, watchers beating again at once: p50", s.join_again.p50_us, s.fanout.p50_us);
  row("  same, watchers beating again at once: p99", s.join_again.p99_us, s.fanout.p99_us);
  std::printf("%-48s %12.0f %12s %8s\n", "resident bytes per connected member", s.bytes_per_member, "-", "-");
}

std::string cpu_text(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string pinned_list = argc > 1 ? argv[1] : "0";
  cpu_set_t pinned;
  if (!corvane::bench::parse_cpu_list(pinned_list, pinned)) {
    std::fprintf(stderr, "usage: %s [CPU list for the pinned run, e.g. 0 or 0-3]\n", argv[0]);
    return 2;
  }
  // Other work on the machine skews every figure: say how busy it was.
  std::string load_at_start;
  std::getline(std::ifstream("/proc/loadavg"), load_at_start);
  load_at_start = load_at_start.substr(0, load_at_start.find(' '));
  raise_fd_limit();
  ::signal(SIGPIPE, SIG_IGN);

  const cpu_set_t all = corvane::bench::current_affinity();
  const Suite unpinned = run_suite();
  corvane::bench::pin_to(pinned);
  const Suite pinned_run = run_suite();

  const unsigned threads = std::thread::hardware_concurrency();
  std::printf("registry under load (server: Runtime of %u workers in a child process; floors: raw epoll echo of "
              "%u loops, raw fan-out of one thread; client: %d threads; ratio = registry / floor; load average at "
              "start %s)\n",
              threads, threads, kClientThreads, load_at_start.c_str());
  print_suite(("unpinned (CPUs " + cpu_text(all) + ")").c_str(), unpinned);
  print_suite(("pinned: load generator, registry and floors on CPUs " + cpu_text(pinned)).c_str(), pinned_run);
  return 0;
}
