#include "net/watched_socket.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::net {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::optional<WatchedSocket> WatchedSocket::adopt(const asio::any_io_executor& ex, int fd, std::error_code& error) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) {
    error = last_error();
    return std::nullopt;
  }
  // Registered disarmed: a one-shot registration with no interest reports
  // only a hang-up or an error, once, and arm() forgets that if nobody was
  // waiting.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) != 0) {
    error = last_error();
    ::close(set);
    return std::nullopt;
  }
  asio::posix::stream_descriptor watched(ex);
  watched.assign(set, error);
  if (error) {
    ::close(set);
    return std::nullopt;
  }
  return WatchedSocket(std::move(watched), fd);
}

void WatchedSocket::harvest() {
  epoll_event delivered;  // the set holds one socket: one event at most
  (void)::epoll_wait(set_.native_handle(), &delivered, 1, 0);
}

std::error_code WatchedSocket::arm() {
  // A reset reported while nobody waited may still sit in the set, whose
  // edge the reactor has already taken; whether re-arming an item already
  // collected-to-be raises a new edge is the kernel's business, so start
  // from an empty set, where it certainly does.
  harvest();
  epoll_event ev{};
  ev.events = EPOLLONESHOT | (readers_ > 0 ? EPOLLIN | EPOLLRDHUP : 0u) | (writers_ > 0 ? EPOLLOUT : 0u) |
              (hangups_ > 0 ? EPOLLRDHUP : 0u);
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_MOD, fd_, &ev) != 0) return last_error();
  return {};
}

bool WatchedSocket::hung_up() const {
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

asio::awaitable<std::error_code> WatchedSocket::wait(Want want) {
  for (;;) {
    std::error_code ec = co_await wait_once(want);
    // Any event ends every wait, so a hang-up wait that ended beside a
    // write wait (room in the send buffer) looks before it reports.
    if (ec || want != Want::hangup || fd_ < 0 || hung_up()) co_return ec;
  }
}

asio::awaitable<std::error_code> WatchedSocket::wait_once(Want want) {
  if (fd_ < 0) co_return std::make_error_code(std::errc::bad_file_descriptor);
  // Counted by hand, not by a guard: a frame destroyed unresumed (its loop
  // torn down) must not touch a socket that may be gone by then.
  int& waiting = want == Want::read ? readers_ : want == Want::write ? writers_ : hangups_;
  ++waiting;
  if (std::error_code armed = arm()) {
    --waiting;
    co_return armed;
  }
  // The set's descriptor turns readable when the socket's armed event
  // fires; the wait is queued before this loop next polls, so that edge is
  // never missed.
  auto [ec] = co_await set_.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::experimental::as_tuple(asio::use_awaitable));
  --waiting;
  if (fd_ < 0) co_return ec;  // closed while waiting
  if (readers_ + writers_ + hangups_ > 0) {
    // Another task still waits (a reader beside a writer): collecting or
    // disarming now could take the event its own wait was armed for, so
    // arm again for what it wants; a socket still ready fires at once.
    (void)arm();
    co_return ec;
  }
  if (ec) {
    // Cancelled: the interest may still be armed; nobody wants it now.
    epoll_event none{};
    none.events = EPOLLONESHOT;
    ::epoll_ctl(set_.native_handle(), EPOLL_CTL_MOD, fd_, &none);
  }
  // A one-shot registration is disarmed when its event is collected, not
  // when it fires: until then every segment that arrives (read by another
  // thread, say) would wake the loop again.
  harvest();
  co_return ec;
}

void WatchedSocket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void WatchedSocket::cancel_waits() {
  std::error_code ignored;  // closed already: no wait is left to end
  set_.cancel(ignored);
}

void WatchedSocket::close() {
  const int fd = release();
  if (fd >= 0) ::close(fd);
}

int WatchedSocket::release() {
  if (fd_ < 0) return -1;
  std::error_code ignored;
  set_.close(ignored);
  return std::exchange(fd_, -1);
}

}  // namespace corvane::net
