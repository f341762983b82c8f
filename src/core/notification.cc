#include "core/notification.h"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

namespace corvane::core {

namespace detail {

// Keeps the list of waits pending on one execution context, so that when
// the context is destroyed the waits still queued on some Notification are
// taken out of its queue and their handlers (coroutine frames) destroyed
// with the context, as Asio does with its own pending operations. Without
// it a later notify would post to a destroyed context.
class NotifyService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit NotifyService(asio::execution_context& owner) : asio::execution_context::service(owner) {}

  void add(NotifyWaiter* w) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.push_back(*w);
  }

  void remove(NotifyWaiter* w) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(*w);
  }

 private:
  void shutdown() override {
    for (;;) {
      std::shared_ptr<NotifyWaiter> w;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        while (waiters_.front() != nullptr && !w) {
          NotifyWaiter* raw = waiters_.front();
          waiters_.erase(*raw);
          // A waiter whose last owner is letting go right now is being
          // destroyed already; nothing to do for it.
          w = raw->weak_from_this().lock();
        }
      }
      if (!w) return;
      // Without the service lock: destroying a handler may run arbitrary
      // destructors, including other waits' removal.
      w->drop_in_shutdown();
    }
  }

  // Guards waiters_ and their service links. Never held with a
  // Notification's mutex.
  std::mutex mutex_;
  IntrusiveList<NotifyWaiter, &NotifyWaiter::service_links_> waiters_;
};

asio::execution_context::id NotifyService::id;

void NotifyState::enqueue_locked(std::shared_ptr<NotifyWaiter> waiter) {
  NotifyWaiter& w = *waiter;
  w.queue_self_ = std::move(waiter);
  queue.push_back(w);
}

std::shared_ptr<NotifyWaiter> NotifyState::unlink_locked(NotifyWaiter& w) {
  queue.erase(w);
  return std::move(w.queue_self_);
}

std::shared_ptr<NotifyWaiter> NotifyState::dequeue_front_locked() {
  NotifyWaiter* first = queue.front();
  return first != nullptr ? unlink_locked(*first) : nullptr;
}

void NotifyState::release_permit_locked() {
  std::shared_ptr<NotifyWaiter> w = dequeue_front_locked();
  if (!w) {
    permit = true;
    return;
  }
  NotifyWaiter& waiter = *w;
  waiter.grant_locked(std::move(w), {}, true);
}

void NotifyState::wake_all_locked(std::error_code ec) {
  while (std::shared_ptr<NotifyWaiter> w = dequeue_front_locked()) {
    NotifyWaiter& waiter = *w;
    waiter.grant_locked(std::move(w), ec, false);
  }
}

NotifyWaiter::NotifyWaiter(std::shared_ptr<NotifyState> state, asio::any_io_executor executor,
                           asio::cancellation_slot slot)
    : state_(std::move(state)),
      executor_(std::move(executor)),
      slot_(slot),
      service_(&asio::use_service<NotifyService>(asio::query(executor_, asio::execution::context))) {}

NotifyWaiter::~NotifyWaiter() { service_->remove(this); }

namespace {

struct CancelWait {
  std::weak_ptr<NotifyWaiter> waiter;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) w->cancel();
  }
};

}  // namespace

void NotifyWaiter::start(std::uint64_t armed_generation, TimePoint deadline) {
  service_->add(this);
  if (slot_.is_connected()) slot_.emplace<CancelWait>(CancelWait{weak_from_this()});
  {
    std::lock_guard<AdaptiveMutex> lock(state_->mutex);
    if (state_->closed) {
      grant_locked(shared_from_this(), asio::error::operation_aborted, false);
    } else if (state_->generation.load(std::memory_order_relaxed) != armed_generation) {
      grant_locked(shared_from_this(), {}, false);
    } else if (state_->permit) {
      state_->permit = false;
      grant_locked(shared_from_this(), {}, true);
    } else {
      phase_ = Phase::queued;
      state_->enqueue_locked(shared_from_this());
    }
    if (phase_ != Phase::queued || deadline == TimePoint::max()) return;
  }
  // Armed after the lock (arming takes the reactor's lock and may set its
  // timer descriptor). A wake-up in between leaves the wait no longer
  // queued, which expire() looks at. Only this function and the
  // destructor touch the timer, and the caller holds the waiter until this
  // returns; the pending wait counts as work already, so the timer's
  // executor does not.
  timer_.emplace(asio::prefer(executor_, asio::execution::outstanding_work.untracked), deadline);
  timer_->async_wait([waiter = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto w = waiter.lock()) w->expire();
  });
}

namespace {
thread_local WakeBatch* tls_wake_batch = nullptr;
}  // namespace

void NotifyWaiter::grant_locked(std::shared_ptr<NotifyWaiter> self, std::error_code ec, bool from_permit) {
  phase_ = Phase::granted;
  result_ = ec;
  from_permit_ = from_permit;
  if (tls_wake_batch != nullptr) {
    tls_wake_batch->add(std::move(self));
    return;
  }
  // Posted under the notification's lock: a context shutting down at the
  // same time then either sees the wait still queued (and drops it), or
  // finds this completion in its scheduler queue (and destroys it there).
  asio::post(executor_, [self = std::move(self)] { self->deliver(); });
}

void NotifyWaiter::deliver() {
  std::error_code ec;
  {
    std::lock_guard<AdaptiveMutex> lock(state_->mutex);
    if (phase_ != Phase::granted) return;
    phase_ = Phase::finished;
    ec = result_;
  }
  service_->remove(this);
  if (slot_.is_connected()) slot_.clear();
  executor_ = asio::any_io_executor();  // the wait no longer counts as work
  // (A deadline's timer is cancelled as the waiter goes, right after this.)
  invoke(ec);
}

void NotifyWaiter::cancel() {
  std::lock_guard<AdaptiveMutex> lock(state_->mutex);
  if (phase_ == Phase::queued) {
    grant_locked(state_->unlink_locked(*this), asio::error::operation_aborted, false);
    return;
  }
  if (phase_ == Phase::granted && !result_) {
    // The wake-up is on its way but its receiver has given up: pass a permit
    // on instead of losing it.
    result_ = asio::error::operation_aborted;
    if (from_permit_) {
      from_permit_ = false;
      state_->release_permit_locked();
    }
  }
}

void NotifyWaiter::expire() {
  std::lock_guard<AdaptiveMutex> lock(state_->mutex);
  if (phase_ != Phase::queued) return;  // a wake-up already on its way wins
  grant_locked(state_->unlink_locked(*this), asio::error::timed_out, false);
}

void NotifyWaiter::drop_in_shutdown() {
  {
    std::lock_guard<AdaptiveMutex> lock(state_->mutex);
    if (phase_ != Phase::queued) return;  // a granted wait dies with its posted completion
    (void)state_->unlink_locked(*this);  // the caller holds this waiter too
    phase_ = Phase::finished;
  }
  destroy_handler();
  executor_ = asio::any_io_executor();
}

}  // namespace detail

WakeBatch::WakeBatch() {
  if (detail::tls_wake_batch == nullptr) detail::tls_wake_batch = this;
}

namespace {

using Waiters = std::vector<std::shared_ptr<detail::NotifyWaiter>>;

// Delivers waiters[from..] on `ex`. A handler that throws leaves the rest
// to a post of their own (the loop reports the exception and carries on),
// so one failing wake-up never drops the others.
void deliver_from(const asio::any_io_executor& ex, Waiters waiters, std::size_t from) {
  for (std::size_t k = from; k < waiters.size(); ++k) {
    try {
      waiters[k]->deliver();
    } catch (...) {
      if (k + 1 < waiters.size()) {
        asio::post(ex, [ex, waiters = std::move(waiters), k]() mutable { deliver_from(ex, std::move(waiters), k + 1); });
      }
      throw;
    }
  }
}

void post_deliveries(const asio::any_io_executor& ex, Waiters waiters) {
  asio::post(ex, [ex, waiters = std::move(waiters)]() mutable { deliver_from(ex, std::move(waiters), 0); });
}

}  // namespace

WakeBatch::~WakeBatch() {
  if (detail::tls_wake_batch == this) detail::tls_wake_batch = nullptr;
  // One post per executor, in the order the wake-ups were granted; the
  // usual batch, all for one executor, is posted as it is.
  while (!granted_.empty()) {
    const asio::any_io_executor ex = granted_.front()->executor_;
    const bool one_executor = std::all_of(granted_.begin(), granted_.end(), [&](const auto& w) { return w->executor_ == ex; });
    if (one_executor) {
      post_deliveries(ex, std::move(granted_));
      return;
    }
    Waiters same;
    Waiters rest;
    for (auto& w : granted_) (w->executor_ == ex ? same : rest).push_back(std::move(w));
    granted_ = std::move(rest);
    post_deliveries(ex, std::move(same));
  }
}

Notification::Notification() : state_(std::make_shared<detail::NotifyState>()) {}

Notification::~Notification() {
  std::lock_guard<AdaptiveMutex> lock(state_->mutex);
  state_->closed = true;
  state_->wake_all_locked(asio::error::operation_aborted);
}

void Notification::notify_one() {
  std::lock_guard<AdaptiveMutex> lock(state_->mutex);
  state_->release_permit_locked();
}

void Notification::notify_waiters() {
  std::lock_guard<AdaptiveMutex> lock(state_->mutex);
  state_->generation.fetch_add(1, std::memory_order_release);
  state_->wake_all_locked({});
}

bool Notification::try_acquire() {
  std::lock_guard<AdaptiveMutex> lock(state_->mutex);
  if (!state_->permit) return false;
  state_->permit = false;
  return true;
}

NotifyTicket Notification::arm() const {
  // Acquire, paired with the increment: a ticket that already counts a
  // broadcast also sees what the notifier changed before it.
  return NotifyTicket{state_->generation.load(std::memory_order_acquire)};
}

}  // namespace corvane::core
