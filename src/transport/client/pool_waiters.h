// PoolWaiters: the calls of one endpoint that wait for a connection to
// change (a permit freed, a connection closed or opened), and their
// wake-up. Shared by the pool and its connections, so that a connection
// wakes them without reaching the pool, and only when there are any: a
// reply routed on one loop would otherwise take the notification's lock,
// which callers on every loop share, for nobody.
//
// The rule that no wake-up is lost: a call counts itself (enter) before it
// looks at the connections, and stays counted while it waits; a waker
// changes what the call looks at (frees the permit, closes the connection)
// before it asks whether anyone is counted (wake). With a full fence on
// each side between the two steps, either the call's look sees the change
// or the waker sees the count.
//
// Contract: any thread, concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/notification.h"

namespace corvane::transport::client {

class PoolWaiters {
 public:
  // Counted before a look at the connections.
  void enter() {
    counted_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  void leave() { counted_.fetch_sub(1, std::memory_order_acq_rel); }

  // After a change a waiting call may be waiting for: wakes every counted
  // call (their armed tickets), or does nothing when none is counted.
  void wake() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (counted_.load(std::memory_order_relaxed) == 0) return;
    changed_.notify_waiters();
  }

  core::Notification& changed() { return changed_; }

  // Keeps one call counted while it waits; leaves when dropped.
  class Counted {
   public:
    explicit Counted(std::shared_ptr<PoolWaiters> waiters) : waiters_(std::move(waiters)) {}
    Counted(Counted&&) noexcept = default;
    Counted& operator=(Counted&& other) noexcept {
      if (this != &other) {
        release();
        waiters_ = std::move(other.waiters_);
      }
      return *this;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { release(); }

   private:
    void release() {
      if (waiters_) std::exchange(waiters_, nullptr)->leave();
    }
    std::shared_ptr<PoolWaiters> waiters_;
  };

 private:
  std::atomic<std::uint32_t> counted_{0};
  // Woken (all waiters) by wake(); a waiting call arms it before its look.
  core::Notification changed_;
};

}  // namespace corvane::transport::client
