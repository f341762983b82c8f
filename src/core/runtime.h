// Runtime: an asio::io_context run by N named worker threads, with an
// optional pool of blocking threads beside it, plus the task spawner whose
// failures are reported rather than dropped.
//
// Contract (which threads may call what):
//   - Any thread may call executor(), make_strand(), context(), spawn() and
//     the const observers at any time while the Runtime object exists.
//   - block_on() may be called from any thread except the runtime's own
//     worker threads (that is a bug and aborts the process: the caller would
//     wait for the threads it occupies). Several threads may block on one
//     runtime at once. It returns as soon as the task completes, or once the
//     runtime is shut down.
//   - shutdown() may be called from any thread, any number of times. From a
//     thread that is not one of the runtime's own it stops the io_context and
//     joins every thread before returning. From one of its own threads it
//     only stops the io_context and returns: a thread cannot join itself; a
//     later shutdown() or the destructor on another thread joins them.
//   - The destructor shuts down as above; run on one of the runtime's own
//     threads (the last owner let go inside a task), it detaches the threads
//     instead, and the last of them to leave the io_context destroys it.
//   - shutdown_background() stops the runtime and detaches its threads
//     without waiting for them (for a caller that must not block, such as a
//     thread holding the Python interpreter lock).
//   - abandon() is for a process created by fork(): it forgets the
//     io_context and the threads without stopping, joining or destroying
//     anything, since the child shares the parent's epoll set and must not
//     touch it. The objects are leaked on purpose. In the process that built
//     the runtime it also stops the threads (which then exit without
//     destroying anything).
//
// After shutdown the io_context stays alive (so sockets and timers built on
// it may still be destroyed safely) until the Runtime object is destroyed;
// tasks spawned then never run and are destroyed with the io_context.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace corvane::core {

// co_spawns `task` on `ex` with a completion handler that writes one line,
// "{label} failed: {what}", to standard error when an exception escapes the
// task. Nothing is written when the task returns normally, or when it is
// destroyed unfinished with its io_context.
// REQUIRES: with more than one thread on the context, `ex` is a strand if the
// task uses || / && or cancellation.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view label = "corvane task");

namespace detail {
struct RuntimeImpl;

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::shared_ptr<std::optional<T>> slot) {
  T value = co_await std::move(task);
  slot->emplace(std::move(value));
}
}  // namespace detail

class Runtime {
 public:
  using executor_type = asio::io_context::executor_type;
  using strand_type = asio::strand<executor_type>;

  // Starts `threads` worker threads (0: std::thread::hardware_concurrency(),
  // at least 1) and `blocking_threads` blocking threads (0: no blocking
  // pool), every one named `name` (cut to the 15 bytes the system keeps).
  // Throws std::system_error when a thread cannot be started, after stopping
  // and joining those already started.
  explicit Runtime(std::string name, std::size_t threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string& name() const;
  std::size_t thread_count() const;

  asio::io_context& context();
  executor_type executor() const;
  // A new strand on the io_context: the home of one task or one socket.
  strand_type make_strand() const;

  // The blocking pool's executor: work posted there may block its thread
  // (a call that holds the Python interpreter lock, say) without holding up
  // the I/O workers.
  // REQUIRES: the runtime was built with blocking_threads > 0.
  executor_type blocking_executor() const;

  // Spawns `task` on a new strand, failures reported as core::spawn does.
  void spawn(asio::awaitable<void> task, std::string_view label = "corvane task");

  // Runs `task` on a new strand of this runtime while the calling thread
  // waits. Returns true when it completed; false when the runtime was shut
  // down (or abandoned) before it completed. An exception escaping the task
  // is rethrown on the calling thread.
  // REQUIRES: not called from one of this runtime's worker threads.
  bool block_on(asio::awaitable<void> task);
  // As above with the task's value; nullopt when the runtime was shut down
  // before the task completed.
  template <class T>
  std::optional<T> block_on(asio::awaitable<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    if (!block_on(detail::store_result(std::move(task), slot))) return std::nullopt;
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
