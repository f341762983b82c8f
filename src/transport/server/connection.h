// One RPC server connection: its socket, its writer lock, the wait of its
// reading loop, and the tasks that use them (serve_connection and the
// request tasks).
//
// Ownership and threads: a connection lives on the loop that its socket
// was handed to at accept, from the first read to the close. Its reading
// loop, its request tasks (whose Service awaitable completes back on that
// loop), its timer and every operation on the socket run on that loop's
// one thread, so the fields below that are marked "loop" need no lock. The
// ConnectionState (connection_state.h) is shared the same way but is
// thread-safe in its own right.
//
// Between frames the reading loop awaits a receive into its 4 KiB input
// buffer whose cancellation slot is the connection's kick signal (a
// watchdog timer fires that signal once the read deadline passed).
// Cancelling it is safe: a receive that has not completed has taken no
// byte, so nothing that belongs to the next frame is lost. A frame wholly in
// the input buffer is decoded where it lies. A longer one gets a body
// allocated at its declared length and left uninitialised, charged to the
// frame budgets as its bytes arrive (the buffered ones first, the rest read
// into it directly), and is decoded in place once complete. Whatever must
// make the loop look again (a lease added, the connection closed) calls
// kick() on the loop.
//
// Replies leave under the writer lock (a flag and a notification, on the
// loop), by hand: a non-blocking gather send of each 4-byte prefix and
// document; on EAGAIN a writability wait raced against the write deadline,
// which starts once the lock is held. A write is never cancelled half-way:
// at its deadline it is given up, and the connection is closed by whoever
// wrote. Replies are coalesced: a reply that finds the lock held, or the
// reading loop holding replies back (it does while more whole frames wait in
// its input buffer, so that the replies to one read leave in one send),
// joins the pending batch, which the lock holder sends before it lets the
// lock go, in the order the replies joined; the joined writer learns the
// outcome of the send that carried its frame. After a failed send every later
// write fails at once: a frame cut short at a deadline would garble the
// stream for any frame behind it.
#pragma once

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "core/clock.h"
#include "core/notification.h"
#include "proto/rpc.h"
#include "transport/budget.h"
#include "transport/server/connection_state.h"
#include "transport/server/server.h"

namespace corvane::transport::server {

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  // REQUIRES: `socket` is open, non-blocking, on the loop that runs this
  // connection, and recorded in state->fds.
  ServerConnection(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  ConnectionState& shared() { return shared_; }
  ServerState& server() { return *state_; }
  const std::shared_ptr<ServerState>& server_ptr() const { return state_; }

  // Encodes and writes one reply under the writer lock. False when it was
  // not written whole (not encodable, the write half gone, an I/O error, the
  // write deadline); the reply's lease, if any, is dropped then.
  asio::awaitable<bool> write(proto::rpc::RpcReply reply);

  // Wakes the reading loop's current (or next) wait. Loop only.
  void kick();

  // Closes the connection's shared state (tokens cancelled, leases dropped)
  // and wakes the reading loop. Loop only.
  void close();

  // ---- used by serve_connection (loop only) ----
  // Waits until the socket may be readable, kick() is called, or the read
  // deadline (set_read_deadline) passes: true when kicked (since the last
  // wait). Otherwise the caller reads without blocking and looks at the
  // clock.
  asio::awaitable<bool> wait_readable();
  void set_read_deadline(core::TimePoint deadline) { read_deadline_ = deadline; }
  core::TimePoint read_deadline() const { return read_deadline_; }
  int fd() const { return fd_; }

  // ---- the input buffer (loop) ----
  // Bytes read ahead of the frame being admitted: at most this many per
  // connection, however large a frame the peer declares, so reading ahead
  // never grows memory. A small request arrives with its prefix in one
  // read.
  static constexpr std::size_t kInputBufferBytes = 4096;
  std::size_t buffered() const { return in_end_ - in_begin_; }
  // Moves up to `n` buffered bytes to `out`; returns how many.
  std::size_t take(std::uint8_t* out, std::size_t n);
  // Drops the first `n` buffered bytes (REQUIRES: n <= buffered()) and
  // returns where they lie: valid until the next receive into the buffer.
  const std::uint8_t* consume(std::size_t n);
  // Reads into the buffer without blocking: bytes (>0), end of stream (0),
  // would block (-1), or an error (-2, in `ec`).
  ssize_t receive_more(std::error_code& ec);
  enum class Received : std::uint8_t { kBytes, kEnd, kError, kWoken };
  // Waits for bytes into the buffer (an asynchronous receive whose
  // cancellation slot is the kick signal; cancelling it loses no byte: a
  // receive that has read completes with its bytes). kWoken: kicked (then
  // `kicked` is true) or the read deadline passed.
  asio::awaitable<Received> receive_wait(std::error_code& ec, bool& kicked);
  // Request tasks started and not yet ended.
  std::size_t running_tasks() const { return running_tasks_; }
  void task_started() { ++running_tasks_; }
  void task_ended();
  // When the last request task ended (the epoch before any did): the idle
  // interval counts from the later of this and the last frame.
  core::TimePoint last_task_end() const { return last_task_end_; }
  asio::awaitable<void> wait_task_ended() { return task_ended_.wait(); }
  // Teardown: waits for the writer lock, sends the pending batch, then shuts
  // the sending direction down; every later write fails at once.
  asio::awaitable<void> shut_write_half();
  // While set, a reply joins the pending batch instead of taking the lock:
  // the reading loop sets it while it starts the request of a frame that is
  // followed by another whole frame in its buffer.
  void set_holding_replies(bool hold) { holding_ = hold; }
  // True when the input buffer starts with a whole frame (prefix and body).
  bool whole_frame_buffered() const;
  // Starts sending the pending batch, unless a writer holds the lock (it
  // sends the batch before letting go). The reading loop calls this before
  // it waits for input; it does not wait for the send.
  void flush();
  // Teardown: stops the watchdog, forgets the descriptor in the server's
  // FdTable, then closes the socket.
  void release_socket();

 private:
  // One reply waiting in the pending batch, and how to tell its writer.
  struct Completion {
    virtual ~Completion() = default;
    virtual void complete(bool written) = 0;
  };
  struct Pending {
    proto::Bytes document;
    std::unique_ptr<Completion> completion;  // null for the lock holder's own
  };
  template <class Token>
  auto async_join(proto::Bytes document, Token&& token);
  // Takes the lock (REQUIRES: free), sends `own`
  // (if any) after every pending reply, until nothing is pending; then
  // lets the lock go. True when `own` was written whole.
  asio::awaitable<bool> write_locked(std::optional<proto::Bytes> own);
  // The gather list of `batch`: each frame's prefix, then its document.
  void gather(const std::vector<Pending>& batch);
  enum class Sent : std::uint8_t { kDone, kBlocked, kFailed };
  // Sends what is left of the gather list without blocking.
  Sent send_gathered();
  // Sends the rest of the gather list, waiting for writability, until the
  // deadline. True when all of it went.
  asio::awaitable<bool> send_rest(core::TimePoint deadline);
  void arm_watchdog();
  void on_watchdog(std::uint64_t generation, std::error_code ec);

  const std::shared_ptr<ServerState> state_;
  ConnectionState shared_;
  asio::ip::tcp::socket socket_;  // loop
  const int fd_;

  // Writer lock (loop).
  bool writing_ = false;
  bool write_open_ = true;
  bool write_failed_ = false;
  bool holding_ = false;
  int writer_waiters_ = 0;  // waits on writer_free_ (teardown only)
  std::vector<Pending> pending_;
  std::vector<Pending> sending_;  // the batch being sent
  std::vector<std::array<std::uint8_t, 4>> prefixes_;
  std::vector<iovec> iov_;
  std::size_t iov_first_ = 0;  // the first iovec not yet sent whole
  core::Notification writer_free_;

  // Reading loop's wait (loop).
  asio::cancellation_signal kick_signal_;
  bool waiting_ = false;
  bool kicked_ = false;
  core::TimePoint read_deadline_{};
  asio::steady_timer watchdog_;
  bool watchdog_pending_ = false;
  core::TimePoint watchdog_at_{};
  std::uint64_t watchdog_generation_ = 0;

  std::unique_ptr<std::uint8_t[]> in_;  // loop: kInputBufferBytes
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;

  std::size_t running_tasks_ = 0;  // loop
  core::TimePoint last_task_end_{};  // loop
  core::Notification task_ended_;
};

// The body of one connection task: the reading loop, request intake and
// teardown. Never fails outwardly; always ends through teardown.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state,
                                       ConnectionAdmission admission);

}  // namespace corvane::transport::server
