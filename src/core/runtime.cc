#include "core/runtime.h"

#include "core/stderr_line.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>

namespace corvane::core {

namespace {

// The system keeps 15 bytes of a thread's name.
constexpr std::size_t kThreadNameBytes = 15;

[[noreturn]] void fatal(const char* what) {
  write_stderr_line(std::string("corvane: ") + what);
  std::abort();
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

struct ReportFailure {
  std::string label;
  void operator()(std::exception_ptr e) const {
    if (e) write_stderr_line(label + " failed: " + exception_text(e));
  }
};

}  // namespace

namespace detail {

struct BlockWait {
  // Guarded by RuntimeImpl::block_mutex.
  bool done = false;
  std::exception_ptr error;
};

struct RuntimeImpl {
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  RuntimeImpl(std::string name_in, std::size_t threads_in, std::size_t blocking_in)
      : name(std::move(name_in)),
        threads(threads_in),
        blocking_threads(blocking_in),
        pid(::getpid()),
        ctx(static_cast<int>(threads_in)),
        blocking_ctx(static_cast<int>(blocking_in > 0 ? blocking_in : 1)),
        work(ctx.get_executor()),
        blocking_work(blocking_ctx.get_executor()) {}

  // Stops both contexts and wakes every block_on waiter. Idempotent.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(block_mutex);
      if (!stopped) {
        stopped = true;
        work.reset();
        blocking_work.reset();
      }
      block_cv.notify_all();
    }
    ctx.stop();
    blocking_ctx.stop();
  }

  // Joins every thread still joinable; the caller is not one of them.
  void join_all() {
    std::lock_guard<std::mutex> lock(join_mutex);
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
    for (auto& t : blockers) {
      if (t.joinable()) t.join();
    }
  }

  void detach_all() {
    std::lock_guard<std::mutex> lock(join_mutex);
    for (auto& t : workers) {
      if (t.joinable()) t.detach();
    }
    for (auto& t : blockers) {
      if (t.joinable()) t.detach();
    }
  }

  const std::string name;
  const std::size_t threads;
  const std::size_t blocking_threads;
  const pid_t pid;  // the process that built the runtime

  // Set once by abandon(); after it nothing touches the contexts again.
  std::atomic<bool> abandoned{false};

  // Guards `stopped`, `started`, the work guards and every BlockWait. A leaf lock: no
  // other lock is taken while it is held.
  std::mutex block_mutex;
  std::condition_variable block_cv;
  bool stopped = false;
  std::size_t started = 0;  // threads that have named themselves

  // Guards joining and detaching of `workers` and `blockers` (which are
  // otherwise written only by the constructor). Never held together with
  // block_mutex. Held while joining, so a runtime thread never takes it to
  // join (it would wait for itself); it takes it only to detach.
  std::mutex join_mutex;
  std::vector<std::thread> workers;
  std::vector<std::thread> blockers;

  // Declared after the mutexes and threads, so destroyed before them: the
  // handlers and coroutine frames still queued die first.
  asio::io_context ctx;
  asio::io_context blocking_ctx;
  std::optional<WorkGuard> work;
  std::optional<WorkGuard> blocking_work;
};

}  // namespace detail

namespace {

using detail::RuntimeImpl;

// The runtime whose thread this is, and whether it is a blocking thread.
thread_local const RuntimeImpl* tls_runtime = nullptr;
thread_local bool tls_blocking = false;

// Abandoned runtimes, kept reachable for ever: a forked child must not
// destroy them, and a leak checker should not report them. A lock-free list,
// since a lock could be held by a thread that does not exist in the child.
struct Grave {
  std::shared_ptr<RuntimeImpl> impl;
  Grave* next;
};
std::atomic<Grave*> graveyard{nullptr};

void bury(std::shared_ptr<RuntimeImpl> impl) {
  auto* grave = new Grave{std::move(impl), graveyard.load(std::memory_order_relaxed)};
  while (!graveyard.compare_exchange_weak(grave->next, grave, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void thread_main(std::shared_ptr<RuntimeImpl> impl, bool blocking) {
  const std::string name = impl->name.substr(0, kThreadNameBytes);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
  tls_runtime = impl.get();
  tls_blocking = blocking;
  {
    std::lock_guard<std::mutex> lock(impl->block_mutex);
    ++impl->started;
    impl->block_cv.notify_all();
  }
  asio::io_context& ctx = blocking ? impl->blocking_ctx : impl->ctx;
  for (;;) {
    try {
      ctx.run();
      break;
    } catch (...) {
      // A handler threw; the context carries on with the next one.
      write_stderr_line("corvane runtime " + impl->name + ": handler failed: " +
                        exception_text(std::current_exception()));
    }
  }
  tls_runtime = nullptr;
  // Dropping `impl` here may destroy the runtime, when its owner let go on
  // one of its own threads; this thread has left the io_context by now.
}

}  // namespace

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view label) {
  asio::co_spawn(ex, std::move(task), ReportFailure{std::string(label)});
}

Runtime::Runtime(std::string name, std::size_t threads, std::size_t blocking_threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  impl_ = std::make_shared<RuntimeImpl>(std::move(name), threads, blocking_threads);
  try {
    impl_->workers.reserve(threads);
    for (std::size_t k = 0; k < threads; ++k) impl_->workers.emplace_back(thread_main, impl_, false);
    impl_->blockers.reserve(blocking_threads);
    for (std::size_t k = 0; k < blocking_threads; ++k) impl_->blockers.emplace_back(thread_main, impl_, true);
  } catch (...) {
    impl_->stop();
    impl_->join_all();
    throw;
  }
  // Every thread carries its name before the runtime is handed out.
  std::unique_lock<std::mutex> lock(impl_->block_mutex);
  impl_->block_cv.wait(lock, [&] { return impl_->started == threads + blocking_threads; });
}

Runtime::~Runtime() {
  if (impl_->abandoned.load(std::memory_order_acquire)) return;
  if (running_in_this_thread()) {
    impl_->stop();
    impl_->detach_all();
    return;
  }
  shutdown();
}

const std::string& Runtime::name() const { return impl_->name; }
std::size_t Runtime::thread_count() const { return impl_->threads; }
asio::io_context& Runtime::context() { return impl_->ctx; }
Runtime::executor_type Runtime::executor() const { return impl_->ctx.get_executor(); }
Runtime::strand_type Runtime::make_strand() const { return asio::make_strand(impl_->ctx); }

Runtime::executor_type Runtime::blocking_executor() const {
  if (impl_->blocking_threads == 0) fatal("Runtime::blocking_executor on a runtime built without blocking threads");
  return impl_->blocking_ctx.get_executor();
}

void Runtime::spawn(asio::awaitable<void> task, std::string_view label) {
  // An abandoned runtime's io_context belongs to the parent process.
  if (impl_->abandoned.load(std::memory_order_acquire)) return;
  core::spawn(make_strand(), std::move(task), label);
}

bool Runtime::block_on(asio::awaitable<void> task) {
  RuntimeImpl* impl = impl_.get();
  if (tls_runtime == impl && !tls_blocking) fatal("Runtime::block_on called from one of the runtime's own worker threads");
  if (impl->abandoned.load(std::memory_order_acquire)) return false;
  {
    std::lock_guard<std::mutex> lock(impl->block_mutex);
    if (impl->stopped) return false;
  }
  auto wait = std::make_shared<detail::BlockWait>();
  auto on_done = [impl, wait](std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(impl->block_mutex);
    wait->done = true;
    wait->error = e;
    impl->block_cv.notify_all();
  };
  asio::co_spawn(asio::make_strand(impl->ctx), std::move(task), std::move(on_done));
  std::unique_lock<std::mutex> lock(impl->block_mutex);
  impl->block_cv.wait(lock, [&] { return wait->done || impl->stopped; });
  if (!wait->done) return false;
  if (wait->error) std::rethrow_exception(wait->error);
  return true;
}

void Runtime::shutdown() {
  if (impl_->abandoned.load(std::memory_order_acquire)) return;
  impl_->stop();
  // A thread cannot join itself: from one of the runtime's own threads,
  // stopping is all; the joining is left to a caller on another thread.
  if (!running_in_this_thread()) impl_->join_all();
}

void Runtime::shutdown_background() {
  if (impl_->abandoned.load(std::memory_order_acquire)) return;
  impl_->stop();
  impl_->detach_all();
}

void Runtime::abandon() {
  if (impl_->abandoned.exchange(true, std::memory_order_acq_rel)) return;
  bury(impl_);
  if (::getpid() == impl_->pid) {
    // Not a forked child after all: the threads are real, so let them go
    // (they leave the io_context and exit; nothing is destroyed).
    impl_->stop();
    impl_->detach_all();
  }
}

bool Runtime::running_in_this_thread() const { return tls_runtime == impl_.get(); }

bool Runtime::in_worker_thread() { return tls_runtime != nullptr && !tls_blocking; }

}  // namespace corvane::core
