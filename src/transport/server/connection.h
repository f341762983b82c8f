// One RPC server connection: its socket, its write gate, the wait of its
// reading loop, and what uses them (serve_connection and the requests).
//
// Ownership and threads: a connection lives on the loop that its socket
// was handed to at accept, from the first read to the close. Its reading
// loop, the start and the end of its requests, its timer and every read of
// the socket run on that loop's one thread, so the fields below that are
// marked "loop" need no lock; the ConnectionState (connection_state.h) is
// the loop's alone too. Other threads (those that finish requests) use only
// the write gate, end_request(), unreplied()/replied(), on_loop() and
// executor().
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
// Replies leave through the write gate: a small mutex-guarded state shared
// by every thread that finishes a request and by the loop. A finished
// request's thread encodes its reply (prefix and document in one buffer)
// and, when nobody holds the gate and nothing is queued, takes the gate and
// sends it right there with a non-blocking sendmsg: no hand-off to the loop
// stands between a handler and its reply. A reply that finds the gate held,
// or the reading loop holding replies back (it does while more whole frames
// wait in its input buffer, so that the replies to one read leave in one
// send), is queued; the gate holder sends the queue before it lets the gate
// go, in the order the replies joined, so frames never interleave. When the
// socket is full, the holder hands the gate with the rest of its batch to
// the loop, whose writer waits for writability raced against the write
// deadline (which starts when the batch was taken). A write is never
// cancelled half-way: at its deadline it is given up, and the connection is
// closed. After a failed send every later write fails at once: a frame cut
// short would garble the stream for any frame behind it.
//
// A request's end (its id out of flight, the task count) is the loop's: a
// request that ends on another thread gives its permits back there and
// queues itself on a lock-free list that the loop drains when it next wakes
// (end_request); the reply is on the wire by then. Its id and its place
// among the connection's running requests are free from the moment its
// reply went to the gate (ConnectionState::try_start, unreplied()), so the
// late end never makes a reused id look like a duplicate nor a well-behaved
// peer look like one over the per-connection limit.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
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

  // Encodes and writes one reply through the write gate. False when it was
  // not written whole (not encodable, the write half gone, an I/O error, the
  // write deadline); the reply's lease, if any, is dropped then. Loop only.
  asio::awaitable<bool> write(proto::rpc::RpcReply reply);

  // Learns whether a frame given to submit() was written whole; called
  // once, on whichever thread sent the frame or gave up on it, with no lock
  // held.
  class Written {
   public:
    virtual void written(bool ok) = 0;

   protected:
    ~Written() = default;
  };
  // Any thread. Sends `frame` (prefix and document) now, without blocking,
  // when the gate is free and nothing is queued; otherwise queues it for the
  // gate's holder. `done` (may be null) learns the outcome, possibly before
  // submit returns.
  void submit(proto::Bytes frame, Written* done);

  // A request's end, run on the loop.
  class Ended {
   public:
    // Loop: the request's bookkeeping; the object is done with after it.
    virtual void end_on_loop(ServerConnection& conn) = 0;
    // Destroys it without bookkeeping (its loop is gone).
    virtual void drop() = 0;
    Ended* next_ended = nullptr;

   protected:
    ~Ended() = default;
  };
  // Any thread. Runs `e->end_on_loop` at once on the loop thread; from
  // another thread, queues it for the loop. An `urgent` end (a reply that
  // was not written: the connection must close) posts to the loop, as does
  // any end while the teardown waits for them (one post per batch); the
  // others wait for the loop's next wake (a frame, its deadline), which
  // reaps them before it looks at anything they change: with the reply on
  // the wire and the permits already back, nothing else waits for them, and
  // no thread is woken just to count an end.
  void end_request(Ended* e, bool urgent);

  bool on_loop() const { return std::this_thread::get_id() == loop_thread_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Requests started whose reply has not yet gone to the gate: what the
  // per-connection limit counts. Any thread.
  std::size_t unreplied() const { return unreplied_.load(std::memory_order_acquire); }
  void replied() { unreplied_.fetch_sub(1, std::memory_order_acq_rel); }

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
  // Teardown: waits for the write gate, sends what is queued, then shuts
  // the sending direction down; every later write fails at once.
  asio::awaitable<void> shut_write_half();
  // While set, a reply joins the queue instead of taking the gate: the
  // reading loop sets it while it starts the request of a frame that is
  // followed by another whole frame in its buffer.
  void set_holding_replies(bool hold);
  // True when the input buffer starts with a whole frame (prefix and body).
  bool whole_frame_buffered() const;
  // Starts sending the queue, unless the gate is held (its holder sends
  // the queue before letting go). The reading loop calls this before it
  // waits for input; it does not wait for the send.
  void flush();
  // Teardown: stops the watchdog, forgets the descriptor in the server's
  // FdTable, then closes the socket (later, from the loop, while another
  // thread is in the middle of a send).
  void release_socket();
  // Loop: runs the ends that other threads queued.
  void reap_ended();
  // Teardown: from now on every queued end posts to the loop.
  void await_ends();

  ~ServerConnection();

 private:
  struct Queued {
    proto::Bytes frame;
    Written* done;  // may be null
  };
  enum class Drain : std::uint8_t { kIdle, kBlocked };
  // REQUIRES: `lock` holds gate_mutex_ and the caller holds the gate.
  // Sends queued batches without blocking until the queue is empty (kIdle:
  // the gate is let go) or the socket is full (kBlocked: the caller still
  // holds the gate, the rest of the batch in sending_). `lock` is unlocked
  // on return.
  Drain drain(std::unique_lock<std::mutex>& lock);
  // Tells the writers of sending_ the outcome and clears it; a failure
  // fails every later write. Gate holder, no lock held.
  void finish_batch(bool ok);
  // Loop. Takes the gate over with a blocked batch (the handing thread held
  // it): waits for writability until the deadline, then drains the queue.
  asio::awaitable<void> finish_writes(std::shared_ptr<ServerConnection> keep);
  // Spawns finish_writes on the loop.
  void hand_to_loop();
  // The gather list of sending_: one iovec per frame.
  void gather();
  enum class Sent : std::uint8_t { kDone, kBlocked, kFailed };
  // Sends what is left of the gather list without blocking.
  Sent send_gathered();
  // Sends the rest of the gather list, waiting for writability, until the
  // deadline. True when all of it went. Loop.
  asio::awaitable<bool> send_rest(core::TimePoint deadline);
  void arm_watchdog();
  void on_watchdog(std::uint64_t generation, std::error_code ec);

  const std::shared_ptr<ServerState> state_;
  ConnectionState shared_;
  asio::ip::tcp::socket socket_;  // loop
  const int fd_;

  const asio::any_io_executor executor_;
  const std::thread::id loop_thread_;

  // The write gate. gate_mutex_ is a leaf (nothing is taken under it) and
  // covers no system call: it guards the flags and the queue below.
  std::mutex gate_mutex_;
  bool writing_ = false;       // the gate is held: only its holder sends
  bool write_open_ = true;     // until the write half is shut or released
  bool write_failed_ = false;  // a send failed or timed out
  bool holding_ = false;       // the reading loop holds replies back
  bool free_waited_ = false;   // teardown waits on writer_free_
  std::vector<Queued> pending_;
  // The gate holder's alone; they go with the gate when it is handed over.
  std::vector<Queued> sending_;
  std::vector<iovec> iov_;
  std::size_t iov_first_ = 0;  // the first iovec not yet sent whole
  core::TimePoint write_deadline_{};
  core::Notification writer_free_;

  // Ends queued by other threads for the loop (a lock-free stack), whether
  // a reap is posted, and whether the teardown waits for ends.
  std::atomic<Ended*> ended_{nullptr};
  std::atomic<bool> reap_posted_{false};
  std::atomic<bool> ends_awaited_{false};
  std::atomic<std::size_t> unreplied_{0};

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
