#include "membership/wake_fds.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <shared_mutex>
#include <string>
#include <time.h>

namespace corvane::membership {

namespace {

constexpr unsigned char kWakeByte = 0x01;

// Keeps a write from raising SIGPIPE in this process: while it lives,
// SIGPIPE is blocked on the calling thread; consume() takes back a SIGPIPE
// that the write raised (one that was already pending before is left for
// its owner). A broken pipe must not end the process that rings the bell.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~SigpipeBlock() {
    if (blocked_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void consume() {
    if (!blocked_ || was_pending_) return;
    const timespec zero{};
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

// One write of the byte; a broken pipe's signal is taken back.
void write_byte(int fd) {
  SigpipeBlock guard;
  if (::write(fd, &kWakeByte, 1) < 0 && errno == EPIPE) guard.consume();
}

// A blocking pipe: a new open file description of the same pipe, opened
// non-blocking, takes the byte; the owner's description is left as it is.
// Returns false when no such description could be opened for another
// reason than a missing reader (no /proc, say).
bool write_through_own_description(int fd, const struct stat& pipe) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own < 0) return errno == ENXIO;  // no reader: nobody to wake
  struct stat opened {};
  // The number may have been closed and reused between the two looks: write
  // only to the pipe that was registered.
  if (::fstat(own, &opened) == 0 && opened.st_dev == pipe.st_dev && opened.st_ino == pipe.st_ino) write_byte(own);
  ::close(own);
  return true;
}

// Room for one byte right now, and no error on the descriptor.
bool writable_now(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLOUT;
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (p.revents & POLLOUT) != 0;
}

}  // namespace

void write_wake_byte(int fd) {
  if (fd < 0) return;
  if (::send(fd, &kWakeByte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return;  // a write could only fail
  if ((flags & O_NONBLOCK) != 0) {
    write_byte(fd);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    write_byte(fd);  // a file never waits for a reader
    return;
  }
  if (S_ISFIFO(st.st_mode) && write_through_own_description(fd, st)) return;
  // A character device in blocking mode (or a pipe without /proc): only
  // when there is room now. A third party that fills it between the poll
  // and the write could still make this one write wait.
  if (writable_now(fd)) write_byte(fd);
}

void WakeDescriptors::add(int fd) {
  std::lock_guard<std::mutex> lock(fds_mu_);
  fds_.push_back(fd);
}

void WakeDescriptors::drop(int fd) {
  {
    std::lock_guard<std::mutex> lock(fds_mu_);
    std::erase(fds_, fd);
  }
  // Rings that copied the list before the erase may still write to `fd`:
  // wait for them (their writes never block). Rings that start later copy
  // the list without it.
  std::unique_lock<core::RwLock> quiet(writing_);
}

std::vector<int> WakeDescriptors::list() const {
  std::lock_guard<std::mutex> lock(fds_mu_);
  return fds_;
}

void WakeDescriptors::ring() {
  std::shared_lock<core::RwLock> writing(writing_);
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> lock(fds_mu_);
    if (fds_.empty()) return;
    fds = fds_;
  }
  for (const int fd : fds) write_wake_byte(fd);
}

}  // namespace corvane::membership
