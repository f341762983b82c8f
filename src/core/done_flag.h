// DoneFlag: a one-way "done" signal from a worker to a thread that waits
// for it in slices (running its own checks, such as a Python caller's
// signal handlers, between them). What the worker wrote before set() is
// visible to a waiter once wait_for() has returned true.
//
// Contract: set() and wait_for() from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane::core {

class DoneFlag {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // True once set; waits at most `slice` for it.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> slice) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, slice, [&] { return done_; });
  }

 private:
  // Guards done_. Leaf.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace corvane::core
