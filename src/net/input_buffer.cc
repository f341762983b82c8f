/*
 * Implements the read-ahead buffer: receives land after the buffered bytes, take and consume
 * advance begin_, and draining both ends back to zero lets the next receive use the whole array
 * without a move.
 */
#include "net/input_buffer.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "proto/wire.h"

namespace corvane::net {

std::size_t InputBuffer::take(std::uint8_t* out, std::size_t n) {
  const std::size_t k = std::min(n, buffered());
  // With n larger than buffered(), k is what is buffered, so nothing past end_ is copied.
  std::memcpy(out, bytes_.get() + begin_, k);
  begin_ += k;
  if (begin_ == end_) begin_ = end_ = 0;
  return k;
}

const std::uint8_t* InputBuffer::consume(std::size_t n) {
  const std::uint8_t* p = bytes_.get() + begin_;
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;  // the bytes stay until the next receive
  return p;
}

bool InputBuffer::whole_frame_buffered() const {
  if (buffered() < proto::wire::kPrefixBytes) return false;
  const std::uint64_t length = proto::wire::prefix_length(bytes_.get() + begin_);
  // Subtracting the prefix from buffered() instead of adding it to the declared length keeps a
  // huge length from wrapping: a prefix declaring close to 2^64 bytes simply never reads as whole.
  return buffered() - proto::wire::kPrefixBytes >= length;
}

void InputBuffer::compact() {
  if (begin_ == 0) return;
  // memmove, as the bytes left and their new place may overlap.
  std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

ssize_t receive_some(int fd, std::uint8_t* buf, std::size_t len, std::error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Would-block (-1) is kept apart from an error (-2) so the caller waits rather than fails.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    ec = {errno, std::system_category()};
    return -2;
  }
}

ssize_t InputBuffer::receive_more(int fd, std::error_code& ec) {
  compact();
  const ssize_t n = receive_some(fd, bytes_.get() + end_, kBytes - end_, ec);
  if (n > 0) end_ += static_cast<std::size_t>(n);
  return n;
}

}  // namespace corvane::net
