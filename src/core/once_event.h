// OnceEvent: a flag set once, and a wait for it, for events that most
// holders never wait on (a request's or a call's cancellation). The wait's
// notification is made by the first wait, so an event nobody waits on
// costs an atomic flag and an unlocked mutex, not an allocation.
//
// No lost wake-up: set() stores the flag, then, under the mutex, wakes the
// notification if one was made; a wait makes it (under the mutex), arms
// it, and only then reads the flag. Either the setter finds the
// notification and wakes the armed wait, or the wait, coming after the
// setter's unlock, reads the flag set.
//
// Contract: set() and is_set() from any thread; wait() on a coroutine's own
// executor, as any Notification wait, and the event outlives it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/notification.h"

namespace corvane::core {

class OnceEvent {
 public:
  // Sets the event and wakes every wait; true for the one call that set it.
  bool set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Completes once the event is set (at once if it is): true; false, never
  // throwing, when the wait itself was cancelled (it lost a race).
  asio::awaitable<bool> wait();

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::optional<Notification> notify_;  // made under mutex_, never reset
};

}  // namespace corvane::core
