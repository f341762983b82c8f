// Notification: an asynchronous wake-up with one stored permit, the
// counterpart of a condition variable for coroutines.
//
//   notify_one()      wakes the longest-waiting waiter; when nobody waits it
//                     stores one permit (several collapse into one), which
//                     the next wait consumes at once.
//   notify_waiters()  wakes every current waiter, and every wait armed
//                     (arm()) before the call; stores no permit.
//   woken()           consumes the permit or waits for a wake-up, and says
//                     which: true when woken, false when cancelled. The
//                     form for races, whose loser is usually this wait.
//   wait()            as woken(), but reports cancellation by throwing.
//   wait_until(d)     as woken(), with a deadline of its own: says whether
//                     it was woken, the deadline passed first, or it was
//                     cancelled. One timer, no race of two tasks: the form
//                     for a wait on a hot path.
//
// Contract (which threads may call what):
//   - notify_one, notify_waiters, try_acquire and arm may be called from any
//     thread, including threads outside every runtime, at any time.
//   - A wait completes on its own executor: a coroutine resumes on the
//     executor it runs on (its strand), never on the notifier's thread.
//   - Cancelling a wait (a deadline race's timer winning, say) must come from
//     that wait's own executor, as with any Asio operation. A cancelled wait
//     completes with asio::error::operation_aborted and consumes nothing: a
//     permit that had already been handed to it is passed on to the next
//     waiter or stored again, so a race never loses a wake-up.
//   - A deadline passing takes a queued wait out of the queue as a
//     cancellation does; a wake-up already handed to the wait when the
//     deadline fires still wins.
//   - Destroying the Notification completes its pending waits with
//     operation_aborted. A wait whose io_context is destroyed while it is
//     pending is dropped with that io_context; the Notification may outlive
//     it and be notified later.
//
// Lost wake-ups: a waiter that checks some state and then waits must arm the
// wait before checking when the notifier uses notify_waiters:
//   auto ticket = n.arm(); if (!ready()) co_await n.wait(ticket);
// With notify_one no arming is needed: the stored permit covers the gap.
//
// Deadlines: the waits of one execution context share one timer, set for
// the earliest deadline among them (a heap of the waits with one); a wait
// that ends otherwise leaves the heap without touching the timer, which,
// firing early, is set again for the next one (the last wait to leave
// cancels it, so that it never keeps the context's run() going). So a
// wait with a deadline costs no timer of its own, and a burst of calls
// with the same timeout arms it once.
//
// Locks: one mutex per Notification, a leaf lock (besides the Asio
// scheduler's own lock, taken under it to post a completion). No handler runs
// while it is held. The per-context list of pending waits and their
// deadlines has a lock of its own, never held with a Notification's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include "core/adaptive_mutex.h"
#include "core/clock.h"
#include "core/intrusive_list.h"

namespace corvane::core {

// How a wait with a deadline ended.
enum class WaitEnd : std::uint8_t { woken, deadline, cancelled };

class WakeBatch;

// The notify_waiters generation a wait was armed at.
struct NotifyTicket {
  std::uint64_t generation = 0;
};

namespace detail {

class NotifyWaiter;
class NotifyService;
struct NotifyState;

// One pending wait. Shared by the notification's queue, the completion
// posted to the waiter's executor and (weakly) its cancellation handler.
class NotifyWaiter : public std::enable_shared_from_this<NotifyWaiter> {
 public:
  NotifyWaiter(std::shared_ptr<NotifyState> state, asio::any_io_executor executor, asio::cancellation_slot slot);
  virtual ~NotifyWaiter();
  NotifyWaiter(const NotifyWaiter&) = delete;
  NotifyWaiter& operator=(const NotifyWaiter&) = delete;

  // Called once, right after construction by the initiating function. A
  // wait left queued ends at `deadline` (TimePoint::max(): never).
  void start(std::uint64_t armed_generation, TimePoint deadline);
  // Runs on the waiter's executor: hands the result to the handler.
  void deliver();
  // Runs on the waiter's executor, from its cancellation slot.
  void cancel();
  // Runs on the waiter's executor when its deadline passed.
  void expire();
  // Runs while the waiter's execution context shuts down: a queued wait
  // leaves the queue and its handler is destroyed without being called.
  void drop_in_shutdown();

 protected:
  virtual void invoke(std::error_code ec) = 0;
  virtual void destroy_handler() = 0;

 private:
  friend struct NotifyState;
  friend class NotifyService;
  friend class core::WakeBatch;

  enum class Phase : std::uint8_t { idle, queued, granted, finished };

  // Marks the wait complete with `ec` and posts deliver(), or hands it to
  // this thread's WakeBatch, which posts it at its end. `self` is a
  // reference to this waiter (the queue's, when it leaves the queue), which
  // the completion keeps.
  // REQUIRES: state mutex held.
  void grant_locked(std::shared_ptr<NotifyWaiter> self, std::error_code ec, bool from_permit);

  const std::shared_ptr<NotifyState> state_;
  asio::any_io_executor executor_;  // tracks outstanding work while pending
  // Written only by deliver(), after the wait has left the service; the
  // destructor reads it (and then has nothing to take out).
  bool delivered_ = false;
  asio::cancellation_slot slot_;
  NotifyService* service_;

  // Guarded by state_->mutex.
  Phase phase_ = Phase::idle;
  bool from_permit_ = false;  // granted a permit that a cancel must give back
  // The deadline fired before start() queued the wait (started on a thread
  // other than its executor's): start() ends it at its deadline instead.
  bool expired_early_ = false;
  std::error_code result_;
  // While queued: this waiter's place in the state's queue, and the
  // reference the queue holds.
  ListLinks<NotifyWaiter> queue_links_;
  std::shared_ptr<NotifyWaiter> queue_self_;
  // Guarded by the service's mutex: this wait's place in the service's
  // list of pending waits, and, for a wait with a deadline, its deadline
  // and its slot in the service's deadline heap (kNoSlot: none).
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  ListLinks<NotifyWaiter> service_links_;
  TimePoint deadline_ = TimePoint::max();
  std::size_t heap_slot_ = kNoSlot;
};

struct NotifyState {
  // Guards every field below and the waiter fields marked as such.
  AdaptiveMutex mutex;
  bool permit = false;
  bool closed = false;
  // notify_waiters calls so far: written under the mutex, read without it
  // by arm() (a ticket only needs a value no older than the caller's look).
  std::atomic<std::uint64_t> generation{0};
  // The queued waiters, oldest first: a list through the waiters
  // themselves, so that a wait allocates no node. A queued waiter holds a
  // reference to itself (its queue_self_) until it leaves the queue.
  IntrusiveList<NotifyWaiter, &NotifyWaiter::queue_links_> queue;

  // Hands one permit to the oldest waiter, or stores it.
  // REQUIRES: mutex held.
  void release_permit_locked();
  // Completes every queued waiter with `ec`, storing no permit.
  // REQUIRES: mutex held.
  void wake_all_locked(std::error_code ec);
  // REQUIRES (all three): mutex held.
  void enqueue_locked(std::shared_ptr<NotifyWaiter> waiter);
  std::shared_ptr<NotifyWaiter> dequeue_front_locked();
  // Takes `waiter` out of the queue it is in; its reference to itself is
  // returned (so that the caller decides when it goes).
  std::shared_ptr<NotifyWaiter> unlink_locked(NotifyWaiter& waiter);
};


// What a wait's handler is given: the error code; a flag (woken, not
// cancelled), so that a cancelled wait completes by a value even through
// use_awaitable, which turns an error code into an exception; or how a wait
// with a deadline ended.
enum class WaitForm : std::uint8_t { error_code, flag, end };

template <class Handler, WaitForm kForm>
class NotifyWaiterFor final : public NotifyWaiter {
 public:
  NotifyWaiterFor(Handler handler, std::shared_ptr<NotifyState> state, asio::any_io_executor executor,
                  asio::cancellation_slot slot)
      : NotifyWaiter(std::move(state), std::move(executor), slot), handler_(std::move(handler)) {}

 private:
  void invoke(std::error_code ec) override {
    Handler handler = std::move(*handler_);
    handler_.reset();
    if constexpr (kForm == WaitForm::flag) {
      std::move(handler)(!ec);
    } else if constexpr (kForm == WaitForm::end) {
      std::move(handler)(!ec                              ? WaitEnd::woken
                         : ec == asio::error::timed_out ? WaitEnd::deadline
                                                        : WaitEnd::cancelled);
    } else {
      std::move(handler)(ec);
    }
  }
  void destroy_handler() override { handler_.reset(); }

  std::optional<Handler> handler_;
};

template <WaitForm kForm>
struct InitiateNotifyWait {
  std::shared_ptr<NotifyState> state;
  std::uint64_t generation;
  TimePoint deadline = TimePoint::max();

  template <class Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                                  asio::execution::outstanding_work.tracked);
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<NotifyWaiterFor<H, kForm>>(std::forward<Handler>(handler), state, std::move(executor), slot);
    waiter->start(generation, deadline);
  }
};

}  // namespace detail

// While a WakeBatch lives on a thread, the wake-ups that thread grants
// (notify_one, notify_waiters, a destroyed Notification) are gathered, and
// posted when it ends: one post per waiter's executor, which then delivers
// them in the order granted. A reader that routes a burst of replies, each
// waking a call on another loop, so wakes each loop once, not once per
// reply. A wait cancelled between its grant and the post is delivered as
// cancelled, and the permit it was granted passes on, as without a batch.
//
// Contract: create and destroy on one thread, as a local, with no
// suspension (co_await) in between; nested batches join the outermost.
// Hold no lock at its end (it posts). Only where the
// waiters' contexts cannot be shut down before it ends (the loops of the
// runtime this thread's loop belongs to: a runtime stops and joins every
// loop before it shuts any down), since a wake-up it holds is neither
// queued on the Notification nor posted yet.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

 private:
  friend class detail::NotifyWaiter;
  void add(std::shared_ptr<detail::NotifyWaiter> waiter) { granted_.push_back(std::move(waiter)); }

  std::vector<std::shared_ptr<detail::NotifyWaiter>> granted_;
};

class Notification {
 public:
  Notification();
  // Completes pending waits with operation_aborted.
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void notify_one();
  void notify_waiters();
  // Consumes the stored permit, if any, without waiting.
  bool try_acquire();
  // The point a later wait counts notify_waiters from.
  NotifyTicket arm() const;

  // Completion signature void(std::error_code): success on a wake-up,
  // operation_aborted when cancelled or when the Notification is destroyed.
  template <class Token>
  auto async_wait(NotifyTicket ticket, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        detail::InitiateNotifyWait<detail::WaitForm::error_code>{state_, ticket.generation}, token);
  }
  template <class Token>
  auto async_wait(Token&& token) {
    return async_wait(arm(), std::forward<Token>(token));
  }

  // Completion signature void(bool): true on a wake-up, false when cancelled
  // or when the Notification is destroyed. Otherwise as async_wait.
  template <class Token>
  auto async_wait_woken(NotifyTicket ticket, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        detail::InitiateNotifyWait<detail::WaitForm::flag>{state_, ticket.generation}, token);
  }

  // Completion signature void(WaitEnd): woken; the deadline passed first
  // (TimePoint::max(): it never does); cancelled, or the Notification was
  // destroyed. Otherwise as async_wait.
  template <class Token>
  auto async_wait_until(NotifyTicket ticket, TimePoint deadline, Token&& token) {
    return asio::async_initiate<Token, void(WaitEnd)>(
        detail::InitiateNotifyWait<detail::WaitForm::end>{state_, ticket.generation, deadline}, token);
  }

  // co_await n.woken(): true on a wake-up, false when cancelled; never
  // throws for a cancellation. Use it wherever the wait can lose a race
  // (core::run_unless's stop branch, core::with_deadline's operation): a
  // thrown and unwound exception costs more than the rest of the race.
  asio::awaitable<bool> woken() { return async_wait_woken(arm(), asio::use_awaitable); }
  asio::awaitable<bool> woken(NotifyTicket ticket) { return async_wait_woken(ticket, asio::use_awaitable); }

  // co_await n.wait_until(deadline): how the wait ended; never throws for a
  // cancellation or a deadline.
  asio::awaitable<WaitEnd> wait_until(TimePoint deadline) { return wait_until(arm(), deadline); }
  asio::awaitable<WaitEnd> wait_until(NotifyTicket ticket, TimePoint deadline) {
    return async_wait_until(ticket, deadline, asio::use_awaitable);
  }

  // co_await n.wait(): throws asio::system_error(operation_aborted) when
  // cancelled (inside a deadline race, the race takes care of that).
  asio::awaitable<void> wait() { return async_wait(asio::use_awaitable); }
  asio::awaitable<void> wait(NotifyTicket ticket) { return async_wait(ticket, asio::use_awaitable); }

 private:
  const std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace corvane::core
