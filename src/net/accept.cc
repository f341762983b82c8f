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

asio::awaitable<std::tuple<std::error_code, tcp::socket>> accept_cloexec(tcp::acceptor& listener,
                                                                         asio::any_io_executor target) {
  std::error_code ec;
  if (!listener.native_non_blocking()) listener.native_non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, tcp::socket(target)};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      const tcp protocol = peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
      tcp::socket socket(target);
      socket.assign(protocol, fd, ec);
      if (ec) {
        (void)::close(fd);
        co_return std::tuple{ec, tcp::socket(target)};
      }
      co_return std::tuple{std::error_code{}, std::move(socket)};
    }
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      co_return std::tuple{std::error_code(e, std::system_category()), tcp::socket(target)};
    }
    auto readable = listener.async_wait(tcp::acceptor::wait_read, kAsTuple);
    auto [wait_ec] = co_await std::move(readable);
    if (wait_ec) co_return std::tuple{wait_ec, tcp::socket(target)};
  }
}

}  // namespace corvane::net
