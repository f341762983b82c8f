#include "core/notification.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>

namespace corvane::core {

namespace detail {

// Keeps the list of waits pending on one execution context, so that when
// the context is destroyed the waits still queued on some Notification are
// taken out of its queue and their handlers (coroutine frames) destroyed
// with the context, as Asio does with its own pending operations. Without
// it a later notify would post to a destroyed context.
//
// It also keeps their deadlines: a heap of the pending waits that have one,
// earliest first, and one timer, set for the earliest or later. A wait that
// ends otherwise only leaves the heap: the timer, when it fires before any
// deadline has passed, is set again for the heap's new first; it is
// cancelled only when the heap empties, since an armed timer keeps its
// context's run() from returning.
class NotifyService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit NotifyService(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  ~NotifyService() override { services_destroyed.fetch_add(1, std::memory_order_release); }

  // Bumped as any service goes, so that a thread's cached lookup (below)
  // never outlives the service it found.
  static inline std::atomic<std::uint64_t> services_destroyed{0};

  void add(NotifyWaiter* w, TimePoint deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.push_back(*w);
    if (deadline == TimePoint::max()) return;
    w->deadline_ = deadline;
    heap_push_locked(w);
    if (deadline < armed_for_) arm_locked(deadline, &w->executor_);
  }

  void remove(NotifyWaiter* w) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.erase(*w);
    if (w->heap_slot_ == NotifyWaiter::kNoSlot) return;
    heap_erase_locked(w);
    if (heap_.empty() && timer_) {
      timer_->cancel();
      armed_for_ = TimePoint::max();
    }
  }

 private:
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (NotifyWaiter* w : heap_) w->heap_slot_ = NotifyWaiter::kNoSlot;
      heap_.clear();
      // Its pending wait, if any, was destroyed with the reactor's
      // operations (a reactor made after this service shuts down first),
      // or is cancelled here and its handler destroyed by the scheduler.
      timer_.reset();
      armed_for_ = TimePoint::max();
    }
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

  // Sets the timer for `when`. Made on first use, with the first arming
  // wait's executor (`ex`), untracked, as the pending waits count as work
  // already. Any executor of this context serves (the timer's handler only
  // takes the lock and posts each expiry to its own wait's executor); a
  // loop's waits run on its plain executor, so the timer keeps no strand or
  // other wrapper of one wait alive there.
  // REQUIRES: mutex_ held; `ex` given unless the timer exists (fire()).
  void arm_locked(TimePoint when, const asio::any_io_executor* ex = nullptr) {
    if (!timer_) timer_.emplace(asio::prefer(*ex, asio::execution::outstanding_work.untracked));
    timer_->expires_at(when);
    armed_for_ = when;
    timer_->async_wait([this](std::error_code ec) {
      if (!ec) fire();
    });
  }

  // The timer fired: every wait whose deadline has passed leaves the heap
  // and expires on its own executor (where a wake-up already handed to it
  // still wins); the timer is set again for the earliest left. A post that
  // fails (no memory) throws out of this handler, and the waits not posted
  // by then end only by a wake-up, a cancellation or their context's end.
  void fire() {
    std::vector<std::pair<std::weak_ptr<NotifyWaiter>, asio::any_io_executor>> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      armed_for_ = TimePoint::max();
      const TimePoint now = Clock::now();
      try {
        while (!heap_.empty() && heap_.front()->deadline_ <= now) {
          NotifyWaiter* w = heap_.front();
          // Read under this lock: a wait resets its executor only after it
          // has left the heap (remove() above). Taken out only once held
          // here, so that a failed allocation loses no deadline.
          due.emplace_back(w->weak_from_this(), w->executor_);
          heap_erase_locked(w);
        }
      } catch (...) {
        if (!heap_.empty()) arm_locked(heap_.front()->deadline_);
        throw;
      }
      if (!heap_.empty()) arm_locked(heap_.front()->deadline_);
    }
    for (auto& [waiter, ex] : due) {
      asio::post(ex, [waiter = std::move(waiter)] {
        if (auto w = waiter.lock()) w->expire();
      });
    }
  }

  // A binary heap of raw pointers, each waiter knowing its slot; a waiter
  // leaves it (remove) before it is destroyed.
  // REQUIRES (all three): mutex_ held.
  void heap_push_locked(NotifyWaiter* w) {
    heap_.push_back(w);  // first: a failed push leaves the waiter out of the heap
    w->heap_slot_ = heap_.size() - 1;
    sift_up_locked(w->heap_slot_);
  }

  void heap_erase_locked(NotifyWaiter* w) {
    const std::size_t slot = w->heap_slot_;
    w->heap_slot_ = NotifyWaiter::kNoSlot;
    NotifyWaiter* last = heap_.back();
    heap_.pop_back();
    if (last == w) return;
    heap_[slot] = last;
    last->heap_slot_ = slot;
    sift_up_locked(slot);
    sift_down_locked(last->heap_slot_);
  }

  void sift_up_locked(std::size_t k) {
    while (k > 0) {
      const std::size_t parent = (k - 1) / 2;
      if (!(heap_[k]->deadline_ < heap_[parent]->deadline_)) return;
      swap_slots_locked(k, parent);
      k = parent;
    }
  }

  void sift_down_locked(std::size_t k) {
    for (;;) {
      std::size_t first = k;
      for (std::size_t c = 2 * k + 1; c <= 2 * k + 2 && c < heap_.size(); ++c) {
        if (heap_[c]->deadline_ < heap_[first]->deadline_) first = c;
      }
      if (first == k) return;
      swap_slots_locked(k, first);
      k = first;
    }
  }

  void swap_slots_locked(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->heap_slot_ = a;
    heap_[b]->heap_slot_ = b;
  }

  // Guards waiters_, the heap, the timer and the waiters' service fields.
  // Never held with a Notification's mutex.
  std::mutex mutex_;
  IntrusiveList<NotifyWaiter, &NotifyWaiter::service_links_> waiters_;
  std::vector<NotifyWaiter*> heap_;
  std::optional<asio::steady_timer> timer_;
  TimePoint armed_for_ = TimePoint::max();  // the timer's expiry while a wait of it is pending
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

namespace {

// The context's NotifyService, looked up once per thread and context: a
// loop's waits all find their context's at once. The cache is checked
// against the count of services destroyed, so that a context destroyed
// and another built at its address is never taken for the old one.
NotifyService& service_of(const asio::any_io_executor& executor) {
  struct Cached {
    asio::execution_context* context = nullptr;
    NotifyService* service = nullptr;
    std::uint64_t destroyed = 0;
  };
  thread_local Cached cached;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  const std::uint64_t destroyed = NotifyService::services_destroyed.load(std::memory_order_acquire);
  if (cached.context != &context || cached.destroyed != destroyed) {
    cached = Cached{&context, &asio::use_service<NotifyService>(context), destroyed};
  }
  return *cached.service;
}

}  // namespace

NotifyWaiter::NotifyWaiter(std::shared_ptr<NotifyState> state, asio::any_io_executor executor,
                           asio::cancellation_slot slot)
    : state_(std::move(state)), executor_(std::move(executor)), slot_(slot), service_(&service_of(executor_)) {}

NotifyWaiter::~NotifyWaiter() {
  if (!delivered_) service_->remove(this);
}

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
  // The deadline is kept from the start, whether or not the wait queues:
  // one lock of the service for both, and a wait granted at once leaves
  // the heap as it is delivered.
  service_->add(this, deadline);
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
    } else if (expired_early_) {
      grant_locked(shared_from_this(), asio::error::timed_out, false);
    } else {
      phase_ = Phase::queued;
      state_->enqueue_locked(shared_from_this());
    }
  }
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
  service_->remove(this);  // before the executor goes (the service reads it)
  delivered_ = true;
  if (slot_.is_connected()) slot_.clear();
  executor_ = asio::any_io_executor();  // the wait no longer counts as work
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
  // Before the wait has queued (started on another thread than its
  // executor's, the timer fired in between): start() ends it instead.
  if (phase_ == Phase::idle) expired_early_ = true;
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
