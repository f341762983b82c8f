// ForkAwareLock: a small mutual-exclusion lock that a forked child never
// waits on for a thread of its parent.
//
// fork() copies a lock in whatever state it is, but only the forking thread
// exists in the child: a lock that another thread of the parent held at that
// moment is held for ever by nobody. The Python blob layer's after-fork
// paths (blob_close_after_fork, the fork close of one BlobRef and the last
// buffer release after it) must not hang there, so its locks record the
// fork generation of the process that took them. A thread that finds the
// lock held under an older generation knows the holder does not exist in
// this process and takes the lock over.
//
// What a takeover may find: the data the lock guards as the dead holder
// left it, mid-operation. Users of this lock therefore change their data
// only in single atomic steps that leave it consistent at every instant
// (an atomic pointer exchange, a linked-list splice by one atomic store),
// and accept leaking what a dead holder had unlinked but not yet freed.
//
// The generation is counted by a pthread_atfork child handler, registered
// by count_forks() (once, before any lock is used across a fork). Within one
// process the lock is an ordinary spin-then-yield lock; the blob layer takes
// it only with the interpreter lock held, so it is never contended in
// practice.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace corvane::python {

namespace detail {
// 0 in the process that registered the handler; each fork() adds one in the
// child. Constant-initialised: no hidden initialisation lock.
inline std::atomic<std::uint64_t> g_fork_generation{0};
inline std::atomic<bool> g_fork_counter_registered{false};
inline void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
}  // namespace detail

// Registers the fork counter (idempotent; the first caller wins).
inline void count_forks() {
  bool expected = false;
  if (detail::g_fork_counter_registered.compare_exchange_strong(expected, true)) {
    pthread_atfork(nullptr, nullptr, detail::on_fork_child);
  }
}

// This process's fork generation: 0 in the process that imported the
// module, one more in each child forked since (once count_forks ran).
inline std::uint64_t fork_generation() { return detail::g_fork_generation.load(std::memory_order_relaxed); }

class ForkAwareLock {
 public:
  constexpr ForkAwareLock() = default;
  ForkAwareLock(const ForkAwareLock&) = delete;
  ForkAwareLock& operator=(const ForkAwareLock&) = delete;

  void lock() {
    while (!try_lock()) std::this_thread::yield();
  }

  // Takes the lock if it is free or was held by a thread of an ancestor
  // process (see the header comment); false if a thread of this process
  // holds it.
  bool try_lock() {
    const std::uint64_t mine = detail::g_fork_generation.load(std::memory_order_relaxed) + 1;
    std::uint64_t cur = word_.load(std::memory_order_relaxed);
    while (cur != mine) {
      if (word_.compare_exchange_weak(cur, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void unlock() { word_.store(0, std::memory_order_release); }

 private:
  // 0: free; otherwise the holder's fork generation + 1.
  std::atomic<std::uint64_t> word_{0};
};

}  // namespace corvane::python
