// Floors for the network benchmarks: the same work as a server under test,
// done by the plainest code that can do it, so a figure is read as a ratio to
// what the machine allows in the same run.
//
//   serve_echo_loops   N threads, each an epoll loop of its own (no Asio),
//                      spinning before it sleeps as the runtime's loops do,
//                      connections handed out round robin by the thread that
//                      accepts them: the thread shape of the runtime's loops.
//                      Each length-prefixed frame comes back as it came.
//   serve_fanout       one thread writing one frame to each of many sockets:
//                      the least a server can do to tell 1,000 watchers of a
//                      change.
//   pin_to / cpu_set_text
//                      sched_setaffinity for the whole process tree that is
//                      forked afterwards (both sides of a run share the set).
//
// Both servers run for ever in the calling thread (a forked child) and never
// return; every failure ends the process with a message.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/spin.h"

namespace corvane::bench {

[[noreturn]] inline void floor_die(const char* what) {
  std::perror(what);
  std::_Exit(1);
}

// Writes all of `n` bytes to a socket that may be non-blocking.
inline void send_all(int fd, const std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the peer went away: the benchmark notices on its side
    done += static_cast<std::size_t>(w);
  }
}

// Reads exactly `n` bytes from a blocking socket; false when the stream
// ends or fails first. Like the runtime's calling threads, it looks for the
// bytes a little before it sleeps in the read (core/spin.h), each look a
// non-blocking receive, so that a floor and the runtime pay for wake-ups
// and system calls alike.
inline bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = -1;
    const bool arrived = core::spin_until_ready(core::kCallerSpin, [&] {
      r = ::recv(fd, p + got, n - got, MSG_DONTWAIT);
      return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    });
    if (!arrived) r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline std::uint32_t frame_length(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

namespace detail {

struct EchoConn {
  int fd = -1;
  std::vector<std::uint8_t> in;
};

// Reads what a ready connection has and sends back every complete frame,
// all of them in one send; closes the connection at end of stream.
inline void serve_conn(int ep, EchoConn* c, std::vector<std::uint8_t>& buf) {
  bool open = true;
  for (;;) {
    const ssize_t r = ::recv(c->fd, buf.data(), buf.size(), 0);
    if (r > 0) {
      c->in.insert(c->in.end(), buf.data(), buf.data() + r);
      if (static_cast<std::size_t>(r) < buf.size()) break;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r < 0 && errno == EINTR) continue;
    open = false;
    break;
  }
  std::size_t at = 0;
  while (c->in.size() - at >= 4) {
    const std::uint32_t len = frame_length(c->in.data() + at);
    if (c->in.size() - at - 4 < len) break;
    at += 4 + len;
  }
  if (at > 0) {
    send_all(c->fd, c->in.data(), at);
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(at));
  }
  if (!open) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    delete c;
  }
}

// epoll_wait as the runtime's loops wait: after work, look again for a
// short while (core/spin.h) before sleeping.
inline int spinning_epoll_wait(int ep, std::vector<epoll_event>& events) {
  int n = 0;
  (void)core::spin_until_ready(core::kLoopSpin, [&] {
    n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 0);
    return n != 0;
  });
  if (n != 0) return n;
  return ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
}

// One loop of the echo: its own epoll set, its own connections.
inline void echo_loop(int ep) {
  std::vector<epoll_event> events(256);
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const int n = spinning_epoll_wait(ep, events);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) floor_die("echo epoll_wait");
    for (int e = 0; e < n; ++e) serve_conn(ep, static_cast<EchoConn*>(events[static_cast<std::size_t>(e)].data.ptr), buf);
  }
}

}  // namespace detail

// Serves an echo of length-prefixed frames on `listen_fd` with `threads`
// epoll loops. Thread 0 accepts (the listener is in its epoll set) and hands
// each connection to the next loop in turn, as the runtime's next_loop().
[[noreturn]] inline void serve_echo_loops(int listen_fd, std::size_t threads) {
  if (threads == 0) threads = 1;
  std::vector<int> eps;
  for (std::size_t t = 0; t < threads; ++t) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) floor_die("epoll_create1");
    eps.push_back(ep);
  }
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  static int listener_tag;  // data.ptr of the listener's event
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = &listener_tag;
  if (::epoll_ctl(eps[0], EPOLL_CTL_ADD, listen_fd, &lev) != 0) floor_die("epoll_ctl listener");
  for (std::size_t t = 1; t < threads; ++t) std::thread(detail::echo_loop, eps[t]).detach();

  // Thread 0: the accepting loop, which also serves its share.
  std::size_t next = 0;
  std::vector<epoll_event> events(256);
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const int n = detail::spinning_epoll_wait(eps[0], events);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) floor_die("echo epoll_wait");
    for (int e = 0; e < n; ++e) {
      if (events[static_cast<std::size_t>(e)].data.ptr != &listener_tag) {
        detail::serve_conn(eps[0], static_cast<detail::EchoConn*>(events[static_cast<std::size_t>(e)].data.ptr), buf);
        continue;
      }
      for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* c = new detail::EchoConn{fd, {}};
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (::epoll_ctl(eps[next % threads], EPOLL_CTL_ADD, fd, &ev) != 0) floor_die("epoll_ctl conn");
        ++next;
      }
    }
  }
}

// The fan-out floor on `listen_fd`: the first connection accepted is the
// trigger, the next `receivers` are the receivers. Each frame read from the
// trigger is written, by this one thread, to every receiver in the order
// they connected, and then back to the trigger (its acknowledgement).
[[noreturn]] inline void serve_fanout(int listen_fd, std::size_t receivers) {
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) & ~O_NONBLOCK);
  auto accept_one = [listen_fd] {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) floor_die("fanout accept");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  };
  const int trigger = accept_one();
  std::vector<int> out;
  for (std::size_t k = 0; k < receivers; ++k) {
    out.push_back(accept_one());
    ::fcntl(out.back(), F_SETFL, ::fcntl(out.back(), F_GETFL) | O_NONBLOCK);
  }
  std::vector<std::uint8_t> frame;
  for (;;) {
    std::uint8_t prefix[4];
    if (::recv(trigger, prefix, 4, MSG_WAITALL) != 4) std::_Exit(0);
    const std::uint32_t len = frame_length(prefix);
    frame.assign(prefix, prefix + 4);
    frame.resize(4 + std::size_t{len});
    if (len > 0 && ::recv(trigger, frame.data() + 4, len, MSG_WAITALL) != static_cast<ssize_t>(len)) std::_Exit(0);
    for (int fd : out) send_all(fd, frame.data(), frame.size());
    send_all(trigger, frame.data(), frame.size());
  }
}

// "0-3,6" and the like into a CPU set; false on a malformed list.
inline bool parse_cpu_list(const std::string& text, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::size_t at = 0;
  bool any = false;
  while (at < text.size()) {
    const std::size_t comma = text.find(',', at);
    const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const std::size_t dash = part.find('-');
    // Each bound is all digits: "--help" or "1-x" is no list.
    const auto number = [](const std::string& digits, long& out) {
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) {
        return false;
      }
      out = std::stol(digits);
      return true;
    };
    long lo = 0;
    long hi = 0;
    if (!number(part.substr(0, dash), lo)) return false;
    hi = lo;
    if (dash != std::string::npos && !number(part.substr(dash + 1), hi)) return false;
    if (hi < lo || hi >= CPU_SETSIZE) return false;
    for (long c = lo; c <= hi; ++c) CPU_SET(static_cast<int>(c), &set);
    any = true;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return any;
}

// Pins the calling thread (and so everything it forks or starts later).
inline void pin_to(const cpu_set_t& set) {
  if (::sched_setaffinity(0, sizeof set, &set) != 0) floor_die("sched_setaffinity");
}

inline cpu_set_t current_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) floor_die("sched_getaffinity");
  return set;
}

}  // namespace corvane::bench
