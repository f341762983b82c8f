#include "core/runtime.h"

#include "core/forced_unwind.h"
#include "core/spin.h"
#include "core/stderr_line.h"
#include "core/thread_start.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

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
        blocking_ctx(static_cast<int>(blocking_in > 0 ? blocking_in : 1)),
        blocking_work(blocking_ctx.get_executor()) {
    loops.reserve(threads);
    work.reserve(threads);
    for (std::size_t k = 0; k < threads; ++k) {
      loops.emplace_back(new Loop(this, k, &abandoned));
      work.emplace_back(loops.back()->ctx_.get_executor());
      // Asio builds a context's reactor (an epoll set, an eventfd and a
      // timerfd) on its first socket or timer. Built here, so that a
      // socket handed to a loop later (an accepted connection placed on
      // another loop, say) never makes it: that could fail for want of
      // descriptors while a connection is being accepted, which Asio does
      // not survive. A timer takes the reactor into its service.
      asio::steady_timer reactor_now(loops.back()->ctx_);
    }
  }

  // Every loop is shut down before any is destroyed: a task of one loop may
  // own a socket or timer of another, and destroying it needs that loop's
  // services to exist. Batched tasks still queued are destroyed in between,
  // for the same reason.
  ~RuntimeImpl() {
    for (auto& l : loops) l->ctx_.shutdown();
    blocking_ctx.shutdown();
    // A task destroyed here may queue more (a destructor that wakes
    // someone): discard until every inbox stays empty.
    for (bool any = true; any;) {
      any = false;
      for (auto& l : loops) any = l->discard_inbox() || any;
    }
    for (auto& l : loops) l->ctx_.destroy();
    blocking_ctx.destroy();
  }

  // Stops every loop and the pool, and wakes every block_on waiter.
  // Idempotent.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(block_mutex);
      if (!stopped) {
        stopped = true;
        for (auto& w : work) w.reset();
        blocking_work.reset();
      }
      block_cv.notify_all();
    }
    for (auto& l : loops) l->ctx_.stop();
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

  Loop& next_loop() {
    const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
    return *loops[k % loops.size()];
  }

  const std::string name;
  const std::size_t threads;
  const std::size_t blocking_threads;
  const pid_t pid;  // the process that built the runtime

  // Set once by abandon(); after it nothing touches the loops again.
  std::atomic<bool> abandoned{false};
  // Round-robin position of next_loop().
  std::atomic<std::size_t> next{0};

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

  // Declared after the mutexes and threads, so destroyed before them. Set
  // by the constructor, never resized.
  std::vector<std::unique_ptr<Loop>> loops;
  detail::LoopContext blocking_ctx;
  std::vector<std::optional<WorkGuard>> work;  // one per loop
  std::optional<WorkGuard> blocking_work;
};

}  // namespace detail

namespace {

using detail::RuntimeImpl;

// The runtime whose thread this is, whether it is a blocking thread, and
// the loop a worker runs.
thread_local const RuntimeImpl* tls_runtime = nullptr;
thread_local bool tls_blocking = false;
thread_local Loop* tls_loop = nullptr;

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

// Runs `ctx` until it stops; a handler that throws is reported and the
// context carries on with the next one.
CORVANE_CATCHES_FORCED_UNWIND void run_reporting(asio::io_context& ctx, const std::string& name) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      write_stderr_line("corvane runtime " + name + ": handler failed: " + exception_text(std::current_exception()));
    }
  }
}

// `loop` is null for a blocking thread.
void thread_main(std::shared_ptr<RuntimeImpl> impl, Loop* loop) {
  const std::string name = impl->name.substr(0, kThreadNameBytes);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
  tls_runtime = impl.get();
  tls_blocking = loop == nullptr;
  tls_loop = loop;
  {
    std::lock_guard<std::mutex> lock(impl->block_mutex);
    ++impl->started;
    impl->block_cv.notify_all();
  }
  if (loop != nullptr) {
    detail::run_loop_thread(*loop, impl->name);
  } else {
    run_reporting(impl->blocking_ctx, impl->name);
  }
  tls_runtime = nullptr;
  tls_loop = nullptr;
  // Dropping `impl` here may destroy the runtime, when its owner let go on
  // one of its own threads; this thread has left its loop by now.
}

}  // namespace

namespace detail {

// Runs a loop's context as run() would, but after its last ready handler
// looks for more for a short while before it parks (core/spin.h), taking
// the batch inbox itself while it looks: a task queued then costs its
// pusher no post and the reactor no interrupt (an epoll_ctl under the
// context's lock, which this thread would then wait for). Ends when the
// context is stopped or has no work left.
// A loop allowed on one CPU only runs as run() does: there nothing would
// come during a spin.
CORVANE_CATCHES_FORCED_UNWIND void run_loop_thread(Loop& loop, const std::string& name) {
  asio::io_context& ctx = loop.ctx_;
  if (!spinning_helps()) {
    run_reporting(ctx, name);
    return;
  }
  // However this thread leaves, a later push posts its drain.
  struct Parked {
    Loop& loop;
    ~Parked() {
      loop.idle_spin_.store(false, std::memory_order_relaxed);
      loop.may_park_.store(true);
    }
  } parked{loop};
  // The drain goes through the context (a post from its own thread, which
  // interrupts nothing) so that the tasks run inside it, as handlers, with
  // its recycled handler and coroutine memory.
  auto look = [&] {
    if (loop.inbox_.load(std::memory_order_relaxed) != nullptr) asio::post(ctx, [&loop] { loop.drain(); });
    const bool ran = ctx.poll() > 0;
    loop.idle_spin_.store(!ran, std::memory_order_relaxed);
    return ran;
  };
  for (;;) {
    try {
      for (;;) {
        loop.may_park_.store(false, std::memory_order_relaxed);
        // Each look runs the queued tasks, the ready handlers and the
        // reactor without blocking; the spin's looks, then a blocking wait.
        if (spin_until_ready(kLoopSpin, look)) continue;
        if (ctx.stopped()) return;
        loop.idle_spin_.store(false, std::memory_order_relaxed);
        // A push from here on posts; one that came before is seen here.
        loop.may_park_.store(true);
        if (loop.inbox_.load() != nullptr) {
          asio::post(ctx, [&loop] { loop.drain(); });
          continue;
        }
        if (ctx.run_one() == 0) return;
      }
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      write_stderr_line("corvane runtime " + name + ": handler failed: " + exception_text(std::current_exception()));
    }
  }
}

}  // namespace detail

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view label) {
  asio::co_spawn(ex, std::move(task), ReportFailure{std::string(label)});
}

// ---- Loop ------------------------------------------------------------------------------

Loop::Loop(detail::RuntimeImpl* runtime, std::size_t index, const std::atomic<bool>* abandoned)
    : runtime_(runtime), index_(index), abandoned_(abandoned) {}

Loop& Loop::next_loop() const { return runtime_->next_loop(); }
std::size_t Loop::loop_count() const { return runtime_->loops.size(); }
Loop& Loop::sibling(std::size_t k) const { return *runtime_->loops.at(k); }

Loop::~Loop() { (void)discard_inbox(); }

bool Loop::running_in_this_thread() const { return tls_loop == this; }

Loop* Loop::current() { return tls_loop; }

void Loop::spawn(asio::awaitable<void> task, std::string_view label) {
  if (abandoned_->load(std::memory_order_acquire)) return;
  core::spawn(executor(), std::move(task), label);
}

void Loop::push_chain(detail::LoopTask* newest, detail::LoopTask* oldest) {
  if (abandoned_->load(std::memory_order_acquire)) {
    // The loop belongs to the parent process: the tasks are the caller's
    // own objects, so destroy them here, unrun.
    while (newest != nullptr) {
      std::unique_ptr<detail::LoopTask> task(newest);
      newest = newest == oldest ? nullptr : newest->next;
    }
    return;
  }
  detail::LoopTask* head = inbox_.load(std::memory_order_relaxed);
  do {
    oldest->next = head;
  } while (!inbox_.compare_exchange_weak(head, newest, std::memory_order_seq_cst, std::memory_order_relaxed));
  // Only the push that found the inbox empty may post: until the inbox is
  // taken, every later push rides on it. An awake loop takes the inbox
  // before it parks, so the push posts only when the loop may be parked.
  if (head == nullptr && may_park_.load()) {
    drains_posted_.fetch_add(1, std::memory_order_relaxed);
    asio::post(ctx_.get_executor(), [this] { drain(); });
  }
}

CORVANE_CATCHES_FORCED_UNWIND void Loop::drain() {
  detail::LoopTask* taken = inbox_.exchange(nullptr, std::memory_order_acquire);
  // Newest first as taken; reverse so tasks run in the order queued.
  detail::LoopTask* ordered = nullptr;
  while (taken != nullptr) {
    detail::LoopTask* next = taken->next;
    taken->next = ordered;
    ordered = taken;
    taken = next;
  }
  while (ordered != nullptr) {
    std::unique_ptr<detail::LoopTask> task(ordered);
    ordered = ordered->next;
    try {
      task->run();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      write_stderr_line("corvane loop task failed: " + exception_text(std::current_exception()));
    }
  }
}

bool Loop::discard_inbox() {
  detail::LoopTask* taken = inbox_.exchange(nullptr, std::memory_order_acquire);
  const bool any = taken != nullptr;
  while (taken != nullptr) {
    std::unique_ptr<detail::LoopTask> task(taken);
    taken = taken->next;
  }
  return any;
}

// ---- LoopBatch --------------------------------------------------------------------------

LoopBatch::~LoopBatch() { submit(); }

void LoopBatch::add_task(Loop& loop, detail::LoopTask* task) {
  for (Chain& c : chains_) {
    if (c.loop == &loop) {
      task->next = c.newest;
      c.newest = task;
      return;
    }
  }
  task->next = nullptr;
  chains_.push_back(Chain{&loop, task, task});
}

void LoopBatch::submit() {
  std::vector<Chain> chains = std::move(chains_);
  chains_.clear();
  for (const Chain& c : chains) c.loop->push_chain(c.newest, c.oldest);
}

// ---- Runtime -----------------------------------------------------------------------------

Runtime::Runtime(std::string name, std::size_t threads, std::size_t blocking_threads) {
  if (threads == 0) threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  impl_ = std::make_shared<RuntimeImpl>(std::move(name), threads, blocking_threads);
  try {
    impl_->workers.reserve(threads);
    for (std::size_t k = 0; k < threads; ++k) {
      impl_->workers.push_back(start_thread(thread_main, impl_, impl_->loops[k].get()));
    }
    impl_->blockers.reserve(blocking_threads);
    for (std::size_t k = 0; k < blocking_threads; ++k) {
      impl_->blockers.push_back(start_thread(thread_main, impl_, nullptr));
    }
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
Loop& Runtime::loop(std::size_t k) const { return *impl_->loops.at(k); }
Loop& Runtime::next_loop() const { return impl_->next_loop(); }

Loop& Runtime::awake_loop() const {
  // Each calling thread looks first at the loop it chose last, which a
  // burst of its tasks keeps awake, and no loop is favoured over the others.
  thread_local std::size_t last = 0;
  const std::size_t n = impl_->loops.size();
  for (std::size_t k = 0; k < n; ++k) {
    Loop& l = *impl_->loops[(last + k) % n];
    if (l.takes_tasks_without_post()) {
      last = l.index();
      return l;
    }
  }
  Loop& l = impl_->next_loop();
  last = l.index();
  return l;
}
asio::io_context& Runtime::context() { return impl_->loops.front()->context(); }
Runtime::executor_type Runtime::executor() const { return next_loop().executor(); }
Runtime::strand_type Runtime::make_strand() const { return asio::make_strand(next_loop().executor()); }

Runtime::executor_type Runtime::blocking_executor() const {
  if (impl_->blocking_threads == 0) fatal("Runtime::blocking_executor on a runtime built without blocking threads");
  return impl_->blocking_ctx.get_executor();
}

void Runtime::spawn(asio::awaitable<void> task, std::string_view label) {
  // An abandoned runtime's loops belong to the parent process.
  if (impl_->abandoned.load(std::memory_order_acquire)) return;
  next_loop().spawn(std::move(task), label);
}

bool Runtime::block_on(asio::awaitable<void> task) { return block_on(next_loop(), std::move(task)); }

bool Runtime::block_on(Loop& loop, asio::awaitable<void> task) {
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
  asio::co_spawn(loop.executor(), std::move(task), std::move(on_done));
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
    // (they leave their loops and exit; nothing is destroyed).
    impl_->stop();
    impl_->detach_all();
  }
}

bool Runtime::running_in_this_thread() const { return tls_runtime == impl_.get(); }

bool Runtime::in_worker_thread() { return tls_runtime != nullptr && !tls_blocking; }

}  // namespace corvane::core
