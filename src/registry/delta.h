// Shared pool deltas: what the registry sends a member about the pools it
// watches, the per-pool cache that lets many acknowledgements share one
// computed delta, the acknowledgement that carries them, and the work a
// registry call gathers under its lock and does after releasing it.
//
// Concurrency:
//  - A SharedDelta is immutable once built; any number of threads may read
//    or encode it at once without a lock.
//  - A DeltaCache lives inside its Pool and is guarded by the pool's cache
//    mutex (see registry/state.h for the lock order).
//  - A Deferred belongs to one registry call on one thread; Waker::signal
//    may run on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/beat.h"
#include "proto/envelope.h"

namespace corvane::core {
class Loop;
class LoopBatch;
}  // namespace corvane::core

namespace corvane::registry {

// One delta shared by reference count between a pool's cache and every
// acknowledgement that carries it.
using SharedDelta = std::shared_ptr<const proto::PoolDelta>;

// Pool name -> delta, one entry per watched pool with news.
using SharedPools = std::map<std::string, SharedDelta>;

// The wake-up of one held beat. The connection that parks owns it (by
// shared_ptr); pools keep only weak references, which die with it.
//
// signal() stores one signal and then calls the callback given at
// construction, if any; the stored signal is what makes a signal sent
// before anyone waits count: a waiter that finds it with take() returns at
// once. Thread-safe.
//
// Where the callback runs: a Waker built with the loop of its connection
// (the loop that owns the held beat's socket and timer) has its callback
// run on that loop's thread; Deferred::finish gathers those of one join
// into one core::LoopBatch, so waking the watchers of 8 loops costs at most
// 8 posts whatever their number. A Waker built without a loop has its
// callback run on the signalling thread, after the registry lock has been
// released (so it may call the Registry); it should only hand the wake-up
// on (post, notify), not block.
class Waker {
 public:
  explicit Waker(std::function<void()> on_signal = {}) : on_signal_(std::move(on_signal)) {}
  Waker(core::Loop* loop, std::function<void()> on_signal) : loop_(loop), on_signal_(std::move(on_signal)) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Stores the signal and runs the callback here and now, whatever the loop.
  void signal() {
    signalled_.store(true, std::memory_order_release);
    if (on_signal_) on_signal_();
  }
  // Stores the signal now; the callback runs on the waker's loop once
  // `batch` is submitted (here and now when it has no loop).
  static void signal_into(const std::shared_ptr<Waker>& waker, core::LoopBatch& batch);
  // Consumes the stored signal: true when there was one.
  bool take() { return signalled_.exchange(false, std::memory_order_acq_rel); }
  // Whether a signal is stored, without consuming it.
  bool pending() const { return signalled_.load(std::memory_order_acquire); }
  // The loop the callback runs on; null: the signalling thread.
  core::Loop* loop() const { return loop_; }

 private:
  std::atomic<bool> signalled_{false};
  core::Loop* const loop_ = nullptr;
  const std::function<void()> on_signal_;
};

// The payload of a "beat_ack" reply as the registry writes it: the fields,
// order and wire form of proto::BeatAck, with the deltas shared.
struct SharedBeatAck {
  std::uint64_t epoch = 0;
  std::uint32_t protocol = proto::wire::kRegistryProtocol;
  std::string version{proto::wire::kVersion};
  std::uint64_t ttl_ms = 0;
  bool accepted = false;
  std::optional<std::string> refused;  // the shape refusal text only
  SharedPools pools;
};

// A pool's delta cache holds at most this many entries...
inline constexpr std::size_t kDeltaCacheEntries = 8;
// ...whose size estimates add up to at most this many bytes. A delta whose
// own estimate is larger is sent but not cached, except the full one, which
// is kept aside (DeltaCache::oversize_full).
inline constexpr std::size_t kDeltaCacheBytes = 2097152;

// One cached delta, built at its pool's current revision.
struct Cached {
  std::optional<std::uint64_t> base;  // seen revision of an incremental delta; none for a full one
  SharedDelta delta;
  std::size_t bytes = 0;  // the delta's size estimate
};

struct DeltaCache {
  std::vector<Cached> entries;  // oldest first, at most kDeltaCacheEntries
  std::size_t bytes = 0;       // sum of the entries' bytes
  // The full delta when its estimate is over kDeltaCacheBytes, outside the
  // entries and their bound. Each build copies the whole pool under the
  // registry's lock (a beat's write side, or the read side with the cache
  // mutex): rebuilt for every beat that asks (any watcher without a seen
  // revision), one connection beating back to back held every other beat of
  // the registry off for seconds, past their leases.
  // It is one more copy of the pool at most, gone at the next bump.
  SharedDelta oversize_full;
};

// Work gathered while the registry lock is held, done by finish() after it
// has been released: waking parked connections and dropping deltas taken
// out of caches (a large delta's last release can be slow). A Deferred
// dropped without finish() wakes nobody.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  // REQUIRES: no registry lock held by the caller.
  // Signals every waker still alive, list by list in bump order (those
  // with a loop through one LoopBatch, submitted once every signal is
  // stored: one post per loop), then drops the evicted deltas. Leaves the
  // Deferred empty.
  void finish();

  bool empty() const { return waiters.empty() && evicted.empty(); }

  // The whole waiter list of each bumped pool, in bump order.
  std::vector<std::vector<std::weak_ptr<Waker>>> waiters;
  // Deltas taken out of delta caches, in removal order.
  std::vector<SharedDelta> evicted;
};

}  // namespace corvane::registry

namespace corvane::proto {

// A shared delta is written in place, from the shared object.
inline void write_value(Writer& w, const registry::SharedDelta& delta) { write_value(w, *delta); }

// 5 to 7 entries: an empty version and an absent refusal are left out,
// the pools map is always written (0x80 when empty).
template <>
struct RecordFields<registry::SharedBeatAck> {
  static constexpr std::string_view name = "BeatAck";
  static constexpr auto fields = std::tuple{
      field("epoch", &registry::SharedBeatAck::epoch, kDefault),
      field("protocol", &registry::SharedBeatAck::protocol, kDefault),
      field("version", &registry::SharedBeatAck::version, kDefault, kOmitDefault),
      field("ttl_ms", &registry::SharedBeatAck::ttl_ms),
      field("accepted", &registry::SharedBeatAck::accepted),
      field("refused", &registry::SharedBeatAck::refused, kDefault, kOmitDefault),
      field("pools", &registry::SharedBeatAck::pools, kDefault),
  };
};

}  // namespace corvane::proto
