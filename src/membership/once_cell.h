// OnceCell<T>: a value built at most once by whichever reader first needs
// it, then read without locking; reset() makes it unbuilt again.
//
// Readers may call get() concurrently: one builds while the others wait on
// the cell's mutex. reset() needs exclusive access to the cell (the cached
// pool calls it only under the write side of the cache lock), so a reference
// returned by get() stays valid until the next reset().
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::membership {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Returns the value, building it with build() when the cell is empty. The
  // cell's mutex is held while build() runs: build() may take other cells'
  // mutexes only in an order the caller fixes.
  template <class Build>
  const T& get(Build&& build) const {
    if (built_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard lock(mu_);
    if (!built_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<Build>(build)());
      built_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  bool built() const { return built_.load(std::memory_order_acquire); }

  // REQUIRES: exclusive access (no concurrent get()).
  void reset() {
    built_.store(false, std::memory_order_relaxed);
    value_.reset();
  }

 private:
  // Serialises builders. Held only while building; innermost except for
  // what build() itself takes.
  mutable std::mutex mu_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> built_{false};
};

}  // namespace corvane::membership
