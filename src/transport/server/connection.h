// One RPC server connection: its socket, its parts (the input buffer, the
// reading loop's wait, the reply writer, the queue of request ends), and
// what uses them (serve_connection and the requests).
//
// Ownership and threads: a connection lives on the loop that its socket
// was handed to at accept, from the first read to the close. Its reading
// loop, the start and the end of its requests, its timer and every read of
// the socket run on that loop's one thread, so the fields below that are
// marked "loop" need no lock; the ConnectionState (connection_state.h) is
// the loop's alone too. Other threads (those that finish requests) use only
// writer().submit(), ends().end_request(), unreplied()/replied(), on_loop()
// and executor().
//
// Its parts, each with its own contract: the input buffer
// (net/input_buffer.h), the reading loop's wait with its deadline, kick and
// watchdog (read_wait.h), the reply writer with its write gate
// (reply_writer.h) and the request ends queued by other threads
// (request_ends.h). The connection composes them and owns the socket.
//
// Between frames the reading loop awaits a receive into its input buffer
// whose cancellation slot is the read wait's kick signal. A frame wholly in
// the input buffer is decoded where it lies. A longer one gets a body
// allocated at its declared length and left uninitialised, charged to the
// frame budgets as its bytes arrive (the buffered ones first, the rest read
// into it directly), and is decoded in place once complete. Replies leave
// through the reply writer.
//
// A request's end is the loop's (request_ends.h). Its id and its place
// among the connection's running requests are free from the moment its
// reply went to the gate (ConnectionState::try_start, unreplied()), so the
// late end never makes a reused id look like a duplicate nor a well-behaved
// peer look like one over the per-connection limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/clock.h"
#include "core/notification.h"
#include "net/input_buffer.h"
#include "proto/rpc.h"
#include "transport/server/connection_state.h"
#include "transport/server/keep_alive.h"
#include "transport/server/read_wait.h"
#include "transport/server/reply_writer.h"
#include "transport/server/request_ends.h"
#include "transport/server/server.h"

namespace corvane::transport::server {

class ServerConnection final : public std::enable_shared_from_this<ServerConnection>, private KeepAlive {
 public:
  // REQUIRES: `socket` is open, non-blocking, on the loop that runs this
  // connection, and recorded in state->fds.
  ServerConnection(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  ConnectionState& shared() { return shared_; }
  ServerState& server() { return *state_; }

  // The parts (see their headers for which thread may call what).
  ReplyWriter& writer() { return writer_; }
  net::InputBuffer& input() { return input_; }
  RequestEnds& ends() { return ends_; }

  // Encodes and writes one reply the loop makes itself (a refusal, never a
  // leased one) through the write gate. False when it was not written whole
  // (not encodable, the write half gone, an I/O error, the write deadline).
  // Loop only.
  asio::awaitable<bool> write(proto::rpc::RpcReply reply);

  bool on_loop() const { return std::this_thread::get_id() == loop_thread_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Requests started whose reply has not yet gone to the gate: what the
  // per-connection limit counts. Any thread.
  std::size_t unreplied() const { return unreplied_.load(std::memory_order_acquire); }
  void replied() { unreplied_.fetch_sub(1, std::memory_order_acq_rel); }

  // Wakes the reading loop's current (or next) wait. Loop only.
  void kick() { read_wait_.kick(); }

  // Closes the connection's shared state (tokens cancelled, leases dropped)
  // and wakes the reading loop. Loop only.
  void close();

  // ---- used by serve_connection (loop only) ----
  // Waits until the socket may be readable, kick() is called, or the read
  // deadline (set_read_deadline) passes: true when kicked (since the last
  // wait). Otherwise the caller reads without blocking and looks at the
  // clock.
  asio::awaitable<bool> wait_readable();
  void set_read_deadline(core::TimePoint deadline) { read_wait_.set_deadline(deadline); }
  core::TimePoint read_deadline() const { return read_wait_.deadline(); }
  int fd() const { return fd_; }

  // Reads into the input buffer without blocking: bytes (>0), end of
  // stream (0), would block (-1), or an error (-2, in `ec`).
  ssize_t receive_more(std::error_code& ec) { return counted(input_.receive_more(fd_, ec)); }
  // Bytes read off the socket so far (each read passes its count through
  // counted()), so that the loop can tell how far it got into what had
  // arrived at a given moment.
  std::uint64_t bytes_read() const { return bytes_read_; }
  ssize_t counted(ssize_t n) {
    if (n > 0) bytes_read_ += static_cast<std::uint64_t>(n);
    return n;
  }
  enum class Received : std::uint8_t { kBytes, kEnd, kError, kWoken };
  // Sends the replies held back, reaps the queued ends, then waits for
  // bytes into the input buffer (an asynchronous receive whose
  // cancellation slot is the kick signal; cancelling it loses no byte: a
  // receive that has read completes with its bytes). kWoken: kicked (then
  // `kicked` is true) or the read deadline passed.
  asio::awaitable<Received> receive_wait(std::error_code& ec, bool& kicked);
  // Requests started whose end the loop has not yet counted.
  std::size_t running_tasks() const { return running_tasks_; }
  void task_started() {
    ++running_tasks_;
    unreplied_.fetch_add(1, std::memory_order_acq_rel);
  }
  // `at`: when the request ended (its reply was written).
  void task_ended(core::TimePoint at);
  // When the last request task ended (the epoch before any did): the idle
  // interval counts from the later of this and the last frame.
  core::TimePoint last_task_end() const { return last_task_end_; }
  asio::awaitable<void> wait_task_ended() { return task_ended_.wait(); }
  // Teardown: stops the watchdog, forgets the descriptor in the server's
  // FdTable, reads away what the peer sent unread (net/read_away.h), then
  // closes the socket (later, from the loop, while another thread is in
  // the middle of a send).
  void release_socket();

 private:
  std::shared_ptr<void> keep_alive() override { return shared_from_this(); }

  const std::shared_ptr<ServerState> state_;
  ConnectionState shared_;
  asio::ip::tcp::socket socket_;  // loop
  const int fd_;

  const asio::any_io_executor executor_;
  const std::thread::id loop_thread_;

  ReplyWriter writer_;
  std::atomic<std::size_t> unreplied_{0};
  ReadWait read_wait_;  // loop
  net::InputBuffer input_;   // loop
  std::uint64_t bytes_read_ = 0;  // loop

  std::size_t running_tasks_ = 0;  // loop
  core::TimePoint last_task_end_{};  // loop
  core::Notification task_ended_;

  // Last, so that it goes first: the ends it drops for a loop that is gone
  // find every other part still there.
  RequestEnds ends_;
};

// The body of one connection task: the reading loop, request intake and
// teardown. Never fails outwardly; always ends through teardown.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state,
                                       ConnectionAdmission admission);

}  // namespace corvane::transport::server
