/*
 * Turns listen text into a bound, listening, non-blocking socket and prints socket addresses.
 * resolve_listen_address parses the text with parse_endpoint, runs getaddrinfo on the calling
 * thread and keeps its IPv4 and IPv6 results in order; bind_first_listener hands each in turn to
 * bind_one and returns the first descriptor that got through every step. format_socket_address,
 * with format_ipv6 for the IPv6 text, builds what is printed for an address, and
 * raise_open_file_limit lifts the soft descriptor limit. Nothing is kept between calls.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "net/endpoint.h"
#include "net/io_error.h"
#include "proto/text.h"

namespace corvane::net {

namespace {

// Only meaningful right after the failing call, before anything else can change errno.
std::error_code last_os_error() { return {errno, std::system_category()}; }

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// One attempt on one address; the socket is closed on any failure.
Result<int, std::error_code> bind_one(const SocketAddress& address) {
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return err(last_os_error());
  // The error is read before close, which may itself set errno and would otherwise hide the step
  // that failed.
  auto fail = [fd]() {
    const std::error_code ec = last_os_error();
    (void)::close(fd);
    return ec;
  };
  const int one = 1;
  // SO_REUSEADDR lets a restarted server bind a port that still has connections in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return err(fail());
  if (::bind(fd, address.get(), address.length) != 0) return err(fail());
  if (::listen(fd, kListenBacklog) != 0) return err(fail());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return err(fail());
  // The flag is set only when missing, so an already non-blocking socket costs no second fcntl.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return err(fail());
  return fd;
}

std::string format_ipv6(const in6_addr& a) {
  const std::uint8_t* b = a.s6_addr;
  bool mapped = true;
  // An IPv4-mapped address is ten zero bytes, then two 0xff bytes, then the IPv4 address, which is
  // printed in dotted form.
  for (int k = 0; k < 10; ++k) mapped = mapped && b[k] == 0;
  mapped = mapped && b[10] == 0xff && b[11] == 0xff;
  if (mapped) {
    return "::ffff:" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) +
           "." + std::to_string(b[15]);
  }
  unsigned groups[8];
  // Each group is two bytes in network order, high byte first.
  for (int k = 0; k < 8; ++k) groups[k] = (unsigned{b[2 * k]} << 8) | b[2 * k + 1];
  // The longest run of zero groups (two or more; the first on a tie) is
  // written as "::".
  int best_start = -1;
  int best_len = 0;
  // For groups 1,0,0,2,0,0,0,3 the runs start at 1 (length 2) and 4 (length 3); the strict > keeps
  // the longer, so the text is "1:0:0:2::3".
  for (int k = 0; k < 8;) {
    if (groups[k] != 0) {
      ++k;
      continue;
    }
    int end = k;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - k > best_len) {
      best_start = k;
      best_len = end - k;
    }
    k = end;
  }
  // A lone zero group stays "0" rather than "::".
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best_start) {
      out += "::";
      // Together with the loop's own increment this moves k past the whole run; for all-zero
      // groups the text is just "::".
      k += best_len - 1;
      continue;
    }
    // No colon is added after "::", whose second colon already separates the next group.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    proto::append_hex(out, groups[k]);
  }
  return out;
}

}  // namespace

Result<std::vector<SocketAddress>, std::error_code> resolve_listen_address(std::string_view address) {
  auto endpoint = parse_endpoint(address);
  if (!endpoint) return err(endpoint.error());
  const std::string port = std::to_string(endpoint->port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  if (endpoint->bracketed) {
    // A bracketed host is an IPv6 literal, never a name.
    hints.ai_family = AF_INET6;
    hints.ai_flags |= AI_NUMERICHOST;
  }
  addrinfo* raw = nullptr;
  // errno is cleared so that saved_errno describes this call alone; resolver_error looks at it
  // only for EAI_SYSTEM and ignores 0.
  errno = 0;
  const int rc = ::getaddrinfo(endpoint->host.c_str(), port.c_str(), &hints, &raw);
  const int saved_errno = errno;
  if (rc != 0) return err(resolver_error(rc, saved_errno));
  // Frees the list on every return below.
  const std::unique_ptr<addrinfo, AddrinfoFree> list(raw);

  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Only the IPv4 and IPv6 entries are kept, as bind_one opens TCP sockets of the entry's
    // family.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // Keeps the memcpy below within the storage.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress entry;
    std::memcpy(&entry.storage, ai->ai_addr, ai->ai_addrlen);
    entry.length = ai->ai_addrlen;
    out.push_back(entry);
  }
  return out;
}

Result<int, std::error_code> bind_first_listener(std::span<const SocketAddress> addresses) {
  std::error_code last;
  for (const SocketAddress& address : addresses) {
    auto fd = bind_one(address);
    if (fd) return *fd;
    last = fd.error();
  }
  // Checked after the loop: with no address the loop never ran and `last` holds no error.
  if (addresses.empty()) return err(make_error_code(IoErrc::address_not_available));
  return err(last);
}

Result<int, std::error_code> bind_tcp_listener(std::string_view address) {
  auto resolved = resolve_listen_address(address);
  if (!resolved) return err(resolved.error());
  return bind_first_listener(*resolved);
}

std::string format_socket_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    // Zero-filled, so the text is empty rather than garbage if inet_ntop fails.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    // Appended piece by piece: g++ 12 at -O3 misreads `out + "]:" + ...`
    // here as an overlapping copy (a false -Wrestrict).
    std::string out = "[";
    out += format_ipv6(v6.sin6_addr);
    // A zero scope id is left out, so only scoped addresses such as link-local ones show "%N".
    if (v6.sin6_scope_id != 0) {
      out += '%';
      out += std::to_string(v6.sin6_scope_id);
    }
    out += "]:";
    out += std::to_string(ntohs(v6.sin6_port));
    return out;
  }
  // Any other family is named by its number only.
  return "<address family " + std::to_string(address->sa_family) + ">";
}

Result<std::string, std::error_code> local_address_text(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return err(last_os_error());
  return format_socket_address(reinterpret_cast<const sockaddr*>(&storage));
}

OpenFileLimit raise_open_file_limit() {
  rlimit limit{};
  // Unreadable limits give all zeros, as the header promises.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  OpenFileLimit out{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // On a refused setrlimit, soft keeps the value found; a second call finds the soft limit equal
    // to the hard one and changes nothing.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) out.soft = limit.rlim_max;
  }
  return out;
}

}  // namespace corvane::net
