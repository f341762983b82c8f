/*
 * Checks send_gathered, which writes an iovec list to a non-blocking socket and keeps its progress
 * in two caller-owned counters: first, the index of the next entry to send, and sent, the bytes
 * written so far. The caller passes the same counters back on each call, so a send stopped by a
 * full socket resumes at the exact byte where it stopped. The call returns done once every entry
 * is out, failed with the error filled in, or another result when the socket fills. Pair supplies
 * a Unix stream socket pair, writing on end 0 and reading on end 1.
 */
#include "net/gather_send.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace corvane::net {
namespace {

// A connected pair of stream sockets; the sending end is non-blocking.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    // Only the sending end is non-blocking, so send_gathered returns when the socket buffer fills
    // instead of waiting; the receiving end stays blocking, which is why drain polls before each
    // recv.
    EXPECT_EQ(::fcntl(fd[0], F_SETFL, O_NONBLOCK), 0);
  }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Everything the receiving end holds now.
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd[1], POLLIN, 0};
      // A zero timeout only asks whether data is waiting, so drain stops once the socket is empty
      // and never blocks on the blocking end.
      if (::poll(&p, 1, 0) <= 0) return out;
      const ssize_t n = ::recv(fd[1], buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// The iovec points into the string's own storage, so the string must outlive the vector and must
// not be resized while it is in use.
iovec entry(std::string& s) { return iovec{s.data(), s.size()}; }

TEST(GatherSend, SendsEveryEntryInOrderSkippingEmptyOnes) {
  Pair pair;
  std::string a = "head", empty, b = "middle", c = "tail";
  std::vector<iovec> iov{entry(a), entry(empty), entry(b), entry(c)};
  // Both counters start at zero for a fresh send; after done, first equals iov.size().
  std::size_t first = 0, sent = 0;
  std::error_code error;
  EXPECT_EQ(send_gathered(pair.fd[0], iov, first, sent, error), GatherSent::done);
  EXPECT_EQ(first, iov.size());
  EXPECT_EQ(sent, a.size() + b.size() + c.size());
  EXPECT_EQ(pair.drain(), a + b + c);
}

// A socket that fills stops the send; calls after the peer read resume
// exactly where it stopped, so the stream holds every byte once, in order.
TEST(GatherSend, ResumesAfterAFullSocketWithoutLosingOrRepeatingBytes) {
  Pair pair;
  std::vector<std::string> parts;
  // 64 parts of 40000 to 40063 bytes, 2,562,016 bytes in all, far more than a socket pair buffers,
  // so sending must block several times; the changing letters and lengths make a lost or repeated
  // byte show up in the comparison.
  for (int i = 0; i < 64; ++i) parts.push_back(std::string(40000 + i, static_cast<char>('a' + i % 26)));
  std::vector<iovec> iov;
  std::string expected;
  for (auto& p : parts) {
    iov.push_back(entry(p));
    expected += p;
  }
  std::size_t first = 0, sent = 0;
  std::error_code error;
  std::string got;
  int blocked = 0;
  for (;;) {
    const GatherSent r = send_gathered(pair.fd[0], iov, first, sent, error);
    ASSERT_NE(r, GatherSent::failed) << error.message();
    got += pair.drain();
    if (r == GatherSent::done) break;
    ++blocked;
    // Each drain empties the socket, so after a blocked call the bytes received so far must equal
    // sent exactly; a count that ran ahead of or behind the stream would fail here.
    ASSERT_EQ(sent, got.size()) << "the count is what went out";
  }
  got += pair.drain();
  EXPECT_GT(blocked, 0) << "the socket never filled: the test shows nothing";
  EXPECT_EQ(sent, expected.size());
  EXPECT_EQ(got, expected);
}

TEST(GatherSend, AFailedSendSaysWhy) {
  Pair pair;
  ::close(pair.fd[1]);
  pair.fd[1] = -1;
  std::string a = "lost";
  std::vector<iovec> iov{entry(a)};
  std::size_t first = 0, sent = 0;
  std::error_code error;
  EXPECT_EQ(send_gathered(pair.fd[0], iov, first, sent, error), GatherSent::failed);
  EXPECT_EQ(error, std::error_code(EPIPE, std::system_category()));
  // On failure neither counter moves, so they still show where the stream stopped.
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(sent, 0u);
}

}  // namespace
}  // namespace corvane::net
