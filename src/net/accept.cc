/*
 * Accepts TCP connections through accept4 with SOCK_CLOEXEC. accept_now makes one non-blocking
 * attempt, skipping interrupted, aborted and protocol-failed connections. accept_cloexec tries
 * accept_now first and awaits listener readiness through Asio only when nothing is pending, then
 * wraps the descriptor in a socket on the target executor.
 */
#include "net/accept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::net {

namespace {

using asio::ip::tcp;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// Returns an empty step (fd -1, no error) for EAGAIN or EWOULDBLOCK, and any other errno as the
// step's error.
AcceptStep accept_now(int listener_fd, int extra_flags) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd =
        ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | extra_flags);
    if (fd >= 0) return AcceptStep{fd, peer.ss_family, {}};
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return AcceptStep{};
    return AcceptStep{-1, 0, std::error_code(e, std::system_category())};
  }
}

bool accept_exhausted(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

asio::awaitable<std::tuple<std::error_code, tcp::socket>> accept_cloexec(tcp::acceptor& listener,
                                                                         asio::any_io_executor target) {
  std::error_code ec;
  // accept4 must return EAGAIN rather than block the executor's thread when nothing is pending.
  if (!listener.native_non_blocking()) listener.native_non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, tcp::socket(target)};
  for (;;) {
    const AcceptStep step = accept_now(listener.native_handle());
    if (step.fd >= 0) {
      // The protocol follows the peer's address family so the socket object matches the accepted
      // descriptor.
      const tcp protocol = step.family == AF_INET6 ? tcp::v6() : tcp::v4();
      tcp::socket socket(target);
      socket.assign(protocol, step.fd, ec);
      if (ec) {
        (void)::close(step.fd);
        co_return std::tuple{ec, tcp::socket(target)};
      }
      co_return std::tuple{std::error_code{}, std::move(socket)};
    }
    if (step.error) co_return std::tuple{step.error, tcp::socket(target)};
    // Waits until the listener is readable, then loops to try again; a cancelled wait returns its
    // error, such as operation_aborted.
    auto readable = listener.async_wait(tcp::acceptor::wait_read, kAsTuple);
    auto [wait_ec] = co_await std::move(readable);
    if (wait_ec) co_return std::tuple{wait_ec, tcp::socket(target)};
  }
}

}  // namespace corvane::net
