#include "core/blocking_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/forced_unwind.h"
#include "core/spin.h"
#include "core/stderr_line.h"
#include "core/thread_start.h"

namespace corvane::core {

namespace {
constexpr std::size_t kThreadNameBytes = 15;
thread_local bool tls_pool_thread = false;
}  // namespace

void detail::BlockingJob::refuse(std::exception_ptr failure) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  write_stderr_line("corvane blocking pool: cannot start a thread: " + what);
}

struct BlockingPool::Impl {
  Impl(std::string name_in, std::size_t max_in, std::chrono::milliseconds keep_in)
      : name(std::move(name_in)), max_threads(max_in == 0 ? 1 : max_in), keep_alive(keep_in) {}

  const std::string name;
  const std::size_t max_threads;
  const std::chrono::milliseconds keep_alive;

  // Guards everything below. Leaf.
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::unique_ptr<detail::BlockingJob>> queue;
  std::size_t threads = 0;   // started, not yet exited
  std::size_t idle = 0;      // waiting on work_ready
  std::size_t spinning = 0;  // looking at `queued` before they park (at most one)
  bool stopping = false;
  // queue.size(), for a spinning thread to look at without the lock.
  std::atomic<std::size_t> queued{0};
};

namespace {

// Jobs whose thread was ended inside run() (a forced unwind: the thread
// called pthread_exit, or the Python interpreter ended it while finalizing).
// Such a job is not destroyed on the dying thread, where its destructor
// could race the threads that share what it holds; it stays reachable
// here for ever, so leak checkers do not report it. Lock-free: pushed from
// threads that are ending.
std::atomic<detail::BlockingJob*> g_abandoned_jobs{nullptr};

void keep_abandoned(std::unique_ptr<detail::BlockingJob> job) {
  detail::BlockingJob* j = job.release();
  j->abandoned_next = g_abandoned_jobs.load(std::memory_order_relaxed);
  while (!g_abandoned_jobs.compare_exchange_weak(j->abandoned_next, j, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
  }
}

void worker(std::shared_ptr<BlockingPool::Impl> impl);

// Starts one more thread: null, or why it could not be started (nothing
// escapes: this also runs while a forced unwind is in flight).
// REQUIRES: impl->mutex held; impl->threads < impl->max_threads
std::exception_ptr start_worker(const std::shared_ptr<BlockingPool::Impl>& impl) {
  ++impl->threads;
  try {
    start_thread(worker, impl).detach();
  } catch (...) {
    --impl->threads;
    return std::current_exception();
  }
  return nullptr;
}

CORVANE_CATCHES_FORCED_UNWIND void worker(std::shared_ptr<BlockingPool::Impl> impl) {
  const std::string name = impl->name.substr(0, kThreadNameBytes);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
  tls_pool_thread = true;
  std::unique_lock<std::mutex> lock(impl->mutex);
  bool spun = false;
  for (;;) {
    if (impl->queue.empty()) {
      if (impl->stopping) break;
      if (!spun && impl->spinning == 0) {
        // One thread of the pool looks for the next job a little before it
        // parks (core/spin.h): a request answered now is often followed by
        // the next one within a round trip. A job submitted meanwhile wakes
        // nobody: this thread takes it.
        ++impl->spinning;
        lock.unlock();
        (void)spin_until_ready(kPoolSpin, [&] { return impl->queued.load(std::memory_order_acquire) != 0; });
        lock.lock();
        --impl->spinning;
        spun = true;
        continue;
      }
      spun = false;
      ++impl->idle;
      const bool woke = impl->work_ready.wait_for(lock, impl->keep_alive,
                                                  [&] { return !impl->queue.empty() || impl->stopping; });
      --impl->idle;
      if (!woke) break;  // idle for keep_alive: leave
      continue;
    }
    spun = false;
    std::unique_ptr<detail::BlockingJob> job = std::move(impl->queue.front());
    impl->queue.pop_front();
    impl->queued.store(impl->queue.size(), std::memory_order_release);
    lock.unlock();
    try {
      job->run();
    } catch (const abi::__forced_unwind&) {
      keep_abandoned(std::move(job));
      lock.lock();
      --impl->threads;
      // The queue may have counted on this thread.
      if (impl->queue.size() > impl->idle + impl->spinning && impl->threads < impl->max_threads) {
        (void)start_worker(impl);
      }
      lock.unlock();
      throw;
    } catch (...) {
      write_stderr_line("corvane blocking pool " + impl->name + ": a job failed");
    }
    job.reset();  // destroyed without the lock: its destructor may submit more
    lock.lock();
  }
  --impl->threads;
  // The last thread out of a stopped pool destroys what is still queued.
  std::deque<std::unique_ptr<detail::BlockingJob>> left;
  if (impl->stopping && impl->threads == 0) {
    left.swap(impl->queue);
    impl->queued.store(0, std::memory_order_release);
  }
  lock.unlock();
}

}  // namespace

BlockingPool::BlockingPool(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : impl_(std::make_shared<Impl>(std::move(name), max_threads, keep_alive)) {}

BlockingPool::~BlockingPool() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->stopping = true;
  impl_->work_ready.notify_all();
}

void BlockingPool::submit_job(std::unique_ptr<detail::BlockingJob> job) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->queue.push_back(std::move(job));
  impl_->queued.store(impl_->queue.size(), std::memory_order_release);
  // A spinning thread takes the job without a wake-up.
  if (impl_->spinning >= impl_->queue.size()) return;
  // Every idle thread may already have been handed a job it has not taken
  // yet: grow unless there are more idle threads than queued jobs.
  if (impl_->spinning + impl_->idle >= impl_->queue.size() || impl_->threads >= impl_->max_threads) {
    // Woken after the unlock, the thread does not block on the mutex first.
    lock.unlock();
    impl_->work_ready.notify_one();
    return;
  }
  std::exception_ptr failure = start_worker(impl_);
  if (!failure) return;
  if (impl_->threads == 0) {
    std::unique_ptr<detail::BlockingJob> unrun = std::move(impl_->queue.back());
    impl_->queue.pop_back();
    impl_->queued.store(impl_->queue.size(), std::memory_order_release);
    lock.unlock();
    unrun->refuse(failure);
    return;
  }
  // Some thread will get to it.
  lock.unlock();
  impl_->work_ready.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->threads;
}

std::size_t BlockingPool::idle() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->idle;
}

std::size_t BlockingPool::max_threads() const { return impl_->max_threads; }

bool BlockingPool::in_pool_thread() { return tls_pool_thread; }

}  // namespace corvane::core
