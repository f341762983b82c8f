// WatchedSocket: a connected socket that its loop watches only while one of
// its tasks waits on it.
//
// Why not an Asio socket: Asio puts a socket in the loop's epoll set for
// good, edge-triggered, so every segment that arrives wakes the loop, also
// when another thread is reading that socket itself (a synchronous caller
// reading its own reply). On the virtual machines this runs on, waking a
// parked loop thread costs tens of microseconds and, worse, the woken loop
// lands beside the threads doing the work. Here the socket sits alone in a
// private epoll set, registered one-shot, and the loop's reactor watches the
// set's descriptor: a wait arms the socket's interest, the first event
// disarms it, so arrivals wake the loop only while a task of it waits.
//
// Contract: waits, shutdown_write, cancel_waits, close and release run on
// the socket's loop (the executor it was adopted on; one thread), or, once
// that loop has stopped for good, on the thread destroying it. fd() may be
// read anywhere.
// Several tasks may wait at once (a reader and a writer); any event ends
// every wait in progress, so a wait's end means "look again": the caller's
// next non-blocking attempt tells what happened.
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace corvane::net {

class WatchedSocket {
 public:
  // hangup: only the peer's end of the stream (or a reset or error), not
  // data: for a task that must notice a close while other threads read.
  enum class Want : std::uint8_t { read, write, hangup };

  // Takes ownership of `fd`, a connected non-blocking socket that no
  // reactor watches (an Asio socket's release()), or an error, when the
  // private set could not be made (then `fd` is left open: the caller still
  // owns it).
  static std::optional<WatchedSocket> adopt(const asio::any_io_executor& ex, int fd, std::error_code& error);

  WatchedSocket(WatchedSocket&& o) noexcept
      : set_(std::move(o.set_)), fd_(o.fd_), readers_(o.readers_), writers_(o.writers_), hangups_(o.hangups_) {
    o.fd_ = -1;
  }
  WatchedSocket& operator=(WatchedSocket&&) = delete;
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;
  ~WatchedSocket() { close(); }

  int fd() const { return fd_; }
  asio::any_io_executor executor() { return set_.get_executor(); }

  // Ends when the socket may be readable (or writable: `want`), or has
  // hung up (the peer ended the stream, or a reset or error: for
  // Want::hangup only then), has ended or failed, or, with an error, when the wait is cancelled
  // (operation_aborted) or could not be armed.
  asio::awaitable<std::error_code> wait(Want want);

  void shutdown_write();
  // Ends every wait still pending with operation_aborted (one whose event
  // already fired ends as it would have; the socket stays open): how a
  // task that watches for the connection's end stops the others'
  // readiness waits without racing each of them against it.
  void cancel_waits();
  // The private set's descriptor: readable exactly when an event would
  // wake the loop (tests look at it).
  int set_fd_for_testing() { return set_.native_handle(); }
  // Leaves the loop's reactor and closes the set and the socket.
  void close();
  // Leaves the loop's reactor and closes the set, but not the socket: its
  // descriptor is returned (-1 when already closed) and is the caller's.
  int release();

 private:
  WatchedSocket(asio::posix::stream_descriptor set, int fd) : set_(std::move(set)), fd_(fd) {}

  // Collects the events the set holds (which disarms a fired one-shot
  // registration); what they were does not matter, the waits ended.
  void harvest();
  // Sets the socket's one-shot interest to what the tasks now waiting want.
  std::error_code arm();
  // One wait: ends at any event of the socket while it is armed.
  asio::awaitable<std::error_code> wait_once(Want want);
  // Whether the peer ended the stream or the socket failed (now, without
  // waiting).
  bool hung_up() const;

  asio::posix::stream_descriptor set_;  // the private epoll set, as the reactor sees it
  int fd_ = -1;
  int readers_ = 0;  // tasks waiting for each kind of event
  int writers_ = 0;
  int hangups_ = 0;
};

}  // namespace corvane::net
