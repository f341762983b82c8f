// The TCP listener helper: turns listen text ("host:port") into a bound,
// listening, non-blocking, close-on-exec socket that the caller then hands to
// its asynchronous runtime, plus the socket-address text the system prints
// ("1.2.3.4:5", "[::1]:5").
//
// Contract: every function here is synchronous, keeps no state and may be
// called from any thread. bind_tcp_listener may block the calling thread in
// the system resolver when the host is a name; call it before entering a
// runtime's worker threads, or accept that stall.
//
// Errors are std::error_code values, shown with net::io_error_text:
//   - the resolver's failures: resolver_category() (net/io_error.h), whose
//     message is the resolver's own text (gai_strerror); EAI_SYSTEM comes
//     back as the errno it carried, in std::system_category();
//   - text that is not "host:port": EndpointErrc (net/io_error.h);
//   - the operating system's failures (socket, setsockopt, bind, listen,
//     fcntl, getsockname): std::system_category();
//   - no address at all: IoErrc::address_not_available (net/io_error.h),
//     "the listener address resolved to no socket addresses".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "proto/result.h"

namespace corvane::net {

// The backlog passed to listen(2): the largest positive 32-bit value, so the
// system's own cap (somaxconn) is what applies.
inline constexpr int kListenBacklog = 2147483647;

// A socket address in the form the system calls take.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// Resolves "host:port" (parse_endpoint's rules): a bracketed IPv6 literal
// ("[::1]:80", with an optional "%scope"), or any other host (an IPv4
// literal gives exactly that address; a name goes to the system resolver and
// gives its addresses in the resolver's order). Port 0 asks for an
// ephemeral one.
Result<std::vector<SocketAddress>, std::error_code> resolve_listen_address(std::string_view address);

// Tries each address in order: socket (SOCK_CLOEXEC, TCP), SO_REUSEADDR,
// bind, listen(kListenBacklog), O_NONBLOCK. Returns the first socket for
// which every step succeeded (owned by the caller). A socket whose step failed
// is closed before the next address is tried; when all fail, the error of the
// last one tried is returned; with no address at all,
// IoErrc::address_not_available.
Result<int, std::error_code> bind_first_listener(std::span<const SocketAddress> addresses);

// resolve_listen_address, then bind_first_listener.
Result<int, std::error_code> bind_tcp_listener(std::string_view address);

// "1.2.3.4:5" for IPv4; "[v6]:5" for IPv6 in its canonical text (lower-case
// hex, the longest run of two or more zero groups shortened to "::",
// "::ffff:1.2.3.4" for IPv4-mapped addresses), with "%scope" inside the
// brackets when the scope id is not zero. Other families give
// "<address family N>".
std::string format_socket_address(const sockaddr* address);

// The local address of socket `fd` (getsockname), formatted as above.
Result<std::string, std::error_code> local_address_text(int fd);

// The open-file limit (RLIMIT_NOFILE) before and after
// raise_open_file_limit, and its hard limit.
struct OpenFileLimit {
  std::uint64_t before = 0;
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises this process's soft open-file limit to its hard limit: a server
// holds one descriptor per connection (and an RPC server one per reply
// lease besides), and the usual soft limit of 1024 is below what its own
// budgets admit. Returns what it found and left; all zero when the limit
// cannot be read. Any thread; idempotent.
OpenFileLimit raise_open_file_limit();

}  // namespace corvane::net
