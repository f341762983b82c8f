/*
 * Sets the flag once and wakes any waits on the lazily made notification; a wait makes that
 * notification, arms a ticket, then checks the flag.
 */
#include "core/once_event.h"

#include "core/coroutine_warnings.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::core {

bool OnceEvent::set() {
  // The exchange lets only the first caller through; later calls return false without taking the
  // mutex.
  if (set_.exchange(true, std::memory_order_acq_rel)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (notify_) notify_->notify_waiters();
  return true;
}

asio::awaitable<bool> OnceEvent::wait() {
  Notification* notify = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!notify_) notify_.emplace();
    notify = &*notify_;
  }
  const NotifyTicket ticket = notify->arm();  // before the look: a set() after it wakes the wait
  if (is_set()) co_return true;
  co_return co_await notify->woken(ticket);
}

}  // namespace corvane::core
