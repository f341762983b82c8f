/*
 * Sends a caller-owned iovec list on a non-blocking socket with sendmsg, looping until the list is
 * empty, the socket would block or a send fails, and rewrites `first` and the partly sent entry in
 * place so the caller resumes with the same list.
 */
#include "net/gather_send.h"

#include <errno.h>
#include <limits.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

#include "net/io_error.h"

namespace corvane::net {

GatherSent send_gathered(int fd, std::span<iovec> iov, std::size_t& first, std::size_t& sent,
                         std::error_code& error) {
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // sendmsg refuses more than IOV_MAX entries, so a longer list goes out over several calls.
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      auto left = static_cast<std::size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return GatherSent::would_block;
    error = n < 0 ? std::error_code(errno, std::system_category()) : make_error_code(IoErrc::write_zero);
    return GatherSent::failed;
  }
  return GatherSent::done;
}

}  // namespace corvane::net
