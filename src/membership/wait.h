// Waits of the membership client: the vocabulary of wait results, and the
// cache waiter that blocks a thread until one cached pool satisfies a
// condition (enough ready members matching a filter, a member gone, a slot
// with a new holder).
//
// The blocking waits of Shared itself (wait_epoch, wait_registered, ...) are
// declared in shared.h and implemented in wait.cc beside the cache waiter.
//
// Threads. A CacheWaiter may be used by any number of threads at once: each
// wait() or check() evaluates the condition by itself; close() may come from
// any thread and makes every current and later wait return closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "membership/frozen.h"
#include "proto/value.h"

namespace corvane::membership {

class Shared;

// A timeout in whole milliseconds. Unsigned so that any u64 from Python
// fits: 2^64-1 ms means "never" (deadlines saturate instead of overflowing).
using Millis = std::chrono::duration<std::uint64_t, std::milli>;

// Counts compared with member numbers are signed 128-bit, so a negative or
// huge wanted count from Python compares exactly.
using WaitCount = __int128;

// Wait statuses, shared with Python as the WAIT_* constants.
enum class WaitStatus : std::uint8_t {
  pending = 0,   // condition not met; only from CacheWaiter::check
  ready = 1,
  timeout = 2,
  fenced = 3,    // the registry refused this member; no wait can succeed
  closed = 4,    // the cache waiter was closed
  stale = 5,     // no acknowledgement for longer than the lease
  no_size = 6,   // no minimum given and the pool declares no size
  mismatch = 7,  // enough ready members, but not the registry's roster
};

// The outcome of Shared::wait_epoch.
struct EpochWaitResult {
  WaitStatus status = WaitStatus::timeout;  // ready, timeout, fenced, stale, no_size or mismatch
  std::optional<FrozenPool> snapshot;       // with ready only: the ready members that met the wait
  std::uint64_t count = 0;                  // ready members at the last look (0 when not counted)
  WaitCount minimum = 0;                    // the minimum applied: the caller's, else the pool size, else 0
  bool mismatch = false;                    // ready members' fingerprint differed from the roster
  bool cached = false;                      // the pool was in the cache at the last look
  std::uint64_t silence_ms = 0;             // ms since the last acknowledgement, at the last look
};

// What a cache waiter waits for.
struct WaitCondition {
  // At least `count` ready members match `filter` (a non-object or empty
  // filter matches every member).
  struct Count {
    proto::Value filter;
    WaitCount count = 0;
  };
  // The pool is cached and no longer holds the member named by `identity`
  // ("{pool}/{slot or id}#{incarnation}").
  struct Departure {
    std::string identity;
  };
  // The slot's holder differs from the previous one (any holder when there
  // is no previous one). With capture, the first observation records the
  // holder it finds (or none) as the previous one.
  struct Replacement {
    struct Capture {};
    struct None {};
    // The previous holder as the waiter starts: to be captured at the first
    // observation, none, or an identity.
    using Previous = std::variant<Capture, None, std::string>;

    std::uint64_t slot = 0;
    Previous previous = None{};
  };

  std::variant<Count, Departure, Replacement> kind;
};

// The outcome of CacheWaiter::wait and check.
struct WaitResult {
  WaitStatus status = WaitStatus::pending;  // pending, ready, timeout, fenced or closed
  // With ready only, for Count (the matching ready members) and Replacement
  // (every member of the pool).
  std::optional<FrozenPool> snapshot;
  // Count: ready members matching the filter. Departure: 1 while the member
  // is present or the pool is not cached, else 0. Replacement: 1 when the
  // slot has a holder that was reported or captured, else 0. 0 in results
  // made without observing.
  std::uint64_t observed = 0;
  std::uint64_t member_count = 0;  // members of the cached pool, ready or not; 0 when not cached
  std::uint64_t version = 0;       // the pool's cached version; 0 when not cached
};

class CacheWaiter {
 public:
  CacheWaiter(std::shared_ptr<Shared> shared, std::string pool, WaitCondition condition);
  CacheWaiter(const CacheWaiter&) = delete;
  CacheWaiter& operator=(const CacheWaiter&) = delete;

  // Blocks until the condition holds (ready), the deadline passes (timeout),
  // the member is fenced or the waiter is closed. No timeout: no deadline.
  // With `initial`, a condition that holds already is reported ready before
  // fencing is looked at; without it, fencing and the deadline come first.
  // Re-evaluates the condition on every ring of the bell.
  WaitResult wait(std::optional<Millis> timeout, bool initial) const;

  // One look, never blocking: closed, fenced, ready or pending, in the order
  // `initial` selects as for wait().
  WaitResult check(bool initial) const;

  // Sets the closed flag; the first call rings the bell so that blocked
  // waits wake and return closed. Returns whether this call closed it.
  bool close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  const std::string& pool() const { return pool_; }
  const WaitCondition& condition() const { return condition_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  // Evaluates the condition once: ready when met, else pending.
  // Takes the read side of the pools lock.
  WaitResult observe() const;
  // A result with `status`, no snapshot, observed 0, and the pool's member
  // count and version read under the pools read lock.
  WaitResult with_status(WaitStatus status) const;

  const std::shared_ptr<Shared> shared_;
  const std::string pool_;
  // The condition as given; for Replacement, its `previous` is only the
  // starting value of previous_ below.
  const WaitCondition condition_;
  std::atomic<bool> closed_{false};

  // Guards previous_, the previous holder of a Replacement waiter: changes
  // only from Capture to None or an identity, at the first observation.
  // Lock order: after the bell mutex and the read side of the pools lock;
  // nothing is taken under it.
  mutable std::mutex previous_mu_;
  mutable WaitCondition::Replacement::Previous previous_;
};

}  // namespace corvane::membership
