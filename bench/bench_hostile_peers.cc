// Hostile peers against one RPC server: what each attack costs the server
// (resident memory, threads) and what a well-behaved caller on its own
// connection sees meanwhile (calls served, refused, round-trip times).
//
// The server runs in a forked child (so its figures are its own) with a
// service whose "block" handler holds a thread of a blocking pool until the
// parent says so, as a Python handler waiting on an Event does, and whose
// "echo" answers at once. The parent plays the attackers and the good
// caller over loopback sockets. A plain main; one table per run. The
// figures vary with the machine's load: compare rows of one run only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking_pool.h"
#include "core/runtime.h"
#include "proto/rpc.h"
#include "proto/wire.h"
#include "transport/server/config.h"
#include "transport/server/server.h"
#include "transport/service.h"

namespace {

using corvane::proto::Bytes;
using corvane::proto::rpc::RpcReply;
using corvane::proto::rpc::RpcRequest;
using corvane::proto::rpc::RpcStatus;
using Clock = std::chrono::steady_clock;

// ---- the server's side (in the child) ------------------------------------------

// "block" waits on a gate in a pool thread (opened by a SIGUSR1 to the child,
// closed again by SIGUSR2); "echo" answers at once.
std::atomic<bool> g_gate_open{false};
std::mutex g_gate_mutex;
std::condition_variable g_gate_changed;

class BlockingService final : public corvane::transport::Service {
 public:
  const std::vector<std::string>& methods() const override { return methods_; }
  asio::awaitable<corvane::transport::ServiceResponse> dispatch(corvane::transport::ServiceRequest request) override {
    corvane::transport::ServiceResponse response;
    if (request.method.value_or("") == "block") {
      auto job = corvane::core::run_blocking(pool_, [] {
        std::unique_lock<std::mutex> lock(g_gate_mutex);
        g_gate_changed.wait(lock, [] { return g_gate_open.load(); });
        return 0;
      });
      (void)co_await std::move(job);
    }
    const std::size_t echoed = std::min<std::size_t>(request.body->size(), 16);
    response.body.assign(request.body->begin(), request.body->begin() + static_cast<std::ptrdiff_t>(echoed));
    co_return response;
  }

 private:
  const std::vector<std::string> methods_{"block", "echo"};
  corvane::core::BlockingPool pool_{"handler"};
};

constexpr rlim_t kServerOpenFiles = 256;

[[noreturn]] void run_server(int report_fd) {
  rlimit files{kServerOpenFiles, kServerOpenFiles};
  (void)::setrlimit(RLIMIT_NOFILE, &files);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits the mask
  corvane::core::Runtime runtime{"corvane-rpc", 4};
  auto service = std::make_shared<BlockingService>();
  auto started = corvane::transport::server::RpcServer::start(
      corvane::transport::server::default_server_config("127.0.0.1:0", "node"), service, runtime);
  if (!started) _exit(2);
  auto server = std::move(started).value();
  const std::string address = server->address();
  (void)!::write(report_fd, address.data(), address.size());
  ::close(report_fd);
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGTERM) break;
    {
      std::lock_guard<std::mutex> lock(g_gate_mutex);
      g_gate_open = sig == SIGUSR1;
    }
    g_gate_changed.notify_all();
  }
  _exit(0);
}

// ---- the peers' side (in the parent) --------------------------------------------

pid_t g_server = 0;
int g_port = 0;

long status_field(const char* key) {
  std::ifstream in("/proc/" + std::to_string(g_server) + "/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
  }
  return -1;
}
long rss_kib() { return status_field("VmRSS:"); }
long threads() { return status_field("Threads:"); }

int connect_server() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(g_port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Bytes frame(const std::string& id, const std::string& method, std::size_t body_bytes) {
  RpcRequest r;
  r.id = id;
  r.from = "probe";
  r.to = "node";
  r.method = method;
  r.body.bytes.assign(body_bytes, 'x');
  auto document = corvane::proto::wire::encode_message(r, corvane::proto::rpc::kMaxFrameBytes).value();
  return corvane::proto::wire::framed(document);
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Reads one reply within `limit`; none at end of stream, an error or the limit.
std::optional<RpcReply> read_reply(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  auto read_exact = [&](std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t k = ::recv(fd, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  };
  std::uint8_t prefix[4];
  if (!read_exact(prefix, 4)) return std::nullopt;
  const std::uint32_t n = corvane::proto::wire::prefix_length(prefix);
  Bytes doc(n);
  if (!read_exact(doc.data(), n)) return std::nullopt;
  auto r = corvane::proto::wire::decode_message<RpcReply>(doc);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// The good caller: `calls` echo calls one after another on its own
// connection (a new one after the server closes it).
struct GoodCaller {
  int served = 0;
  int busy = 0;
  int lost = 0;
  std::vector<double> micros;
};
GoodCaller good_caller(int calls) {
  GoodCaller g;
  int fd = connect_server();
  for (int k = 0; k < calls; ++k) {
    if (fd < 0) fd = connect_server();
    const Bytes f = frame("good" + std::to_string(k), "echo", 32);
    const auto t0 = Clock::now();
    std::optional<RpcReply> r;
    if (fd >= 0 && send_all(fd, f.data(), f.size())) r = read_reply(fd, std::chrono::seconds(5));
    const auto t1 = Clock::now();
    if (r && r->status == RpcStatus::success) {
      ++g.served;
      g.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    } else if (r && r->status == RpcStatus::concurrency_refused) {
      ++g.busy;
      if (r->id.empty()) {
        ::close(fd);
        fd = -1;
      }
    } else {
      ++g.lost;
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  return g;
}

void open_gate(bool open) {
  ::kill(g_server, open ? SIGUSR1 : SIGUSR2);
}

struct Row {
  std::string probe;
  long rss_before = 0;
  long rss_during = 0;
  long rss_after = 0;
  long threads_during = 0;
  GoodCaller good;
  std::string note;
};

void print(const Row& r) {
  std::vector<double> m = r.good.micros;
  std::sort(m.begin(), m.end());
  const double p50 = m.empty() ? 0 : m[m.size() / 2];
  const double worst = m.empty() ? 0 : m.back();
  std::printf("%-34s %8.1f %8.1f %8.1f %8ld %6d/%d/%d %9.0f %9.0f  %s\n", r.probe.c_str(), r.rss_before / 1024.0,
              r.rss_during / 1024.0, r.rss_after / 1024.0, r.threads_during, r.good.served, r.good.busy, r.good.lost,
              p50, worst, r.note.c_str());
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Waits until the server's resident size stops growing for a moment (the
// attack's bytes are in), at most a few seconds.
void settle() {
  long last = -1;
  for (int k = 0; k < 40; ++k) {
    const long now = rss_kib();
    if (now == last) return;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Row pipelined(bool read_replies) {
  Row row;
  row.probe = read_replies ? "3000 x 64 KiB pipelined, read" : "3000 x 64 KiB pipelined, unread";
  row.rss_before = rss_kib();
  open_gate(false);
  const int fd = connect_server();
  std::atomic<int> busy{0};
  std::thread reader;
  if (read_replies) {
    reader = std::thread([&] {
      while (auto r = read_reply(fd, std::chrono::seconds(3))) {
        if (r->status == RpcStatus::concurrency_refused) ++busy;
      }
    });
  }
  std::thread writer([&] {
    for (int k = 0; k < 3000; ++k) {
      const Bytes f = frame("p" + std::to_string(k), "block", 64 << 10);
      if (!send_all(fd, f.data(), f.size())) break;
    }
  });
  settle();
  row.rss_during = rss_kib();
  row.threads_during = threads();
  row.good = good_caller(200);
  open_gate(true);
  ::shutdown(fd, SHUT_WR);
  if (!read_replies) ::shutdown(fd, SHUT_RDWR);
  writer.join();
  if (reader.joinable()) reader.join();
  ::close(fd);
  settle();
  row.rss_after = rss_kib();
  if (read_replies) row.note = std::to_string(busy.load()) + " refused Busy";
  return row;
}

// Groups of connections that each send `bytes` and then nothing more,
// held while a good caller is served beside them.
struct Senders {
  int connections;
  std::vector<std::uint8_t> bytes;
};

Row held_connections(std::string probe, const std::vector<Senders>& groups) {
  Row row;
  row.probe = std::move(probe);
  row.rss_before = rss_kib();
  std::vector<int> fds;
  for (const Senders& g : groups) {
    for (int k = 0; k < g.connections; ++k) {
      const int fd = connect_server();
      if (fd >= 0 && send_all(fd, g.bytes.data(), g.bytes.size())) fds.push_back(fd);
    }
  }
  settle();
  row.rss_during = rss_kib();
  row.threads_during = threads();
  row.good = good_caller(200);
  close_all(fds);
  settle();
  row.rss_after = rss_kib();
  return row;
}

// Each declares a 32 MiB frame and sends one byte of it.
Row declared_large() { return held_connections("64 conns declaring 32 MiB", {{64, {0x02, 0x00, 0x00, 0x00, 0x81}}}); }

// A 1 MiB prefix alone, or a 100-byte prefix and one byte.
Row slow_prefixes() {
  return held_connections("8 x 1 MiB prefix + 128 x 100 B+1",
                          {{8, {0x00, 0x10, 0x00, 0x00}}, {128, {0x00, 0x00, 0x00, 0x64, 0x85}}});
}

// 600 requests to handlers that block, spread over `connections`.
Row blocked_handlers(int connections) {
  Row row;
  row.probe = "600 to blocked handlers, " + std::to_string(connections) + " conn";
  row.rss_before = rss_kib();
  open_gate(false);
  std::vector<int> fds;
  for (int c = 0; c < connections; ++c) {
    const int fd = connect_server();
    if (fd < 0) continue;
    fds.push_back(fd);
    Bytes all;
    for (int k = 0; k < 600 / connections; ++k) {
      const Bytes f = frame("b" + std::to_string(c) + "-" + std::to_string(k), "block", 100);
      all.insert(all.end(), f.begin(), f.end());
    }
    (void)send_all(fd, all.data(), all.size());
  }
  settle();
  row.rss_during = rss_kib();
  row.threads_during = threads();
  row.good = good_caller(200);
  open_gate(true);
  close_all(fds);
  settle();
  row.rss_after = rss_kib();
  return row;
}

// The server's process may hold kServerOpenFiles descriptors (it lowers its
// own hard limit before it starts), fewer than its 512 connection permits:
// opening connections exhausts its descriptors and accept fails. The probe
// then frees them and times the first call served again.
Row exhaustion() {
  Row row;
  row.probe = "descriptor exhaustion, recovery";
  row.rss_before = rss_kib();
  std::vector<int> fds;
  for (int k = 0; k < 400; ++k) {
    const int fd = connect_server();  // beyond the server's limit they wait in its backlog
    if (fd < 0) break;
    fds.push_back(fd);
  }
  settle();
  row.rss_during = rss_kib();
  row.threads_during = threads();
  const GoodCaller starved = good_caller(1);
  close_all(fds);
  const auto t0 = Clock::now();
  GoodCaller g;
  while (Clock::now() - t0 < std::chrono::seconds(10)) {
    g = good_caller(1);
    if (g.served == 1) break;
  }
  const auto recovered = Clock::now() - t0;
  row.good = good_caller(200);
  settle();
  row.rss_after = rss_kib();
  row.note = std::string("while exhausted: ") + (starved.served ? "served" : "not served") + "; " +
             (g.served ? "served again after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()) +
                             " ms"
                       : "never served again");
  return row;
}

}  // namespace

int main() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  g_server = ::fork();
  if (g_server == 0) {
    ::close(pipe_fds[0]);
    run_server(pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  char buf[128] = {};
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf - 1);
  ::close(pipe_fds[0]);
  if (n <= 0) return 1;
  const std::string address(buf, static_cast<std::size_t>(n));
  g_port = std::stoi(address.substr(address.rfind(':') + 1));
  std::printf("server %s (pid %d); RSS in MiB; good caller: served/busy/lost of 200 echo calls, p50 and max in us\n",
              address.c_str(), static_cast<int>(g_server));
  std::printf("%-34s %8s %8s %8s %8s %12s %9s %9s  %s\n", "probe", "rss0", "rss", "rss1", "threads", "good s/b/l",
              "p50us", "maxus", "note");
  print(pipelined(true));
  print(pipelined(false));
  print(declared_large());
  print(slow_prefixes());
  print(blocked_handlers(1));
  print(blocked_handlers(10));
  print(exhaustion());
  ::kill(g_server, SIGTERM);
  int status = 0;
  ::waitpid(g_server, &status, 0);
  return 0;
}
