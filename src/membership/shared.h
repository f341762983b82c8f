// Shared: the whole state of one membership client. The member's identity
// and shape, what it publishes, which pools it watches, the cache of those
// pools, the heartbeat's counters and timings, what the registry last said,
// and the wake-up machinery (the bell, the beat revision, the asynchronous
// notifications and the wake descriptors).
//
// Threads. One Shared exists per Python Client, held by shared_ptr by the
// Python object, the heartbeat loop, one-shot beats in progress and every
// cache waiter. Python threads (some with the interpreter lock released) and
// the heartbeat runtime's threads use it at the same time; nothing in it is
// confined to one thread. Fields marked "fixed" never change after create();
// every counter, flag and timing is an atomic read or written without a
// lock; every other field is behind the lock its declaration names.
//
// Lock order (outermost first):
//   1. the bell mutex (cache_revision)
//   2. the read side of the pools lock
//   3. the watch list, a cache waiter's previous-holder mutex, a Client's
//      random-state mutex (never two of these at once)
//   4. one inner mutex of one CachedPool (see cache.h)
// The write side of the pools lock is taken only inside apply(), alone.
// published, refused, last_error, version, the beat mutex and wake_fds are
// never held together with another lock of Shared. A PoolsReader must not
// be alive while its holder rings or reads the bell (the bell mutex comes
// first). No lock is ever held across a co_await, and every wake-up is
// sent after its lock is released.
//
// Timestamps ending in _ms count whole milliseconds since `started`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fds.h"
#include "core/notification.h"
#include "core/rwlock.h"
#include "membership/cache.h"
#include "membership/wait.h"
#include "membership/wake_fds.h"
#include "proto/beat.h"

namespace corvane::membership {

// Slots of the registry descriptor table.
inline constexpr std::size_t kRegistryFdSlots = 16384;
// Most pools one client may watch.
inline constexpr std::size_t kMaxWatchedPools = 64;
// The heartbeat period before the registry has told its lease.
inline constexpr std::uint64_t kInitialIntervalMs = 1000;
// Bounds of the long-poll hold derived from the lease (ttl_ms / 4).
inline constexpr std::uint64_t kMinHoldMs = 50;
inline constexpr std::uint64_t kMaxHoldMs = 30000;

// A value behind its own mutex: lock() gives a handle that holds the mutex
// while it lives. The mutex's place in the lock order is stated where the
// Guarded is declared.
template <class T>
class Guarded {
 public:
  class Handle {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Handle(std::mutex& mu, T* value) : lock_(mu), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Handle lock() { return Handle(mu_, &value_); }
  // A copy of the value, taken under the mutex.
  T get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

// What the member publishes about itself.
struct Published {
  std::optional<std::string> url;
  proto::Value state = proto::Value::object();
  // +1 for every change of url, state or ready made by the setters; sent as
  // Beat.publication.
  std::uint64_t publication = 0;
  bool ready = false;
};

// The cache: pool name -> cached pool, kept only under the pools lock.
using PoolMap = std::map<std::string, CachedPool, std::less<>>;

// A composed beat and the publication revision it carries.
struct ComposedBeat {
  proto::Beat beat;
  std::uint64_t publication = 0;
};

// What apply() did: the acknowledgement's own accepted flag, and whether the
// cache or the fencing state changed (the caller then rings the bell).
struct AckOutcome {
  bool accepted = false;
  bool changed = false;
};

enum class WatchOutcome : std::uint8_t {
  added,    // appended; the heartbeat was woken
  present,  // already watched; nothing changed
  full,     // kMaxWatchedPools names already; nothing changed
};

class Shared {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  using Clock = std::chrono::steady_clock;

  // Builds the state of a new client: nothing published but the url, an
  // empty object as state, publication 0, not ready; no watch, empty cache;
  // interval 1000 ms, no hold; accepted; every counter, text and revision
  // empty or 0; `started` = now; 16384 empty registry descriptor slots.
  // Performs no I/O and starts nothing.
  static std::shared_ptr<Shared> create(std::string endpoint, std::string pool, std::uint64_t id,
                                        std::uint64_t incarnation, std::string policy,
                                        std::optional<std::uint64_t> slot, std::optional<std::uint64_t> size,
                                        std::optional<std::string> url, std::vector<std::string> methods,
                                        bool exclusive, std::uint64_t coalesce_ms);

  Shared(Passkey, std::string endpoint, std::string pool, std::uint64_t id, std::uint64_t incarnation,
         std::string policy, std::optional<std::uint64_t> slot, std::optional<std::uint64_t> size,
         std::optional<std::string> url, std::vector<std::string> methods, bool exclusive,
         std::uint64_t coalesce_ms);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // ---- identity and shape (fixed) ------------------------------------------

  const std::string endpoint;  // the registry's "host:port"
  const std::string pool;
  const std::uint64_t id;
  const std::uint64_t incarnation;
  const std::string policy;
  const std::optional<std::uint64_t> slot;
  const std::optional<std::uint64_t> size;
  const std::vector<std::string> methods;  // in the given order
  const bool exclusive;
  const std::uint64_t coalesce_ms;  // the heartbeat's coalescing window
  const Clock::time_point started;  // time base of every *_ms timestamp

  // Each registry socket of the heartbeat while it is open (fork safety).
  core::FdTable registry_fds{kRegistryFdSlots};

  // ---- publication and watch list ------------------------------------------

  // Lock order: alone.
  Guarded<Published> published;
  // Watched pool names, in the order added, no duplicates, never removed.
  // Lock order: after the read side of the pools lock.
  Guarded<std::vector<std::string>> watch;

  // ---- heartbeat counters and timings (atomics) ----------------------------

  std::atomic<std::uint64_t> beats_ok{0};      // acknowledgements received and applied
  std::atomic<std::uint64_t> beats_failed{0};  // failed exchanges
  std::atomic<std::uint64_t> acked_publication{0};  // raised only (raise_acked_publication)
  std::atomic<std::uint64_t> interval_ms{kInitialIntervalMs};  // heartbeat period
  std::atomic<std::uint64_t> hold_ms{0};       // long-poll hold copied into composed beats
  std::atomic<std::uint64_t> last_success_ms{0};  // when the last acknowledgement arrived
  std::atomic<std::uint64_t> registry_epoch{0};   // 0 until the first acknowledgement; apply() only
  std::atomic<std::uint64_t> protocol{0};         // of the last acknowledgement
  std::atomic<std::uint64_t> watch_wakeups{0};    // rings of the bell
  std::atomic<std::uint64_t> short_polls{0};
  std::atomic<std::uint64_t> connections{0};  // registry connections opened
  std::atomic<std::uint64_t> reuses{0};       // beats sent on an open connection
  std::atomic<bool> leaving{false};
  std::atomic<bool> accepted{true};  // false once fenced; never true again

  // ---- texts (each alone in the lock order) ---------------------------------

  Guarded<std::string> last_error;  // text of the last failed exchange
  Guarded<std::string> refused;     // refusal text of the last refusal that had one
  Guarded<std::string> version;     // registry version text (note_registry)

  // ---- asynchronous notifications --------------------------------------------

  // Cuts the heartbeat's hold or idle wait short. notify_one: a permit is
  // stored when nobody waits (the setters and watch_pool notify it).
  core::Notification heartbeat_wake;
  // notify_one after each acknowledgement the beat loop applies; the first
  // one-shot beat races it.
  core::Notification ack_notify;
  // notify_waiters by note_beat / by ring: wakes every current (or armed)
  // waiter, stores nothing. Arm before checking the state you wait for.
  core::Notification beat_notify;
  core::Notification bell_notify;

  // ---- composing beats and applying acknowledgements -----------------------

  // The beat to send now: identity and shape, the published record, the
  // leaving flag, the watch list, `seen` with the cached version of each
  // watched pool that is cached, and the current hold_ms. Publication is
  // always present.
  ComposedBeat compose() const;

  // Brings the client in line with an acknowledgement: a changed registry
  // epoch (after one was known) empties the cache and lets only full deltas
  // of this acknowledgement in; a refusal fences the member (and keeps its
  // text) and applies no delta; otherwise each delta not older than the
  // cached pool is applied. Does not count, time or ring: the caller does.
  // Holds the pools write side once for the epoch, the clearing and the
  // deltas (so no reader sees the emptied cache before it is refilled, and a
  // concurrent apply cannot slip in between), then takes `refused` alone.
  AckOutcome apply(proto::BeatAck ack);

  // Stores the acknowledgement's protocol, and its version text when it
  // differs from the stored one. Called for every acknowledgement before
  // apply().
  void note_registry(const proto::BeatAck& ack);

  // Heartbeat bookkeeping, in the order the heartbeat uses them:
  //   note_lease(ttl_ms): interval_ms := ttl/4, hold_ms := clamp(ttl/4, 50, 30000)
  //   note_acknowledged(): beats_ok += 1, last_success_ms := now
  //   raise_acked_publication(rev): atomic maximum
  //   note_failure(text): beats_failed += 1, last_error := text
  void note_lease(std::uint64_t ttl_ms);
  void note_acknowledged();
  void raise_acked_publication(std::uint64_t publication);
  void note_failure(std::string text);

  // Ends one beat cycle: beat revision + 1 under the beat mutex, then wakes
  // the beat condition variable's waiters and beat_notify's.
  void note_beat();
  // The beat revision, read under the beat mutex.
  std::uint64_t beat_revision() const;

  // ---- the bell --------------------------------------------------------------

  // Bell generation + 1 (under the bell mutex), watch_wakeups + 1, wakes the
  // bell condition variable's waiters and bell_notify's, then writes one
  // byte 0x01 to each wake descriptor without ever blocking (wake_fds.h).
  // Any thread; never fails.
  void ring();

  // The bell generation, read under the bell mutex.
  std::uint64_t cache_revision() const;
  // If the generation still equals `since`, waits once on the bell for at
  // most `timeout`; returns the generation then current.
  std::uint64_t wait_cache_revision(std::uint64_t since, Millis timeout) const;

  // Descriptors that receive one byte per ring, in the order added,
  // duplicates allowed (WakeDescriptors, wake_fds.h). add appends anything
  // (a negative value is kept but never written); drop removes every entry
  // equal to `fd` and waits for the rings that may still write to it (their
  // writes never block), so the owner may close it once drop returns.
  void add_wake_fd(int fd);
  void drop_wake_fd(int fd);
  std::vector<int> wake_fds() const;

  // ---- waits (wait.cc) -------------------------------------------------------

  // Until the cached ready members of `pool` number at least `minimum`
  // (absent: the pool's declared size) and agree with the registry's roster.
  EpochWaitResult wait_epoch(std::string_view pool, std::optional<WaitCount> minimum, Millis timeout) const;
  // False when fenced; else true when `pool` is not cached or its cached
  // roster equals `roster`. Never blocks.
  bool epoch_valid(std::string_view pool, std::uint64_t roster) const;
  // Until the first acknowledgement (accepted or not); returns whether one
  // has arrived.
  bool wait_registered(Millis timeout) const;
  // Until acked_publication >= wanted or the member is fenced.
  void wait_publication(std::uint64_t wanted, Millis timeout) const;
  // If the beat revision still equals `since`, waits once for at most
  // `timeout`; returns the beat revision then current.
  std::uint64_t wait_beat_revision(std::uint64_t since, Millis timeout) const;

  // ---- the cache (read side) -------------------------------------------------

  // Holds the read side of the pools lock while it lives; pointers it gives
  // stay valid until then.
  class PoolsReader {
   public:
    // The cached pool of that name, or null.
    const CachedPool* find(std::string_view name) const;
    const PoolMap& pools() const { return *pools_; }

   private:
    friend class Shared;
    PoolsReader(core::RwLock& lock, const PoolMap& pools) : lock_(lock), pools_(&pools) {}
    std::shared_lock<core::RwLock> lock_;
    const PoolMap* pools_;
  };
  PoolsReader read_pools() const;

  // ---- publication and watch setters (Python Client) -----------------------

  // Each changes Published under its mutex, adds 1 to publication when
  // something changed, and then (lock released) notifies heartbeat_wake.
  // Returns whether something changed. Values compare by plain equality:
  // same kinds, same numbers (1 and 1.0 differ, as on the wire).
  bool set_state(proto::Value state, bool ready);
  bool set_state_only(proto::Value state);
  bool set_url(std::optional<std::string> url);

  // Appends `name` to the watch list unless present or the list is full;
  // wakes the heartbeat when it added.
  WatchOutcome watch_pool(std::string name);

  // ---- time ---------------------------------------------------------------------

  // Whole milliseconds from `started` to now.
  std::uint64_t elapsed_ms() const;
  // elapsed_ms() - last_success_ms, 0 when negative.
  std::uint64_t silence_ms() const;

 private:
  // The pool cache. Writers: apply() only, alone. Readers: read_pools(),
  // compose(), the waits. Lock order: after the bell mutex, before watch.
  mutable core::RwLock pools_lock_;
  PoolMap pools_;

  // The beat mutex: guards beat_revision_; beat_cv_ is waited on with it.
  // Alone in the lock order.
  mutable std::mutex beat_mu_;
  std::uint64_t beat_revision_ = 0;
  mutable std::condition_variable beat_cv_;

  // The bell mutex: guards cache_revision_ (the bell generation); bell_cv_
  // is waited on with it. Outermost lock: the pools read side may be taken
  // under it.
  mutable std::mutex bell_mu_;
  std::uint64_t cache_revision_ = 0;
  mutable std::condition_variable bell_cv_;

  // The wake descriptors. Their locks are their own, alone in the lock
  // order, and never held across a write.
  WakeDescriptors wake_fds_;

  friend class CacheWaiter;
};

}  // namespace corvane::membership
