// AdaptiveMutex: a mutex for short critical sections that threads of
// different loops contend for (a connection's call table, an endpoint's
// connection list, a notification's waiters).
//
// A std::mutex puts a contending thread to sleep at once; on the virtual
// machines this runs on, the wake-up that follows costs tens of
// microseconds, a hundred times the section it waited for. This one first
// spins briefly (glibc's adaptive mutex), so that a holder that is running
// hands the lock over without a sleep, and sleeps only when the holder is
// not running.
//
// Contract: as std::mutex (Lockable; use std::lock_guard/std::unique_lock).
// Not for use with std::condition_variable (std::condition_variable_any
// works). Never held across a wait or a system call on a hot path.
#pragma once

#include <pthread.h>

namespace corvane::core {

class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  ~AdaptiveMutex() { ::pthread_mutex_destroy(&mutex_); }

  void lock() { ::pthread_mutex_lock(&mutex_); }
  bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace corvane::core
