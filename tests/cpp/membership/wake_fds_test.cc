// The wake descriptors on their own: writes that never block whatever the
// descriptor's mode, and a drop after which no ring writes to the dropped
// number, though rings hold no lock across their writes.
#include "membership/wake_fds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::membership {
namespace {

// What `fd` holds right now, read without blocking.
std::string drain(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

// Fills a blocking descriptor through a second, non-blocking open file
// description, so the registered one never leaves blocking mode.
std::size_t fill_from_elsewhere(const std::string& fifo) {
  const int other = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (other < 0) return 0;
  std::size_t total = 0;
  const std::string chunk(4096, 'x');
  for (;;) {
    ssize_t n = ::write(other, chunk.data(), chunk.size());
    if (n <= 0) n = ::write(other, chunk.data(), 1);  // top up a partly filled page
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(other);
  return total;
}

// A named pipe in blocking mode whose reader has stopped reading: the kind of
// descriptor whose write would wait for ever.
TEST(WakeDescriptors, AFullBlockingFifoNeitherBlocksTheRingNorLosesTheNextByte) {
  char dir_template[] = "/tmp/corvane-wake-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string fifo = std::string(dir_template) + "/bell";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // blocking mode
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::fcntl(writer, F_GETFL) & O_NONBLOCK, 0);
  const std::size_t filled = fill_from_elsewhere(fifo);
  ASSERT_GT(filled, 0u);

  WakeDescriptors fds;
  fds.add(writer);
  fds.ring();  // a blocking write here would hang the test
  fds.ring();
  EXPECT_EQ(drain(reader).size(), filled);
  EXPECT_EQ(::fcntl(writer, F_GETFL) & O_NONBLOCK, 0);  // the owner's mode is untouched

  fds.ring();
  EXPECT_EQ(drain(reader), "\x01");
  fds.drop(writer);
  ::close(writer);
  ::close(reader);
  ::unlink(fifo.c_str());
  ::rmdir(dir_template);
}

// A pipe whose reader is gone, in blocking mode: skipped, no SIGPIPE.
TEST(WakeDescriptors, ABlockingPipeWithoutReaderIsSkipped) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  write_wake_byte(p[1]);  // would end the process with SIGPIPE
  write_wake_byte(-1);
  ::close(p[1]);
}

// Rings run on another thread all along. After drop() returns the owner
// closes the pipe and a new pipe takes the same numbers: a ring that copied
// the list before the drop must have finished by then, or its byte would
// land in the new pipe. Eight blocking pipes ahead of the dropped one make
// each ring spend a while before it reaches it.
TEST(WakeDescriptors, NoRingWritesToADescriptorOnceItsDropReturned) {
  WakeDescriptors fds;
  int ahead[8][2];
  for (auto& p : ahead) {
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    fds.add(p[1]);
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> rings{0};
  std::thread ringer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      fds.ring();
      rings.fetch_add(1, std::memory_order_release);
    }
  });
  int stray = 0;
  for (int round = 0; round < 300; ++round) {
    int old_pipe[2];
    ASSERT_EQ(::pipe2(old_pipe, O_CLOEXEC), 0);
    fds.add(old_pipe[1]);
    // Until a ring that started after the add has finished: the one now
    // in progress has the old pipe in its copy.
    const std::uint64_t seen = rings.load(std::memory_order_acquire);
    while (rings.load(std::memory_order_acquire) < seen + 2) std::this_thread::yield();
    fds.drop(old_pipe[1]);
    ::close(old_pipe[1]);
    ::close(old_pipe[0]);
    int new_pipe[2];
    ASSERT_EQ(::pipe2(new_pipe, O_CLOEXEC), 0);
    // Whatever ring was in progress at the drop has finished by the next
    // count: wait for it, then look.
    const std::uint64_t after = rings.load(std::memory_order_acquire);
    while (rings.load(std::memory_order_acquire) < after + 1) std::this_thread::yield();
    if (!drain(new_pipe[0]).empty()) ++stray;
    ::close(new_pipe[1]);
    ::close(new_pipe[0]);
    for (auto& p : ahead) (void)drain(p[0]);
  }
  stop = true;
  ringer.join();
  for (auto& p : ahead) {
    ::close(p[0]);
    ::close(p[1]);
  }
  EXPECT_EQ(stray, 0);
}

}  // namespace
}  // namespace corvane::membership
