// BlockingPool: threads for work that may block (a Python handler waiting on
// an Event with the interpreter lock released, a nested synchronous call),
// growing on demand so that one blocked job never holds up another.
//
// A submitted job runs at once on an idle thread if there is one; otherwise
// a new thread is started for it, up to `max_threads`; only beyond that does
// it queue for the next thread to come free. A thread that has been idle for
// `keep_alive` exits, so a burst leaves no lasting crowd of threads. One
// thread that has just finished a job spins for `kPoolSpin` (core/spin.h)
// before it parks, and takes a job submitted meanwhile without a wake-up.
// Every thread is named `name` (cut to the 15 bytes the system keeps).
//
// Contract: submit() and the observers may be called from any thread. The
// destructor stops accepting work and lets the threads finish what is queued
// and exit on their own (detached: it never waits, so it may run on one of
// the pool's own threads); jobs still queued when the last thread leaves are
// destroyed unrun. In a process created by fork() the pool's threads do not
// exist: a child must leave an inherited pool alone (abandon, never destroy).
//
// Locks: Impl::mutex guards the queue and the thread counts; a leaf, never
// held while a job runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/forced_unwind.h"

namespace corvane::core {

namespace detail {
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
  // Called instead of run() when no thread could be started for the job.
  virtual void refuse(std::exception_ptr failure);
  // Link in the list of jobs whose thread was ended mid-run (blocking_pool.cc).
  BlockingJob* abandoned_next = nullptr;
};

template <class F>
struct BlockingJobFor final : BlockingJob {
  explicit BlockingJobFor(F f) : fn(std::move(f)) {}
  void run() override { fn(); }
  F fn;
};
}  // namespace detail

class BlockingPool {
 public:
  // A burst of handlers blocked on one another can need many threads; past
  // this many, jobs queue (and can deadlock only if this many block on one
  // another at once).
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::seconds kDefaultKeepAlive{10};

  explicit BlockingPool(std::string name, std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = kDefaultKeepAlive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` (callable with no argument, move-only allowed) on a pool
  // thread. An exception escaping `fn` is written as one stderr line, as is
  // the failure to start a thread when the pool has none (the job is then
  // destroyed unrun).
  template <class F>
  void submit(F&& fn) {
    submit_job(std::unique_ptr<detail::BlockingJob>(new detail::BlockingJobFor<std::decay_t<F>>(std::forward<F>(fn))));
  }

  // Queues `job`; when the pool has no thread and cannot start one, calls
  // job->refuse() instead (on the calling thread, without the lock).
  void submit_job(std::unique_ptr<detail::BlockingJob> job);

  std::size_t threads() const;  // started and not yet exited
  std::size_t idle() const;     // parked, waiting for work (a spinning thread is not counted)
  std::size_t max_threads() const;

  // True on a thread of any BlockingPool.
  static bool in_pool_thread();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace detail {
// The job of run_blocking: runs `fn`, then posts the coroutine's handler
// with the value or the exception to the handler's own executor.
template <class F, class Handler>
struct AwaitedJob final : BlockingJob {
  using R = std::invoke_result_t<F&>;
  AwaitedJob(F f, Handler h) : fn(std::move(f)), handler(std::move(h)) {}
  CORVANE_CATCHES_FORCED_UNWIND void run() override {
    std::exception_ptr failure;
    R value{};
    try {
      value = fn();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    complete(std::move(failure), std::move(value));
  }
  void refuse(std::exception_ptr failure) override { complete(std::move(failure), R{}); }
  // The exception moves to the awaiting thread whole: this thread keeps no
  // reference to it, so it is destroyed where it is handled.
  void complete(std::exception_ptr failure, R value) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), failure = std::move(failure), v = std::move(value)]() mutable {
      std::move(h)(std::move(failure), std::move(v));
    });
  }
  F fn;
  Handler handler;
};
}  // namespace detail

// Runs `fn` on `pool` and resumes the awaiting coroutine with its value on
// the coroutine's own executor. An exception thrown by `fn`, or the failure
// to start a thread for it, is rethrown in the coroutine.
// REQUIRES: fn's result is default-constructible and movable; `pool`
// outlives the job.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto initiation = [&pool, fn = std::move(fn)](auto handler) mutable {
    using Job = detail::AwaitedJob<F, decltype(handler)>;
    pool.submit_job(std::unique_ptr<detail::BlockingJob>(new Job(std::move(fn), std::move(handler))));
  };
  // Bound to a local first: g++ 12 mishandles temporaries inside co_await.
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(std::move(initiation),
                                                                                              asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace corvane::core
