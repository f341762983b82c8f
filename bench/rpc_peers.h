// The two peers of the RPC benchmarks, each forked into a process of its
// own with the same number of threads: the RPC server with the echo
// TestService, and the raw epoll echo floor (raw_floors.h). Also the
// blocking socket helpers a load client uses to talk to either.
#pragma once

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "net/listener.h"
#include "raw_floors.h"
#include "transport/server/server.h"
#include "support/test_service.h"

namespace corvane::bench {

struct Child {
  pid_t pid = -1;
  int port = 0;
};

inline int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// An RpcServer on 127.0.0.1 port 0 with `threads` loops and reply budgets
// large enough for the bulk rows; runs until killed.
inline Child fork_rpc_server(std::size_t threads) {
  int p[2];
  if (::pipe(p) != 0) floor_die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    core::Runtime runtime("corvane-rpc", threads);
    const auto c = transport::server::default_server_config("127.0.0.1:0", "bench");
    auto server = transport::server::RpcServer::start(c, std::make_shared<transport::TestService>(), runtime);
    if (!server) floor_die("rpc server start");
    const int port = port_of((*server)->address());
    (void)!::write(p[1], &port, sizeof port);
    for (;;) ::pause();
  }
  Child ch{pid, 0};
  (void)!::read(p[0], &ch.port, sizeof ch.port);
  ::close(p[0]);
  ::close(p[1]);
  return ch;
}

// The raw echo floor with `threads` epoll loops; runs until killed.
inline Child fork_floor(std::size_t threads) {
  auto bound = net::bind_tcp_listener("127.0.0.1:0");
  if (!bound) floor_die("floor bind");
  const int fd = *bound;
  const int port = port_of(net::local_address_text(fd).value());
  const pid_t pid = ::fork();
  if (pid == 0) serve_echo_loops(fd, threads);
  ::close(fd);
  return Child{pid, port};
}

// A blocking TCP_NODELAY connection to 127.0.0.1:port.
inline int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) floor_die("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One whole frame's body into `buf`; a short read ends the process.
inline void read_frame_body(int fd, std::vector<std::uint8_t>& buf) {
  std::uint8_t prefix[4];
  if (!read_exact(fd, prefix, 4)) floor_die("read prefix");
  buf.resize(frame_length(prefix));
  if (!read_exact(fd, buf.data(), buf.size())) floor_die("read body");
}

// The body of both RPC benchmarks' main: `suite` runs once unpinned, then
// with the whole process tree pinned to the CPU list in argv[1] (default
// "0-3"), between two load-average lines. Returns the exit status.
inline int run_unpinned_then_pinned(int argc, char** argv, void (*suite)(const char*)) {
  ::signal(SIGPIPE, SIG_IGN);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  // The argument is checked before anything runs.
  const std::string list = argc > 1 ? argv[1] : "0-3";
  cpu_set_t set;
  if (argc > 2 || !parse_cpu_list(list, set)) {
    std::fprintf(stderr, "usage: %s [CPU list, e.g. 0-3]\n", argv[0]);
    return 2;
  }
  suite("unpinned");
  pin_to(set);
  suite(("pinned to CPUs " + list + " (client, server and floor)").c_str());
  if (::getloadavg(load, 3) == 3) std::printf("\nload average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}

}  // namespace corvane::bench
