// The reply writer of one RPC server connection: its write gate, the queue
// of replies waiting for it, and the sends.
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
// While the loop's writer waits for room, the reading loop reads no further
// requests (blocked(), wait_unblocked()): a peer that does not read its
// replies would otherwise have every request it sends answered into a queue
// that cannot leave, each still holding its frame's bytes, until the write
// deadline, and those bytes are the server-wide budget that every other
// caller's frames are admitted against.
//
// Threads: submit() from any thread; everything else from the connection's
// loop. gate_mutex_ is a leaf (nothing is taken under it) and covers no
// system call: it guards the flags and the queue. Whoever holds the gate (a
// flag under the mutex) sends with no lock held.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/clock.h"
#include "core/notification.h"
#include "net/gather_send.h"
#include "proto/msgpack.h"
#include "proto/wire.h"
#include "transport/server/keep_alive.h"

namespace corvane::transport::server {

class ReplyWriter {
 public:
  // Learns whether a frame given to submit() was written whole; called
  // once, on whichever thread sent the frame or gave up on it, with no lock
  // held.
  class Written {
   public:
    virtual void written(bool ok) = 0;

   protected:
    ~Written() = default;
  };

  // `socket` is the connection's (open, non-blocking, on its loop) and
  // outlives the writer's sends; `owner` keeps the writer alive while the
  // loop finishes a batch; `write_timeout` bounds each batch.
  ReplyWriter(asio::ip::tcp::socket& socket, KeepAlive& owner, std::chrono::steady_clock::duration write_timeout);
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Any thread. Sends `frame` (prefix and document) now, without blocking,
  // when the gate is free and nothing is queued; otherwise queues it for the
  // gate's holder. `done` (may be null) learns the outcome, possibly before
  // submit returns.
  void submit(proto::Bytes frame, Written* done);
  // Loop. Submits `frame` and waits for its outcome: true when it was
  // written whole.
  asio::awaitable<bool> write(proto::Bytes frame);

  // Loop. While set, a reply joins the queue instead of taking the gate:
  // the reading loop sets it while it starts the request of a frame that is
  // followed by another whole frame in its buffer.
  void set_holding_replies(bool hold);
  // Loop. Starts sending the queue, unless the gate is held (its holder
  // sends the queue before letting go). The reading loop calls this before
  // it waits for input; it does not wait for the send.
  void flush();
  // Any thread. True while the socket is full and the loop's writer holds
  // the gate, waiting for room (until the batch leaves or fails).
  bool blocked() const { return blocked_.load(std::memory_order_acquire); }
  // Loop. True once the writer is no longer blocked: its batch left, or
  // failed (at the write deadline, or because the socket was shut down);
  // false when `deadline` passed first (TimePoint::max(): it never does).
  asio::awaitable<bool> wait_unblocked(core::TimePoint deadline);
  // Loop, teardown: waits for the gate, sends what is queued, then shuts
  // the sending direction down; every later write fails at once.
  asio::awaitable<void> shut_write_half();
  // Loop, teardown: every later write fails at once. False while another
  // thread is in the middle of a send on the descriptor (after a teardown
  // that failed half-way): the caller must not close it yet, and tries
  // again later; the send ends at once or at its deadline.
  bool close_writes();

 private:
  struct Queued {
    proto::Bytes frame;
    Written* done;  // may be null
    // A large frame counts with the frame bodies while it waits: a burst
    // of replies to peers that do not read them goes back to the system
    // once they are gone (proto::wire::trim_after_frame_burst).
    proto::wire::HeldBytes held;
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
  asio::awaitable<void> finish_writes(std::shared_ptr<void> keep);
  // Spawns finish_writes on the loop.
  void hand_to_loop();
  // The gather list of sending_: one iovec per frame.
  void gather();
  // Sends what is left of the gather list without blocking.
  net::GatherSent send_gathered();
  // Sends the rest of the gather list, waiting for writability, until the
  // deadline. True when all of it went. Loop.
  asio::awaitable<bool> send_rest(core::TimePoint deadline);

  asio::ip::tcp::socket& socket_;
  const int fd_;
  KeepAlive& owner_;
  const std::chrono::steady_clock::duration write_timeout_;

  // The write gate: gate_mutex_ guards the flags and the queue below.
  std::mutex gate_mutex_;
  bool writing_ = false;       // the gate is held: only its holder sends
  bool write_open_ = true;     // until the write half is shut or closed
  bool write_failed_ = false;  // a send failed or timed out
  bool holding_ = false;       // the reading loop holds replies back
  bool free_waited_ = false;   // teardown or the reading loop waits on writer_free_
  // The gate's holder could not send its batch whole (written under
  // gate_mutex_; read without it by blocked()).
  std::atomic<bool> blocked_{false};
  std::vector<Queued> pending_;
  // The gate holder's alone; they go with the gate when it is handed over.
  std::vector<Queued> sending_;
  std::vector<iovec> iov_;
  std::size_t iov_first_ = 0;  // the first iovec not yet sent whole
  core::TimePoint write_deadline_{};
  core::Notification writer_free_;
};

}  // namespace corvane::transport::server
