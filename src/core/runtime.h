// Runtime: N named worker threads, each running an event loop of its own (one
// asio::io_context per thread), an optional pool of blocking threads beside
// them, and the task spawner whose failures are reported rather than dropped.
//
// Why one loop per thread: a connection placed on a loop lives there from
// accept (or connect) to close, so its reads, writes, timers and wake-ups
// never hop threads and no strand is needed to keep them in order. Work that
// must cross loops (a join on one loop waking watchers held on others) goes
// through a loop's batch inbox: any number of tasks queued for one loop
// before it runs them cost one post and at most one thread wake-up.
//
// Contract (which threads may call what):
//   - Any thread may call loop(), next_loop(), executor(), make_strand(),
//     context(), spawn(), Loop::spawn(), Loop::post_batched(), LoopBatch and
//     the const observers at any time while the Runtime object exists.
//     Loop references stay valid as long as the Runtime object (or a task
//     running on the loop) exists.
//   - block_on() may be called from any thread except the runtime's own
//     worker threads (that is a bug and aborts the process: the caller would
//     wait for the threads it occupies). Several threads may block on one
//     runtime at once. It returns as soon as the task completes, or once the
//     runtime is shut down.
//   - shutdown() may be called from any thread, any number of times. From a
//     thread that is not one of the runtime's own it stops every loop and
//     joins every thread before returning. From one of its own threads it
//     only stops the loops and returns: a thread cannot join itself; a
//     later shutdown() or the destructor on another thread joins them.
//   - The destructor shuts down as above; run on one of the runtime's own
//     threads (the last owner let go inside a task), it detaches the threads
//     instead, and the last of them to leave its loop destroys the loops.
//   - shutdown_background() stops the runtime and detaches its threads
//     without waiting for them (for a caller that must not block, such as a
//     thread holding the Python interpreter lock).
//   - abandon() is for a process created by fork(): it forgets the loops
//     and the threads without stopping, joining or destroying anything,
//     since the child shares the parent's epoll sets and must not touch
//     them. The objects are leaked on purpose. In the process that built
//     the runtime it also stops the threads (which then exit without
//     destroying anything). After abandon, spawn, post_batched and block_on
//     run nothing.
//
// After shutdown the loops' io_contexts stay alive (so sockets and timers
// built on them may still be destroyed safely) until the Runtime object is
// destroyed; tasks spawned then never run and are destroyed with the loops.
// When the loops are destroyed, every loop is shut down (its pending handlers
// and coroutine frames destroyed) before any is destroyed, so an object of
// one loop owned by a task of another is never destroyed after its loop.
//
// Each loop's io_context is built with concurrency hint 1: Asio then takes
// the one-thread fast paths (handlers posted from the loop's own thread skip
// the shared queue and its lock, no other thread is woken) but keeps its
// locks, so a socket of one loop may still be used, correctly if slowly,
// from a task on another (context() hands out loop 0's io_context to any
// caller). ASIO_CONCURRENCY_HINT_UNSAFE_IO would drop the reactor's
// per-descriptor lock as well and make such use a data race;
// bench_runtime_loop runs one loop under each hint beside a raw epoll loop,
// for whoever weighs that again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::core {

// co_spawns `task` on `ex` with a completion handler that writes one line,
// "{label} failed: {what}", to standard error when an exception escapes the
// task. Nothing is written when the task returns normally, or when it is
// destroyed unfinished with its io_context.
// REQUIRES: with more than one thread on the context, `ex` is a strand if the
// task uses || / && or cancellation. (A Loop's executor is run by one thread.)
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view label = "corvane task");

class Loop;
class LoopBatch;
class Runtime;

namespace detail {
struct RuntimeImpl;
// The body of a loop's worker thread (runtime.cc).
void run_loop_thread(Loop& loop, const std::string& name);

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::shared_ptr<std::optional<T>> slot) {
  T value = co_await std::move(task);
  slot->emplace(std::move(value));
}

// One unit of batched work, linked into a loop's inbox.
struct LoopTask {
  LoopTask* next = nullptr;
  virtual ~LoopTask() = default;
  virtual void run() = 0;
};

template <class F>
struct LoopTaskFor final : LoopTask {
  explicit LoopTaskFor(F f) : fn(std::move(f)) {}
  void run() override { fn(); }
  F fn;
};

template <class F>
LoopTask* make_loop_task(F&& f) {
  return new LoopTaskFor<std::decay_t<F>>(std::forward<F>(f));
}

// An io_context whose shutdown and destruction of services the runtime can
// order across its loops and its blocking pool (see the header comment).
class LoopContext : public asio::io_context {
 public:
  explicit LoopContext(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  using asio::execution_context::destroy;
  using asio::execution_context::shutdown;
};
}  // namespace detail

// One event loop: an io_context run by exactly one worker thread of a
// Runtime. Built and owned by the Runtime; not copyable or movable.
class Loop {
 public:
  using executor_type = asio::io_context::executor_type;

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  // 0 .. Runtime::loop_count() - 1.
  std::size_t index() const { return index_; }
  asio::io_context& context() { return ctx_; }
  executor_type executor() { return ctx_.get_executor(); }

  // The loops of the runtime this loop belongs to, so that code running on
  // a loop (an accept loop started through block_on, say) can spread work
  // without holding the Runtime: next_loop() is the runtime's own round
  // robin (Runtime::next_loop), sibling(k) its loop k.
  Loop& next_loop() const;
  std::size_t loop_count() const;
  // REQUIRES: k < loop_count()
  Loop& sibling(std::size_t k) const;

  // True on this loop's own thread.
  bool running_in_this_thread() const;
  // Whether a task queued now would be taken soon and without a wake-up of
  // its own: the loop's thread is spinning with nothing to run, or it is
  // parked with tasks already queued (their post is waking it). Not a loop
  // busy running handlers, which would take the task only after them. A
  // hint: the answer may have changed by the time it is used.
  bool takes_tasks_without_post() const {
    return idle_spin_.load(std::memory_order_relaxed) ||
           (inbox_.load(std::memory_order_relaxed) != nullptr && may_park_.load(std::memory_order_relaxed));
  }
  // The loop whose worker thread this is; null on any other thread
  // (blocking threads included).
  static Loop* current();

  // How many drains of the batch inbox other threads posted so far (the
  // drains a loop posts itself, which wake nothing, are not counted): each
  // is one trip through the loop's queue, and at most one thread wake-up. A task
  // queued while the loop's thread is awake (running handlers, or looking
  // for more before it parks) needs none: the thread takes the inbox itself
  // before it parks.
  std::uint64_t drains_posted() const { return drains_posted_.load(std::memory_order_relaxed); }

  // Spawns `task` on this loop, failures reported as core::spawn does.
  void spawn(asio::awaitable<void> task, std::string_view label = "corvane task");

  // Queues `fn` (a callable taking no argument) to run on this loop's
  // thread, in the order queued by any one thread. Callable from any
  // thread, this loop's own included. Tasks queued before the loop gets to
  // them share at most one post: the first task into an empty inbox posts
  // the drain when the loop's thread may be parked, later ones only link
  // themselves in. An exception escaping `fn`
  // is reported as one stderr line and the next task runs. Tasks still
  // queued when the loop is destroyed are destroyed unrun (after every loop
  // of the runtime is shut down). On an abandoned runtime `fn` is destroyed
  // at once.
  template <class F>
  void post_batched(F&& fn) {
    detail::LoopTask* task = detail::make_loop_task(std::forward<F>(fn));
    push_chain(task, task);
  }

 private:
  friend struct detail::RuntimeImpl;
  friend class LoopBatch;
  friend void detail::run_loop_thread(Loop& loop, const std::string& name);

  Loop(detail::RuntimeImpl* runtime, std::size_t index, const std::atomic<bool>* abandoned);

  // Links a chain (newest first, linked through `next` down to `oldest`)
  // into the inbox with one compare-exchange, posting the drain when the
  // inbox was empty and the loop's thread may be parked. Takes ownership of
  // the chain.
  void push_chain(detail::LoopTask* newest, detail::LoopTask* oldest);
  // On the loop's thread: runs everything in the inbox, oldest first.
  void drain();
  // Destroys whatever is queued, unrun; true when there was something.
  bool discard_inbox();

  detail::RuntimeImpl* const runtime_;  // owns this loop
  const std::size_t index_;
  const std::atomic<bool>* const abandoned_;  // the runtime's flag
  // Lock-free (a forked child may find it mid-push by a thread it lacks):
  // a stack of tasks, newest on top; drain() takes it whole and reverses it.
  std::atomic<detail::LoopTask*> inbox_{nullptr};
  // False while the loop's thread is awake and will look at the inbox
  // before it parks; true otherwise (parked, not started, stopped, or a
  // thread that never spins). A push and the park decide with sequentially
  // consistent accesses: the push links its task and then reads this, the
  // park sets this and then reads the inbox, so at least one of them sees
  // the other and the task is never left behind a parked thread.
  std::atomic<bool> may_park_{true};
  // True while the loop's thread spins and its last look found nothing to
  // run (takes_tasks_without_post).
  std::atomic<bool> idle_spin_{false};
  std::atomic<std::uint64_t> drains_posted_{0};
  detail::LoopContext ctx_{1};  // one thread: see the header comment
};

// Work for several loops, gathered anywhere (under a lock, say) and handed
// over in one go: submit() links each loop's tasks into its inbox with one
// compare-exchange and at most one post, so a join that wakes 1,000
// watchers spread over 8 loops costs at most 8 posts. Not thread-safe: one
// thread fills and submits a batch. The destructor submits what is left.
class LoopBatch {
 public:
  LoopBatch() = default;
  ~LoopBatch();
  LoopBatch(const LoopBatch&) = delete;
  LoopBatch& operator=(const LoopBatch&) = delete;

  template <class F>
  void add(Loop& loop, F&& fn) {
    add_task(loop, detail::make_loop_task(std::forward<F>(fn)));
  }
  bool empty() const { return chains_.empty(); }
  // Hands every gathered task to its loop; the batch is empty afterwards.
  void submit();

 private:
  struct Chain {
    Loop* loop;
    detail::LoopTask* newest;
    detail::LoopTask* oldest;
  };
  void add_task(Loop& loop, detail::LoopTask* task);

  std::vector<Chain> chains_;  // one per loop, few: searched linearly
};

// Runs `task` on `loop` and resumes the caller, with the task's value, on
// the caller's own executor. An exception escaping the task is rethrown in
// the caller.
template <class T>
asio::awaitable<T> run_on(Loop& loop, asio::awaitable<T> task) {
  // Bound to a local first: g++ 12 mishandles temporaries inside co_await.
  auto hop = asio::co_spawn(loop.executor(), std::move(task), asio::use_awaitable);
  co_return co_await std::move(hop);
}

class Runtime {
 public:
  using executor_type = asio::io_context::executor_type;
  using strand_type = asio::strand<executor_type>;

  // Starts `threads` worker threads (0: std::thread::hardware_concurrency(),
  // at least 1), each running a loop of its own, and `blocking_threads`
  // blocking threads (0: no blocking pool), every one named `name` (cut to
  // the 15 bytes the system keeps). Each loop's reactor (its epoll set and
  // the descriptors beside it) is built here, not on the loop's first
  // socket: placing a socket on a loop must never need new descriptors,
  // which a process at its descriptor limit cannot have. Throws
  // std::system_error when a reactor cannot be built or a thread cannot be
  // started, after stopping and joining those already started.
  explicit Runtime(std::string name, std::size_t threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string& name() const;
  // Worker threads, which is also the number of loops.
  std::size_t thread_count() const;
  std::size_t loop_count() const { return thread_count(); }

  // REQUIRES: k < loop_count()
  Loop& loop(std::size_t k) const;
  // The loop for a new connection or task: the loops in turn (round robin).
  Loop& next_loop() const;
  // The loop for a short task queued from outside the runtime (post_batched)
  // that may run on any loop: one that takes it soon without a wake-up of
  // its own (Loop::takes_tasks_without_post; the calling thread's last
  // choice is looked at first), otherwise next_loop(). A burst of such tasks then costs one
  // wake-up, not one per loop.
  Loop& awake_loop() const;

  // The first loop's io_context. Code that spreads work over the loops
  // uses next_loop() instead.
  asio::io_context& context();
  // The executor of the next loop in turn (next_loop()).
  executor_type executor() const;
  // A new strand on the next loop in turn. A loop is run by one thread, so
  // its own executor already serializes; the strand is kept for code that
  // names strands.
  strand_type make_strand() const;

  // The blocking pool's executor: work posted there may block its thread
  // (a call that holds the Python interpreter lock, say) without holding up
  // the loops. The pool is one io_context shared by its threads.
  // REQUIRES: the runtime was built with blocking_threads > 0.
  executor_type blocking_executor() const;

  // Spawns `task` on the next loop in turn, failures reported as
  // core::spawn does.
  void spawn(asio::awaitable<void> task, std::string_view label = "corvane task");

  // Runs `task` on the next loop in turn (or on `loop`) while the calling
  // thread waits. Returns true when it completed; false when the runtime
  // was shut down (or abandoned) before it completed. An exception
  // escaping the task is rethrown on the calling thread.
  // REQUIRES: not called from one of this runtime's worker threads.
  bool block_on(asio::awaitable<void> task);
  bool block_on(Loop& loop, asio::awaitable<void> task);
  // As above with the task's value; nullopt when the runtime was shut down
  // before the task completed.
  template <class T>
  std::optional<T> block_on(asio::awaitable<T> task) {
    return block_on(next_loop(), std::move(task));
  }
  template <class T>
  std::optional<T> block_on(Loop& loop, asio::awaitable<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    if (!block_on(loop, detail::store_result(std::move(task), slot))) return std::nullopt;
    return std::move(*slot);
  }

  void shutdown();
  void shutdown_background();
  void abandon();

  // True on one of this runtime's threads (workers or blocking pool).
  bool running_in_this_thread() const;
  // True on a worker thread (not a blocking thread) of any Runtime.
  static bool in_worker_thread();

 private:
  std::shared_ptr<detail::RuntimeImpl> impl_;
};

}  // namespace corvane::core
