/*
 * Wakes parked waiters and releases evicted deltas once the registry lock is gone, grouping
 * loop-bound callbacks into one batch per call.
 */
#include "registry/delta.h"

#include "core/runtime.h"


namespace corvane::registry {

void Waker::signal_into(const std::shared_ptr<Waker>& waker, core::LoopBatch& batch) {
  if (waker->loop_ == nullptr) {
    waker->signal();
    return;
  }
  waker->signalled_.store(true, std::memory_order_release);
  // The lambda's copy of the shared_ptr keeps the waker alive until its loop runs the callback.
  if (waker->on_signal_) batch.add(*waker->loop_, [waker] { waker->on_signal_(); });
}

void Deferred::finish() {
  // Taken out first, so that a waker's callback sees an empty Deferred.
  auto lists = std::move(waiters);
  auto released = std::move(evicted);
  // A moved-from vector is only valid, not guaranteed empty, so clearing makes empty() true
  // afterwards.
  waiters.clear();
  evicted.clear();
  core::LoopBatch batch;
  for (auto& list : lists) {
    for (auto& weak : list) {
      if (auto waker = weak.lock()) Waker::signal_into(waker, batch);
    }
  }
  // Submitted only after every signal is stored.
  batch.submit();
  // Evicted deltas are released last, after all wake-ups have been sent.
  released.clear();
}

}  // namespace corvane::registry
