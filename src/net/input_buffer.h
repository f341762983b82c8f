// The input buffer of one framed connection: the bytes read ahead of the
// frame being taken (an RPC server's requests, an RPC client's replies), so
// that one receive brings a small frame's prefix and body, or several
// frames, rather than one system call for the prefix and one for the body.
//
// Threads: whoever reads the connection, one at a time (the server's loop;
// on a client, the holder of its read role), so it takes no lock.
//
// The buffered bytes are [begin, end) of a fixed array. Taking or
// consuming all of them rewinds both ends to the start; a receive moves
// what is left to the start first (compaction), so the space after it is
// always the rest of the array. Bytes handed out by consume() stay where
// they lie until the next receive.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

namespace corvane::net {

// Receives into [buf, buf+len) without blocking: bytes (>0), end of
// stream (0), would block (-1), or an error (-2, in `ec`).
ssize_t receive_some(int fd, std::uint8_t* buf, std::size_t len, std::error_code& ec);

class InputBuffer {
 public:
  // At most this many bytes are read ahead per connection, however large a
  // frame the peer declares, so reading ahead never grows memory. A small
  // request arrives with its prefix in one read.
  static constexpr std::size_t kBytes = 4096;

  InputBuffer() : bytes_(new std::uint8_t[kBytes]) {}
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  std::size_t buffered() const { return end_ - begin_; }
  // The first buffered byte (valid until the next receive or take).
  const std::uint8_t* front() const { return bytes_.get() + begin_; }
  // Moves up to `n` buffered bytes to `out`; returns how many.
  std::size_t take(std::uint8_t* out, std::size_t n);
  // Drops the first `n` buffered bytes (REQUIRES: n <= buffered()) and
  // returns where they lie: valid until the next receive into the buffer.
  const std::uint8_t* consume(std::size_t n);
  // True when the buffer starts with a whole frame (prefix and body).
  bool whole_frame_buffered() const;

  // Reads from `fd` into the buffer without blocking: bytes (>0), end of
  // stream (0), would block (-1), or an error (-2, in `ec`). A read that
  // leaves free space (free_bytes() > 0 after it) took less than there was
  // room for, so it emptied the socket's queue at that moment: a reader
  // whose readiness wait looks at the socket's level when it begins may
  // wait at once instead of asking again only to hear that it would block.
  // REQUIRES: buffered() < kBytes (a full buffer would read as the end of
  // the stream); a reader reads only while no whole frame is buffered.
  ssize_t receive_more(int fd, std::error_code& ec);

  // For an asynchronous receive: compacts, then names the free space
  // after the buffered bytes (empty when the buffer is full); commit(n)
  // adds the `n` bytes received there.
  std::uint8_t* free_space() {
    compact();
    return bytes_.get() + end_;
  }
  std::size_t free_bytes() const { return kBytes - end_; }
  void commit(std::size_t n) { end_ += n; }

 private:
  void compact();

  std::unique_ptr<std::uint8_t[]> bytes_;  // kBytes
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace corvane::net
