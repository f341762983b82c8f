#include "net/input_buffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "proto/wire.h"

namespace corvane::net {
namespace {

// A connected pair of non-blocking stream sockets, closed at the end.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void send(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::send(fd[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
};

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Reads ahead never beyond the array; what was taken frees room that the
// next receive fills after the bytes left (which move to the start), so the
// stream comes out whole and in order across the compaction.
TEST(InputBuffer, ReadsAtMostItsSizeAndKeepsTheStreamInOrderAcrossCompaction) {
  Pair p;
  const auto stream = counting(InputBuffer::kBytes + 100, 3);
  p.send(stream);
  InputBuffer in;
  std::error_code ec;
  ASSERT_EQ(in.receive_more(p.fd[0], ec), static_cast<ssize_t>(InputBuffer::kBytes));
  EXPECT_EQ(in.buffered(), InputBuffer::kBytes);
  EXPECT_EQ(in.free_bytes(), 0u);

  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(150);
  ASSERT_EQ(in.take(chunk.data(), chunk.size()), 150u);
  out.insert(out.end(), chunk.begin(), chunk.end());
  // consume() hands out the bytes where they lie.
  const std::uint8_t* at = in.consume(10);
  EXPECT_EQ(std::vector<std::uint8_t>(at, at + 10), std::vector<std::uint8_t>(stream.begin() + 150, stream.begin() + 160));
  out.insert(out.end(), at, at + 10);

  ASSERT_EQ(in.receive_more(p.fd[0], ec), 100);  // the rest, into the room freed at the front
  EXPECT_EQ(in.buffered(), InputBuffer::kBytes - 160 + 100);
  std::vector<std::uint8_t> rest(InputBuffer::kBytes);
  const std::size_t k = in.take(rest.data(), rest.size());  // asks for more than there is
  EXPECT_EQ(k, InputBuffer::kBytes - 60);
  out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(k));
  EXPECT_EQ(out, stream);
  EXPECT_EQ(in.buffered(), 0u);
  EXPECT_EQ(in.free_bytes(), InputBuffer::kBytes);  // emptied: rewound to the start

  EXPECT_EQ(in.receive_more(p.fd[0], ec), -1);  // nothing more yet
  ::close(std::exchange(p.fd[1], -1));
  EXPECT_EQ(in.receive_more(p.fd[0], ec), 0);  // end of stream
  EXPECT_FALSE(ec);
}

// The asynchronous receive's side: free_space() compacts first, so what
// commit() adds follows the bytes left, even after a partial consume.
TEST(InputBuffer, FreeSpaceFollowsTheBytesLeft) {
  InputBuffer in;
  Pair p;
  p.send(counting(8));
  std::error_code ec;
  ASSERT_EQ(in.receive_more(p.fd[0], ec), 8);
  (void)in.consume(5);
  std::uint8_t* space = in.free_space();
  EXPECT_EQ(in.free_bytes(), InputBuffer::kBytes - 3);
  space[0] = 8;
  space[1] = 9;
  in.commit(2);
  std::vector<std::uint8_t> out(5);
  ASSERT_EQ(in.take(out.data(), out.size()), 5u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{5, 6, 7, 8, 9}));
}

TEST(InputBuffer, WholeFrameBufferedAtItsBounds) {
  struct Case {
    const char* name;
    std::uint32_t length;  // declared body length
    std::size_t body;      // body bytes buffered after the prefix
    std::size_t skip;      // bytes consumed before the prefix
    bool whole;
  };
  const Case cases[] = {
      {"empty body", 0, 0, 0, true},
      {"one byte short", 10, 9, 0, false},
      {"exact", 10, 10, 0, true},
      {"the next frame begun behind it", 10, 13, 0, true},
      {"after consumed bytes, short", 10, 9, 7, false},
      {"after consumed bytes, exact", 10, 10, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<std::uint8_t> bytes(c.skip, 0xee);
    const auto prefix = proto::wire::length_prefix(c.length);
    bytes.insert(bytes.end(), prefix.begin(), prefix.end());
    const auto body = counting(c.body);
    bytes.insert(bytes.end(), body.begin(), body.end());
    p.send(bytes);
    InputBuffer in;
    std::error_code ec;
    ASSERT_EQ(in.receive_more(p.fd[0], ec), static_cast<ssize_t>(bytes.size()));
    (void)in.consume(c.skip);
    EXPECT_EQ(in.whole_frame_buffered(), c.whole);
  }
  // Fewer bytes than a prefix: never whole, whatever they would say.
  InputBuffer in;
  Pair p;
  p.send({0, 0, 0});
  std::error_code ec;
  ASSERT_EQ(in.receive_more(p.fd[0], ec), 3);
  EXPECT_FALSE(in.whole_frame_buffered());
}

}  // namespace
}  // namespace corvane::net
