// The one-shot result slot of one call: a single value handed from the
// thread that learns the call's outcome (a connection's reader, a poisoner,
// the call's own task) to whoever waits for it, either a blocked thread
// (synchronous callers) or a coroutine (awaited calls).
//
//   auto [tx, rx] = make_one_shot<T>();
//   tx.send(value);            // or drop tx unsent: the slot "ends"
//   rx.receive_blocking();     // a blocked thread: sleeps until the outcome
//   co_await rx.receive();     // a coroutine: cancellable, resumed by a post
//
// Both receives give the value, or nullopt when the sender was dropped
// without sending (the channel ended without a value).
//
// Contract (which threads may call what):
//   - The sender and the receiver may each live on any thread; send, the
//     sender's drop and the receives may run concurrently with each other.
//     One thread at a time per side (they are move-only values).
//   - receive() completes on the awaiting coroutine's own executor, never
//     inline on the sender's thread: the wake-up is a core::Notification
//     with a stored permit, whose completions are posted. So a sender that
//     holds a lock (a cancellation holding its target, say) never runs the
//     receiver's continuation under it.
//   - receive() is cancellable through the coroutine's cancellation slot
//     (a deadline race): cancelled, it throws operation_aborted and leaves
//     the value in the slot, so a later look (try_take) still finds it; so
//     does an arrival_until() whose deadline passed. This is how "a result
//     already there at the deadline wins" is kept.
//   - The slot's mutex is a leaf: held for a few assignments only, never
//     while a wake-up runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "core/clock.h"
#include "core/notification.h"

namespace corvane::transport::client {

namespace detail {

template <class T>
struct OneShotState {
  enum Phase : std::uint8_t { kEmpty = 0, kValue = 1, kEnded = 2, kTaken = 3 };

  // Written under `mutex`, read anywhere (ready(): a caller reading its own
  // reply asks between reads whether it has arrived).
  std::atomic<std::uint8_t> phase{kEmpty};
  // Guards value and sleepers; a leaf lock.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  int sleepers = 0;
  // One stored wake-up for an awaiting receiver.
  core::Notification ready;

  // Moves `*v` in (none: the channel ends): moved once, straight into the
  // slot.
  void complete(T* v) {
    bool wake_sleeper;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (phase.load(std::memory_order_relaxed) != kEmpty) return;
      if (v != nullptr) value.emplace(std::move(*v));
      phase.store(value ? kValue : kEnded, std::memory_order_release);
      wake_sleeper = sleepers > 0;
    }
    if (wake_sleeper) cv.notify_all();
    ready.notify_one();
  }
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      end();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  // Dropped unsent: the receiver sees the channel end without a value.
  ~OneShotSender() { end(); }

  // Hands `value` to the receiver (kept in the slot if nobody waits yet, or
  // dropped with the slot if the receiver is gone). Consumes the sender.
  void send(T&& value) {
    if (!state_) return;
    std::shared_ptr<detail::OneShotState<T>> s = std::move(state_);
    s->complete(&value);
  }
  bool valid() const { return state_ != nullptr; }
  // False once the receiver is gone: the value would be dropped.
  bool receiver_alive() const { return state_ && state_.use_count() > 1; }

 private:
  void end() {
    if (!state_) return;
    std::shared_ptr<detail::OneShotState<T>> s = std::move(state_);
    s->complete(nullptr);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;

  // True once the value arrived or the sender is gone.
  bool ready() const {
    auto p = state_->phase.load(std::memory_order_acquire);
    return p == detail::OneShotState<T>::kValue || p == detail::OneShotState<T>::kEnded;
  }

  // Without waiting: nullopt while nothing arrived; otherwise the outcome
  // (the value, or an empty optional when the channel ended without one).
  // The value is taken at most once.
  std::optional<std::optional<T>> try_take() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return take_locked();
  }

  // Blocks the calling thread until the outcome is there.
  // REQUIRES: not called on a thread the sender's progress depends on (a
  // runtime worker thread).
  std::optional<T> receive_blocking() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    ++state_->sleepers;
    state_->cv.wait(lock, [&] { return state_->phase.load(std::memory_order_relaxed) != detail::OneShotState<T>::kEmpty; });
    --state_->sleepers;
    return *take_locked();
  }

  // Blocks the calling thread until the outcome is there or `deadline`
  // passed: nullopt then (the value may still arrive: try_take).
  // REQUIRES: as receive_blocking.
  std::optional<std::optional<T>> receive_blocking_until(core::TimePoint deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    ++state_->sleepers;
    auto arrived = [&] { return state_->phase.load(std::memory_order_relaxed) != detail::OneShotState<T>::kEmpty; };
    if (deadline == core::TimePoint::max()) {
      state_->cv.wait(lock, arrived);
    } else {
      state_->cv.wait_until(lock, deadline, arrived);
    }
    --state_->sleepers;
    return take_locked();
  }

  // Awaits the outcome; see the contract above for cancellation.
  // REQUIRES: this receiver stays where it is until the await completes.
  asio::awaitable<std::optional<T>> receive() {
    std::shared_ptr<detail::OneShotState<T>> s = state_;
    for (;;) {
      if (auto r = try_take()) co_return std::move(*r);
      co_await s->ready.wait();
    }
  }

  // The wait for the outcome's arrival, until `deadline`: how it ended
  // (never thrown). Woken, the outcome is there for try_take; at the
  // deadline it may still arrive, or have arrived as the deadline fired.
  // Not a coroutine of its own: the awaited call (exchange_prepared) takes
  // and waits in its own frame.
  // REQUIRES: this receiver outlives the await.
  asio::awaitable<core::WaitEnd> arrival_until(core::TimePoint deadline) {
    return state_->ready.wait_until(deadline);
  }

 private:
  std::optional<std::optional<T>> take_locked() {
    using S = detail::OneShotState<T>;
    switch (state_->phase.load(std::memory_order_relaxed)) {
      case S::kEmpty:
        return std::nullopt;
      case S::kValue: {
        std::optional<std::optional<T>> v(std::in_place, std::move(state_->value));
        state_->value.reset();
        state_->phase.store(S::kTaken, std::memory_order_relaxed);
        return v;
      }
      default:  // ended, or taken before: nothing (more) to hand out
        return std::optional<std::optional<T>>(std::optional<T>());
    }
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  // A braced list is evaluated in order: the sender's copy is taken before
  // the receiver takes `s` itself.
  return {OneShotSender<T>(s), OneShotReceiver<T>(std::move(s))};
}

}  // namespace corvane::transport::client
