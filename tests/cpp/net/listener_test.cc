/*
 * Checks how listening TCP sockets are made from "host:port" text: bind_tcp_listener turns text
 * into one listening socket, bind_first_listener tries a list of resolved addresses in order, and
 * resolve_listen_address yields that list. A success gives a listening, non-blocking,
 * close-on-exec descriptor; a failure gives the error of the last address tried, or a parse or
 * resolver error. local_address_text and format_socket_address render addresses back to text in
 * the form the parser reads. Fd closes descriptors at scope end, port_of reads the bound port and
 * ipv4 builds one IPv4 SocketAddress.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/endpoint.h"
#include "net/io_error.h"

namespace corvane::net {
namespace {

// Closes the descriptor it holds.
class Fd {
 public:
  // The default of -1 means no descriptor, and the destructor closes only numbers that are not
  // negative.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that two Fd objects can never close the same number.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Binding to port 0 lets the kernel choose, so tests read the chosen port back here; any family
// other than AF_INET is read as IPv6.
int port_of(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len), 0);
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

// Binds a throwaway IPv6 socket to ::1; if creating or binding it fails, the IPv6 test is skipped
// rather than failed.
bool ipv6_loopback_available() {
  Fd fd(::socket(AF_INET6, SOCK_STREAM, 0));
  if (fd.get() < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The port goes into network byte order, and the EXPECT flags a malformed literal in the test
// itself rather than in the code under test.
SocketAddress ipv4(const char* host, int port) {
  SocketAddress out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::inet_pton(AF_INET, host, &a.sin_addr), 1);
  std::memcpy(&out.storage, &a, sizeof a);
  out.length = sizeof a;
  return out;
}

TEST(Listener, LoopbackPortZeroGivesAListeningNonBlockingCloexecSocket) {
  // Port 0 gets a free port from the kernel, so runs never collide on a fixed number.
  auto bound = bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  Fd fd(*bound);
  EXPECT_NE(port_of(fd.get()), 0);
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
  // Non-blocking: accept with nobody connecting returns at once.
  EXPECT_EQ(::accept(fd.get(), nullptr, nullptr), -1);
  // Both codes are accepted because POSIX lets EAGAIN and EWOULDBLOCK be different values.
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  auto text = local_address_text(fd.get());
  ASSERT_TRUE(text.ok());
  // The local address comes back in the same "host:port" text form the listener accepts.
  EXPECT_EQ(*text, "127.0.0.1:" + std::to_string(port_of(fd.get())));

  // It listens: a client connects and the connection can be accepted.
  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  SocketAddress target = ipv4("127.0.0.1", port_of(fd.get()));
  // connect succeeds with nobody calling accept, because the kernel completes the handshake into
  // the listen queue.
  ASSERT_EQ(::connect(client.get(), target.get(), target.length), 0) << std::strerror(errno);
}

TEST(Listener, Ipv6LoopbackLiteral) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  auto bound = bind_tcp_listener("[::1]:0");
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  Fd fd(*bound);
  auto text = local_address_text(fd.get());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[::1]:" + std::to_string(port_of(fd.get())));
}

TEST(Listener, SecondListenerOnAPortGetsTheOsAddressInUseError) {
  auto first = bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  Fd held(*first);
  const std::string address = "127.0.0.1:" + std::to_string(port_of(held.get()));
  auto second = bind_tcp_listener(address);
  ASSERT_FALSE(second.ok());
  // A bind failure comes back as the raw errno in the system category, and its text gets the "(os
  // error N)" suffix.
  EXPECT_EQ(second.error(), std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_EQ(io_error_text(second.error()), std::system_category().message(EADDRINUSE) + " (os error " +
                                               std::to_string(EADDRINUSE) + ")");
}

// The closing order leaves the listener's side of the connection in TIME_WAIT on the port, and the
// test passes only if a new listener can still bind that port.
TEST(Listener, PortInTimeWaitCanBeBoundAgain) {
  int port = 0;
  {
    auto bound = bind_tcp_listener("127.0.0.1:0");
    ASSERT_TRUE(bound.ok());
    Fd listener(*bound);
    port = port_of(listener.get());
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    SocketAddress target = ipv4("127.0.0.1", port);
    ASSERT_EQ(::connect(client.get(), target.get(), target.length), 0);
    int accepted = -1;
    // The listener is non-blocking, so accept is retried up to 1000 times with 1 ms pauses, about
    // a second in all.
    for (int tries = 0; accepted < 0 && tries < 1000; ++tries) {
      accepted = ::accept(listener.get(), nullptr, nullptr);
      if (accepted < 0) ::usleep(1000);
    }
    ASSERT_GE(accepted, 0);
    // The server side closes first, so its end of the connection lingers in
    // TIME_WAIT on `port`.
    ::close(accepted);
    // The client's read returns once the server's close arrives, so both closes take place in the
    // order set before the scope ends.
    char byte;
    (void)::read(client.get(), &byte, 1);
  }
  auto again = bind_tcp_listener("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(again.ok()) << again.error().message();
  Fd fd(*again);
  EXPECT_EQ(port_of(fd.get()), port);
}

TEST(Listener, FallsBackToTheNextAddressAndReportsOnlyTheLastFailure) {
  auto first = bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  Fd held(*first);
  const int busy = port_of(held.get());

  // The first address fails (in use); the second binds.
  std::vector<SocketAddress> two = {ipv4("127.0.0.1", busy), ipv4("127.0.0.1", 0)};
  // The first address fails with EADDRINUSE, so the second, with port 0, must be the one that
  // binds.
  auto bound = bind_first_listener(two);
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  Fd fd(*bound);
  EXPECT_NE(port_of(fd.get()), busy);

  // Every address fails: the last failure is reported. 192.0.2.1 is not an
  // address of this machine (EADDRNOTAVAIL), the busy port gives EADDRINUSE.
  const std::vector<SocketAddress> not_local_then_busy = {ipv4("192.0.2.1", 0), ipv4("127.0.0.1", busy)};
  const std::vector<SocketAddress> busy_then_not_local = {ipv4("127.0.0.1", busy), ipv4("192.0.2.1", 0)};
  // The same two failures in opposite order give different errors, which shows that only the last
  // attempt's error is kept.
  auto a = bind_first_listener(not_local_then_busy);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), std::error_code(EADDRINUSE, std::system_category()));
  auto b = bind_first_listener(busy_then_not_local);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), std::error_code(EADDRNOTAVAIL, std::system_category()));

  // Failed attempts leave no socket open: the next descriptor number is the
  // one that was free before.
  const int probe = ::open("/dev/null", O_RDONLY);
  ::close(probe);
  (void)bind_first_listener(busy_then_not_local);
  // POSIX gives the lowest free number, so a socket leaked by a failed attempt would make this
  // number differ from probe.
  const int after = ::open("/dev/null", O_RDONLY);
  ::close(after);
  EXPECT_EQ(after, probe);
}

TEST(Listener, NoAddressGivesAddressNotAvailable) {
  // An empty list gives the library's own address_not_available code, not an errno.
  auto none = bind_first_listener({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), make_error_code(IoErrc::address_not_available));
  EXPECT_EQ(io_error_text(none.error()), "the listener address resolved to no socket addresses");
}

// Texts that fail parsing give endpoint codes without reaching the resolver; a bracketed name and
// an unknown host pass parsing and fail in resolution.
TEST(Listener, MalformedTextAndUnknownHostsAreResolverErrors) {
  struct Case {
    const char* address;
    std::error_code expected;  // empty: any resolver-category error
  };
  const Case cases[] = {
      {"127.0.0.1", make_error_code(EndpointErrc::missing_port)},
      {"localhost", make_error_code(EndpointErrc::missing_port)},
      {"127.0.0.1:", make_error_code(EndpointErrc::invalid_port)},
      {"127.0.0.1:65536", make_error_code(EndpointErrc::invalid_port)},
      {"127.0.0.1:http", make_error_code(EndpointErrc::invalid_port)},
      {"127.0.0.1:-1", make_error_code(EndpointErrc::invalid_port)},
      {"[localhost]:80", {}},
      {"no-such-host.invalid:80", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = bind_tcp_listener(c.address);
    ASSERT_FALSE(r.ok());
    if (c.expected) {
      EXPECT_EQ(r.error(), c.expected);
    } else {
      // The resolver's own words, never the no-address text.
      const bool from_resolver =
          r.error().category() == resolver_category() || r.error().category() == std::system_category();
      EXPECT_TRUE(from_resolver) << r.error().category().name();
      EXPECT_FALSE(r.error().message().empty());
      EXPECT_NE(r.error(), make_error_code(IoErrc::address_not_available));
    }
  }
  EXPECT_EQ(make_error_code(EndpointErrc::missing_port).message(), "invalid socket address");
  EXPECT_EQ(make_error_code(EndpointErrc::invalid_port).message(), "invalid port value");
  // A resolver error reads as gai_strerror's text, with no "(os error N)" suffix added.
  EXPECT_EQ(resolver_error(EAI_NONAME, 0).message(), ::gai_strerror(EAI_NONAME));
  EXPECT_EQ(io_error_text(resolver_error(EAI_NONAME, 0)), ::gai_strerror(EAI_NONAME));
  EXPECT_EQ(resolver_error(EAI_SYSTEM, EMFILE), std::error_code(EMFILE, std::system_category()));
}

// A literal resolves to one address only, which formats back to the same text, scope id included.
TEST(Listener, ResolvesLiteralsToExactlyThatAddress) {
  auto v4 = resolve_listen_address("10.1.2.3:8080");
  ASSERT_TRUE(v4.ok());
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(format_socket_address((*v4)[0].get()), "10.1.2.3:8080");

  auto v6 = resolve_listen_address("[fe80::1%7]:9");
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ(format_socket_address((*v6)[0].get()), "[fe80::1%7]:9");
}

// Expected IPv6 text collapses the longest run of zero groups to "::", takes the first run when
// two are equally long, leaves a single zero group as 0, keeps a dotted tail on a mapped IPv4
// address and adds a nonzero scope after "%".
TEST(Listener, FormatsSocketAddresses) {
  struct Case {
    const char* v6;
    std::uint32_t scope;
    const char* text;
  };
  const Case cases[] = {
      {"::1", 0, "[::1]:5"},
      {"::", 0, "[::]:5"},
      {"2001:db8::ff00:42:8329", 0, "[2001:db8::ff00:42:8329]:5"},
      {"2001:db8:0:0:1:0:0:1", 0, "[2001:db8::1:0:0:1]:5"},   // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", 0, "[2001:db8:0:1:1:1:1:1]:5"},  // one zero group stays
      {"::ffff:192.0.2.1", 0, "[::ffff:192.0.2.1]:5"},
      {"fe80::abcd", 3, "[fe80::abcd%3]:5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v6);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5);
    a.sin6_scope_id = c.scope;
    ASSERT_EQ(::inet_pton(AF_INET6, c.v6, &a.sin6_addr), 1);
    // The IPv6 address goes in through a sockaddr pointer, so the formatter must rely on the
    // family field to tell IPv6 from IPv4.
    EXPECT_EQ(format_socket_address(reinterpret_cast<const sockaddr*>(&a)), c.text);
  }
  SocketAddress v4 = ipv4("1.2.3.4", 65535);
  EXPECT_EQ(format_socket_address(v4.get()), "1.2.3.4:65535");
}

}  // namespace
}  // namespace corvane::net
