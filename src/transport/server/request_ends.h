// The request ends of one RPC server connection that other threads queue
// for its loop.
//
// A request's end (its id out of flight, the task count) is the loop's: a
// request that ends on another thread gives its permits back there and
// queues itself on a lock-free list that the loop drains when it next wakes
// (end_request); the reply is on the wire by then.
//
// Threads: end_request() from any thread; reap() and await() on the loop.
// The list is a lock-free stack; whether a reap is posted and whether the
// teardown waits for ends are atomics (no lock).
#pragma once

#include <atomic>
#include <thread>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "transport/server/keep_alive.h"

namespace corvane::transport::server {

class ServerConnection;

class RequestEnds {
 public:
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

  // `conn` is what the ends are given; `owner` keeps this alive while a
  // reap is posted.
  RequestEnds(ServerConnection& conn, asio::any_io_executor loop, std::thread::id loop_thread, KeepAlive& owner)
      : conn_(conn), loop_(std::move(loop)), loop_thread_(loop_thread), owner_(owner) {}
  RequestEnds(const RequestEnds&) = delete;
  RequestEnds& operator=(const RequestEnds&) = delete;
  // Drops the ends queued for a loop that will not run them any more.
  ~RequestEnds();

  // Any thread. Runs `e->end_on_loop` at once on the loop thread; from
  // another thread, queues it for the loop. An `urgent` end (a reply that
  // was not written: the connection must close) posts to the loop, as does
  // any end while the teardown waits for them (one post per batch); the
  // others wait for the loop's next wake (a frame, its deadline), which
  // reaps them before it looks at anything they change: with the reply on
  // the wire and the permits already back, nothing else waits for them, and
  // no thread is woken just to count an end.
  void end_request(Ended* e, bool urgent);
  // Loop: runs the ends that other threads queued.
  void reap();
  // Loop, teardown: from now on every queued end posts to the loop.
  void await();

 private:
  ServerConnection& conn_;
  const asio::any_io_executor loop_;
  const std::thread::id loop_thread_;
  KeepAlive& owner_;

  std::atomic<Ended*> ended_{nullptr};
  std::atomic<bool> reap_posted_{false};
  std::atomic<bool> ends_awaited_{false};
};

}  // namespace corvane::transport::server
