// RwLock: a writer-preferring reader-writer lock.
//
// Many readers may hold it at once; a writer holds it alone. Once a writer
// is waiting, new readers wait behind it, so a steady stream of readers can
// never starve a writer (the registry's sweeper, a beat). The price is the
// opposite: a steady stream of writers can keep readers waiting, which is
// the trade the registry wants.
//
// glibc's std::shared_mutex prefers readers, hence this one. It meets the
// standard Lockable and SharedLockable requirements, so std::unique_lock and
// std::shared_lock work with it. Any thread may use it; it is neither
// recursive nor upgradable (a reader that asks for the write side deadlocks).
// Condition-variable wake-ups are sent after the internal mutex is released.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace corvane::core {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Exclusive side.
  void lock() {
    std::unique_lock<std::mutex> guard(state_);
    ++writers_waiting_;
    writer_turn_.wait(guard, [this] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
  }

  bool try_lock() {
    std::lock_guard<std::mutex> guard(state_);
    if (writer_active_ || readers_ != 0) return false;
    writer_active_ = true;
    return true;
  }

  // REQUIRES: the calling thread holds the exclusive side.
  void unlock() {
    bool wake_writer = false;
    {
      std::lock_guard<std::mutex> guard(state_);
      writer_active_ = false;
      wake_writer = writers_waiting_ != 0;
    }
    if (wake_writer) {
      writer_turn_.notify_one();
    } else {
      reader_turn_.notify_all();
    }
  }

  // Shared side. Waits while a writer holds the lock or waits for it.
  void lock_shared() {
    std::unique_lock<std::mutex> guard(state_);
    reader_turn_.wait(guard, [this] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
  }

  bool try_lock_shared() {
    std::lock_guard<std::mutex> guard(state_);
    if (writer_active_ || writers_waiting_ != 0) return false;
    ++readers_;
    return true;
  }

  // REQUIRES: the calling thread holds the shared side.
  void unlock_shared() {
    bool wake_writer = false;
    {
      std::lock_guard<std::mutex> guard(state_);
      --readers_;
      wake_writer = readers_ == 0 && writers_waiting_ != 0;
    }
    if (wake_writer) writer_turn_.notify_one();
  }

 private:
  // Guards the three counters below. Innermost of all locks: held only
  // inside these member functions, never while the caller runs.
  std::mutex state_;
  std::size_t readers_ = 0;          // threads holding the shared side
  std::size_t writers_waiting_ = 0;  // threads inside lock(), not yet holding
  bool writer_active_ = false;       // a thread holds the exclusive side
  // Writers wait here for readers_ == 0 and no active writer; readers wait
  // for no active or waiting writer.
  std::condition_variable writer_turn_;
  std::condition_variable reader_turn_;
};

}  // namespace corvane::core
