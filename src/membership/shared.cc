/*
 * Implements Shared's operations. compose() snapshots the published record, the watch list and the
 * cached pool versions into an outgoing beat. apply() folds the registry's acknowledgement into
 * the pool cache and the fencing flag, all under one hold of the write side of the pools lock. The
 * note_* methods record counters, timings and registry texts as the heartbeat proceeds. ring() and
 * note_beat() bump their revision under their own mutex, then wake condition-variable waiters,
 * asynchronous waiters and, for the bell, the wake descriptors. The setters change the published
 * record or the watch list and then wake the heartbeat so the change goes out.
 */
#include "membership/shared.h"

#include <algorithm>
#include <limits>

namespace corvane::membership {

// ---- construction -------------------------------------------------------------

std::shared_ptr<Shared> Shared::create(std::string endpoint, std::string pool, std::uint64_t id,
                                       std::uint64_t incarnation, std::string policy,
                                       std::optional<std::uint64_t> slot, std::optional<std::uint64_t> size,
                                       std::optional<std::string> url, std::vector<std::string> methods,
                                       bool exclusive, std::uint64_t coalesce_ms) {
  // Passkey is a private type with an explicit constructor, so only Shared's own members can make
  // one. The public constructor that make_shared needs is therefore reachable only through
  // create().
  return std::make_shared<Shared>(Passkey(), std::move(endpoint), std::move(pool), id, incarnation,
                                  std::move(policy), slot, size, std::move(url), std::move(methods), exclusive,
                                  coalesce_ms);
}

// The url is not a fixed field: it seeds the published record, so set_url() can change it later.
// `started` is read here, which makes every *_ms value count from construction.
Shared::Shared(Passkey, std::string endpoint, std::string pool, std::uint64_t id, std::uint64_t incarnation,
               std::string policy, std::optional<std::uint64_t> slot, std::optional<std::uint64_t> size,
               std::optional<std::string> url, std::vector<std::string> methods, bool exclusive,
               std::uint64_t coalesce_ms)
    : endpoint(std::move(endpoint)),
      pool(std::move(pool)),
      id(id),
      incarnation(incarnation),
      policy(std::move(policy)),
      slot(slot),
      size(size),
      methods(std::move(methods)),
      exclusive(exclusive),
      coalesce_ms(coalesce_ms),
      started(Clock::now()),
      published(Published{std::move(url), proto::Value::object(), 0, false}) {}

// ---- composing and applying ---------------------------------------------------

ComposedBeat Shared::compose() const {
  // Copied first and alone, because published may not be held together with any other lock. The
  // beat carries this snapshot even if a setter changes the record while the cache is being read.
  const Published mine = published.get();

  ComposedBeat out;
  proto::Beat& beat = out.beat;
  {
    // Locking the watch list under the pools read side follows the lock order (read side before
    // watch). A name that is watched but not yet cached simply gets no `seen` entry.
    PoolsReader cache = read_pools();
    beat.watch = watch.get();
    for (const std::string& name : beat.watch) {
      if (const CachedPool* cached = cache.find(name)) beat.seen.emplace(name, cached->version());
    }
  }
  beat.pool = pool;
  beat.slot = slot;
  beat.id = id;
  beat.incarnation = incarnation;
  beat.policy = policy;
  beat.size = size;
  beat.methods = methods;
  beat.exclusive = exclusive;
  beat.url = mine.url;
  beat.state = mine.state;
  beat.ready = mine.ready;
  beat.publication = mine.publication;
  beat.leaving = leaving.load(std::memory_order_acquire);
  beat.hold_ms = hold_ms.load(std::memory_order_acquire);
  // Returned beside the beat, so the revision this beat carried stays known after the beat itself
  // is handed off.
  out.publication = mine.publication;
  return out;
}

// The epoch exchange, the clearing and the deltas happen under one hold of
// the write side, so no reader ever sees the emptied cache between them,
// and a concurrent apply (the beat loop and a one-shot beat) cannot slip
// its deltas in between the clearing and the full deltas that refill it.
// Cleared pools and unused deltas are destroyed after the lock is released.
AckOutcome Shared::apply(proto::BeatAck ack) {
  // Declared outside the locked scope, so the cleared pools are destroyed only after the write
  // side is released.
  PoolMap dropped;
  bool changed = false;
  bool newly_fenced = false;
  {
    std::unique_lock<core::RwLock> write(pools_lock_);
    // A stored 0 means no acknowledgement yet. Previous 0 and epoch 7 is not a change; previous 7
    // and epoch 9 is, and it drops the whole cache.
    const std::uint64_t previous = registry_epoch.exchange(ack.epoch, std::memory_order_acq_rel);
    const bool epoch_changed = previous != 0 && previous != ack.epoch;
    if (epoch_changed) {
      // Clearing a cache that is already empty is not reported as a change.
      changed = !pools_.empty();
      dropped.swap(pools_);
    }
    if (!ack.accepted) {
      // Once a leaving member's final beat has taken it out, the registry
      // refuses its late beats by its memory of that leave (a refusal
      // without a text). That answers the leave; it does not fence a member
      // the registry accepted to the end.
      const bool answers_leave = !ack.refused && leaving.load(std::memory_order_acquire) &&
                                 beats_ok.load(std::memory_order_acquire) != 0;
      // exchange returns the old flag, so only the first refusal reports newly_fenced. accepted is
      // never set back to true.
      if (!answers_leave) newly_fenced = accepted.exchange(false, std::memory_order_acq_rel);
    } else {
      for (auto& [name, delta] : ack.pools) {
        // After an epoch change the cache has just been emptied, so a partial delta has nothing to
        // build on and is skipped until a full one arrives.
        if (epoch_changed && !delta.full) continue;
        // try_emplace creates an empty cached pool for a name seen for the first time. A delta
        // rejected as stale leaves that entry in place without counting as a change.
        auto cached = pools_.try_emplace(name).first;
        if (cached->second.apply_unless_stale(std::move(delta))) changed = true;
      }
    }
  }
  if (!ack.accepted) {
    // Set after the write side is released, since refused sits alone in the lock order. A refusal
    // without text keeps the previous text.
    if (ack.refused) refused.set(std::move(*ack.refused));
    return AckOutcome{false, changed || newly_fenced};
  }
  return AckOutcome{true, changed};
}

void Shared::note_registry(const proto::BeatAck& ack) {
  protocol.store(ack.protocol, std::memory_order_release);
  auto stored = version.lock();
  // Compared first so an unchanged version text is not reassigned on every acknowledgement.
  if (*stored != ack.version) *stored = ack.version;
}

void Shared::note_lease(std::uint64_t ttl_ms) {
  // Example: ttl 10000 gives interval and hold 2500. ttl 100 gives interval 25 and hold 50. ttl
  // 200000 gives interval 50000 and hold 30000.
  const std::uint64_t quarter = ttl_ms / 4;
  interval_ms.store(quarter, std::memory_order_release);
  hold_ms.store(std::clamp(quarter, kMinHoldMs, kMaxHoldMs), std::memory_order_release);
}

void Shared::note_acknowledged() {
  beats_ok.fetch_add(1, std::memory_order_acq_rel);
  last_success_ms.store(elapsed_ms(), std::memory_order_release);
}

void Shared::raise_acked_publication(std::uint64_t publication) {
  std::uint64_t current = acked_publication.load(std::memory_order_acquire);
  // On failure compare_exchange_weak reloads current, so the loop retries, including after a
  // spurious failure. It stops once the stored value is at least publication or the store
  // succeeds, so the value never goes down.
  while (current < publication &&
         !acked_publication.compare_exchange_weak(current, publication, std::memory_order_acq_rel)) {
  }
}

void Shared::note_failure(std::string text) {
  beats_failed.fetch_add(1, std::memory_order_acq_rel);
  last_error.set(std::move(text));
}

void Shared::note_beat() {
  {
    // The revision changes under the same mutex waiters use to check it, so a waiter cannot read
    // the old value and then miss the notification. The wakes are sent only after the lock is
    // released.
    std::lock_guard<std::mutex> lock(beat_mu_);
    ++beat_revision_;
  }
  beat_cv_.notify_all();
  beat_notify.notify_waiters();
}

std::uint64_t Shared::beat_revision() const {
  std::lock_guard<std::mutex> lock(beat_mu_);
  return beat_revision_;
}

// ---- the bell -----------------------------------------------------------------

void Shared::ring() {
  {
    std::lock_guard<std::mutex> lock(bell_mu_);
    ++cache_revision_;
  }
  // Counted outside the bell mutex, once per ring, whether or not anyone is waiting.
  watch_wakeups.fetch_add(1, std::memory_order_acq_rel);
  bell_cv_.notify_all();
  bell_notify.notify_waiters();
  // Descriptors are written last, after every in-process waiter has been woken.
  wake_fds_.ring();
}

std::uint64_t Shared::cache_revision() const {
  std::lock_guard<std::mutex> lock(bell_mu_);
  return cache_revision_;
}

void Shared::add_wake_fd(int fd) { wake_fds_.add(fd); }

void Shared::drop_wake_fd(int fd) { wake_fds_.drop(fd); }

std::vector<int> Shared::wake_fds() const { return wake_fds_.list(); }

// ---- the cache ----------------------------------------------------------------

const CachedPool* Shared::PoolsReader::find(std::string_view name) const {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string. The returned pointer stays valid only while this reader holds the read side.
  auto it = pools_->find(name);
  return it == pools_->end() ? nullptr : &it->second;
}

Shared::PoolsReader Shared::read_pools() const { return PoolsReader(pools_lock_, pools_); }

// ---- setters ------------------------------------------------------------------

bool Shared::set_state(proto::Value state, bool ready) {
  {
    auto mine = published.lock();
    // Equal state and ready return false without bumping publication or waking the heartbeat, so
    // repeating a value sends nothing new.
    if (proto::identical_value(mine->state, state) && mine->ready == ready) return false;
    mine->state = std::move(state);
    mine->ready = ready;
    ++mine->publication;
  }
  // Notified after the handle's scope has ended, once the published mutex is released.
  heartbeat_wake.notify_one();
  return true;
}

bool Shared::set_state_only(proto::Value state) {
  {
    auto mine = published.lock();
    if (proto::identical_value(mine->state, state)) return false;
    mine->state = std::move(state);
    ++mine->publication;
  }
  heartbeat_wake.notify_one();
  return true;
}

bool Shared::set_url(std::optional<std::string> url) {
  {
    auto mine = published.lock();
    // Going from a url to no url (nullopt), or back, also counts as a change.
    if (mine->url == url) return false;
    mine->url = std::move(url);
    ++mine->publication;
  }
  heartbeat_wake.notify_one();
  return true;
}

WatchOutcome Shared::watch_pool(std::string name) {
  {
    auto list = watch.lock();
    // A linear search over at most kMaxWatchedPools names. A name already present reports present
    // even when the list is full.
    if (std::find(list->begin(), list->end(), name) != list->end()) return WatchOutcome::present;
    if (list->size() >= kMaxWatchedPools) return WatchOutcome::full;
    list->push_back(std::move(name));
  }
  heartbeat_wake.notify_one();
  return WatchOutcome::added;
}

// ---- time ---------------------------------------------------------------------

std::uint64_t Shared::elapsed_ms() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // A negative count is returned as 0 rather than wrapped into a huge unsigned value.
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

std::uint64_t Shared::silence_ms() const {
  const std::uint64_t now = elapsed_ms();
  const std::uint64_t last = last_success_ms.load(std::memory_order_acquire);
  // Before any acknowledgement last_success_ms is 0, so the silence is the whole time since
  // `started`.
  return now > last ? now - last : 0;
}

}  // namespace corvane::membership
