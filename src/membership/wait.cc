/*
 * Implements the blocking waits of Shared and the cache waiter's condition checks. Every wait
 * follows one pattern: compute a deadline with core::saturating_deadline, take a mutex (bell_mu_
 * for the cache and epoch waits, beat_mu_ for registration, publication and beat revisions), test
 * the state, call wait_once, then test again, since a wake may be spurious or for another reason.
 * wait_epoch and CacheWaiter::wait read the pools cache while holding bell_mu_, so the test and
 * the wait happen under one lock. CacheWaiter::observe evaluates the variant condition once, and
 * check and wait order the closed, fenced and timeout outcomes around it.
 */
#include "membership/wait.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <type_traits>

#include "core/clock.h"
#include "membership/shared.h"

namespace corvane::membership {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The lease of the epoch wait: four periods, but never under a second.
constexpr std::uint64_t kMinLeaseMs = 1000;

// One wait on `cv` until `until` (max() = no limit): returns after a
// notification, a spurious wake-up or the time, whichever comes first.
void wait_once(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint until) {
  // TimePoint::max() selects the untimed wait, so "no limit" never goes through a timed wait.
  if (until == TimePoint::max()) {
    cv.wait(lock);
  } else {
    cv.wait_until(lock, until);
  }
}

// Four intervals, saturating instead of wrapping, with a floor of kMinLeaseMs: an interval of 100
// gives 400, raised to 1000; 500 gives 2000; anything above max/4 gives max.
std::uint64_t lease_of(std::uint64_t interval_ms) {
  const std::uint64_t four = interval_ms > std::numeric_limits<std::uint64_t>::max() / 4
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : interval_ms * 4;
  return std::max(four, kMinLeaseMs);
}

// Builds "pool/key#incarnation", e.g. pool "a", key 3, incarnation 7 gives "a/3#7", the form
// observe later splits with identity_parts to compare holders.
std::string identity_of(std::string_view pool, std::uint64_t key, std::uint64_t incarnation) {
  std::string out(pool);
  out += '/';
  out += std::to_string(key);
  out += '#';
  out += std::to_string(incarnation);
  return out;
}

// Merges several lambdas into one visitor for std::visit; the deduction guide below lets a braced
// list of lambdas build it without template arguments.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- waits of Shared ----------------------------------------------------------

EpochWaitResult Shared::wait_epoch(std::string_view pool_name, std::optional<WaitCount> minimum,
                                   Millis timeout) const {
  const TimePoint deadline = core::saturating_deadline(Clock::now(), timeout.count());
  std::unique_lock<std::mutex> bell(bell_mu_);
  // Each pass rebuilds the result from scratch, so every field returned describes the last look
  // only.
  for (;;) {
    EpochWaitResult result;
    result.minimum = minimum.value_or(0);
    result.silence_ms = silence_ms();
    // Fencing is tested before staleness and before the cache, so a fenced member reports fenced
    // even when the pool would meet the wait.
    if (!accepted.load(std::memory_order_acquire)) {
      result.status = WaitStatus::fenced;
      return result;
    }
    const std::uint64_t lease = lease_of(interval_ms.load(std::memory_order_acquire));
    // Strictly greater: silence equal to the lease is still fresh.
    if (result.silence_ms > lease) {
      result.status = WaitStatus::stale;
      return result;
    }

    // The block scope releases the pools read lock before the final accepted check and before
    // wait_once, so the lock order is bell mutex, then the pools read side.
    std::optional<FrozenPool> met;
    {
      PoolsReader cache = read_pools();
      if (const CachedPool* cached = cache.find(pool_name)) {
        result.cached = true;
        // Without a caller's minimum the pool's declared size is the target; with neither, there
        // is nothing to wait for.
        if (!minimum && !cached->size()) {
          result.status = WaitStatus::no_size;
          result.minimum = 0;
          return result;
        }
        result.minimum = minimum ? *minimum : static_cast<WaitCount>(*cached->size());
        FrozenMembersRef ready = cached->native(true);
        result.count = ready->size();
        // Ready members whose fingerprint differs from the registry's roster never satisfy the
        // wait, however many there are.
        result.mismatch = ready->fingerprint() != cached->roster();
        // Compared as 128-bit, so a negative minimum is met by any count, including 0.
        if (static_cast<WaitCount>(result.count) >= result.minimum && !result.mismatch) {
          met = FrozenPool{cached->size(), std::move(ready), cached->methods(), cached->roster(),
                           cached->version()};
        }
      }
    }
    if (met) {
      // The registry may have refused the member while the cache was read.
      result.status = accepted.load(std::memory_order_acquire) ? WaitStatus::ready : WaitStatus::fenced;
      // The snapshot goes out only with ready; a member fenced at this instant gets no members.
      if (result.status == WaitStatus::ready) result.snapshot = std::move(met);
      return result;
    }

    const TimePoint now = Clock::now();
    // At the deadline, mismatch is reported only if the count sufficed: minimum 3 with count 3 and
    // a mismatch gives mismatch, count 2 gives timeout.
    if (now >= deadline) {
      const bool enough = static_cast<WaitCount>(result.count) >= result.minimum;
      result.status = result.mismatch && enough ? WaitStatus::mismatch : WaitStatus::timeout;
      return result;
    }
    // Wake in time to notice the lease running out, within a millisecond.
    const std::uint64_t lease_left = lease - result.silence_ms;  // silence <= lease here
    // One millisecond past the lease so the next look sees silence strictly above it: lease 1000,
    // silence 400 waits 601 ms, then silence 1001 gives stale. The max guard keeps the +1 from
    // wrapping.
    const Millis until_stale(lease_left == std::numeric_limits<std::uint64_t>::max() ? lease_left
                                                                                     : lease_left + 1);
    // Sleeps until the earlier of the caller's deadline and the moment the lease would run out.
    wait_once(bell_cv_, bell, std::min(deadline, core::saturating_deadline(now, until_stale.count())));
  }
}

// False once fenced; an uncached pool counts as valid, otherwise the cached roster must equal
// `roster`.
bool Shared::epoch_valid(std::string_view pool_name, std::uint64_t roster) const {
  if (!accepted.load(std::memory_order_acquire)) return false;
  PoolsReader cache = read_pools();
  const CachedPool* cached = cache.find(pool_name);
  return cached == nullptr || cached->roster() == roster;
}

// Returns the flag read after the loop, so a registration seen as the deadline passes still counts
// as success.
bool Shared::wait_registered(Millis timeout) const {
  const TimePoint deadline = core::saturating_deadline(Clock::now(), timeout.count());
  std::unique_lock<std::mutex> lock(beat_mu_);
  while (beats_ok.load(std::memory_order_acquire) == 0 && Clock::now() < deadline) {
    wait_once(beat_cv_, lock, deadline);
  }
  return beats_ok.load(std::memory_order_acquire) != 0;
}

// Returns without a result when the acknowledgement reaches `wanted`, the member is fenced, or the
// deadline passes; callers must read the state themselves to tell which.
void Shared::wait_publication(std::uint64_t wanted, Millis timeout) const {
  const TimePoint deadline = core::saturating_deadline(Clock::now(), timeout.count());
  std::unique_lock<std::mutex> lock(beat_mu_);
  while (acked_publication.load(std::memory_order_acquire) < wanted && accepted.load(std::memory_order_acquire) &&
         Clock::now() < deadline) {
    wait_once(beat_cv_, lock, deadline);
  }
}

// At most one wait: the returned revision may still equal `since` after a spurious wake or a
// timeout, so callers compare and call again.
std::uint64_t Shared::wait_beat_revision(std::uint64_t since, Millis timeout) const {
  const TimePoint deadline = core::saturating_deadline(Clock::now(), timeout.count());
  std::unique_lock<std::mutex> lock(beat_mu_);
  if (beat_revision_ == since) wait_once(beat_cv_, lock, deadline);
  return beat_revision_;
}

// Same single-wait rule as wait_beat_revision, for the cache revision under the bell mutex.
std::uint64_t Shared::wait_cache_revision(std::uint64_t since, Millis timeout) const {
  const TimePoint deadline = core::saturating_deadline(Clock::now(), timeout.count());
  std::unique_lock<std::mutex> lock(bell_mu_);
  if (cache_revision_ == since) wait_once(bell_cv_, lock, deadline);
  return cache_revision_;
}

// ---- cache waiters --------------------------------------------------------------

CacheWaiter::CacheWaiter(std::shared_ptr<Shared> shared, std::string pool, WaitCondition condition)
    : shared_(std::move(shared)), pool_(std::move(pool)), condition_(std::move(condition)) {
  // The starting previous holder is copied into previous_, which observe may change, while
  // condition_ stays const.
  if (const auto* replacement = std::get_if<WaitCondition::Replacement>(&condition_.kind)) {
    previous_ = replacement->previous;
  }
}

bool CacheWaiter::close() {
  // exchange lets only the first close ring, so repeated closes return false and wake nobody.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  shared_->ring();
  return true;
}

// Fields other than status stay 0 when the pool is not cached.
WaitResult CacheWaiter::with_status(WaitStatus status) const {
  WaitResult result;
  result.status = status;
  Shared::PoolsReader cache = shared_->read_pools();
  if (const CachedPool* cached = cache.find(pool_)) {
    result.member_count = cached->member_count();
    result.version = cached->version();
  }
  return result;
}

WaitResult CacheWaiter::observe() const {
  WaitResult result;
  Shared::PoolsReader cache = shared_->read_pools();
  const CachedPool* cached = cache.find(pool_);
  if (cached != nullptr) {
    result.member_count = cached->member_count();
    result.version = cached->version();
  }
  const auto met = [&](std::optional<FrozenPool> snapshot) {
    result.status = WaitStatus::ready;
    result.snapshot = std::move(snapshot);
  };
  std::visit(Overloaded{
                 [&](const WaitCondition::Count& c) {
                   // A Count condition can never be met while the pool is uncached.
                   if (cached == nullptr) return;
                   result.observed = cached->count(c.filter, true);
                   // The snapshot holds only the ready members that match the filter.
                   if (static_cast<WaitCount>(result.observed) >= c.count) met(cached->filtered(c.filter, true));
                 },
                 [&](const WaitCondition::Departure& d) {
                   // observed stays 1 both while the member is present and while the pool is
                   // uncached, since a departure needs the pool cached.
                   result.observed = 1;
                   if (cached == nullptr || cached->get(pool_, d.identity) != nullptr) return;
                   result.observed = 0;
                   met(std::nullopt);
                 },
                 [&](const WaitCondition::Replacement& r) {
                   if (cached == nullptr) return;
                   const proto::Member* holder = cached->slot(r.slot, false);
                   bool replaced = false;
                   {
                     std::lock_guard<std::mutex> lock(previous_mu_);
                     // Capture records the holder found (or None) and never reports ready on that
                     // same look, because replaced stays false; later looks compare against what
                     // was captured.
                     std::visit(Overloaded{
                                    [&](WaitCondition::Replacement::Capture) {
                                      if (holder != nullptr) {
                                        previous_ = identity_of(pool_, r.slot, holder->incarnation);
                                        result.observed = 1;
                                      } else {
                                        previous_ = WaitCondition::Replacement::None{};
                                      }
                                    },
                                    [&](WaitCondition::Replacement::None) { replaced = holder != nullptr; },
                                    [&](const std::string& identity) {
                                      if (holder == nullptr) return;
                                      // An identity that does not parse, or names another pool,
                                      // slot or incarnation, counts as replaced once the slot has
                                      // any holder.
                                      const auto parts = identity_parts(identity);
                                      const bool same = parts && parts->pool == pool_ && parts->key == r.slot &&
                                                        parts->incarnation == holder->incarnation;
                                      replaced = !same;
                                    },
                                },
                                previous_);
                   }
                   if (!replaced) return;
                   result.observed = 1;
                   // Unlike Count, the snapshot here is the whole pool.
                   met(FrozenPool{cached->size(), cached->native(false), cached->methods(), cached->roster(),
                                  cached->version()});
                 },
             },
             condition_.kind);
  return result;
}

WaitResult CacheWaiter::check(bool initial) const {
  // Closed always comes first. Without initial, fencing is tested before observing; with initial,
  // a met condition wins over fencing, and fencing is read again only when the condition is not
  // met.
  if (closed()) return with_status(WaitStatus::closed);
  const bool fenced = !shared_->accepted.load(std::memory_order_acquire);
  if (!initial && fenced) return with_status(WaitStatus::fenced);
  WaitResult seen = observe();
  if (initial && seen.status != WaitStatus::ready && !shared_->accepted.load(std::memory_order_acquire)) {
    return with_status(WaitStatus::fenced);
  }
  return seen;
}

// No timeout means TimePoint::max(), which expired() treats as never.
WaitResult CacheWaiter::wait(std::optional<Millis> timeout, bool initial) const {
  const TimePoint deadline = timeout ? core::saturating_deadline(Clock::now(), timeout->count()) : TimePoint::max();
  const auto fenced = [this] { return !shared_->accepted.load(std::memory_order_acquire); };
  const auto expired = [&] { return deadline != TimePoint::max() && Clock::now() >= deadline; };

  // bell_mu_ is held from the first test into wait_once; observe then takes the pools read side
  // and, for Replacement, previous_mu_, in that order.
  std::unique_lock<std::mutex> bell(shared_->bell_mu_);
  if (closed()) return with_status(WaitStatus::closed);
  // With initial a zero timeout still gets one observation; without it, an already expired
  // deadline returns timeout before observing.
  if (initial) {
    WaitResult seen = observe();
    if (seen.status == WaitStatus::ready) return seen;
    if (fenced()) return with_status(WaitStatus::fenced);
  } else {
    if (fenced()) return with_status(WaitStatus::fenced);
    if (expired()) return with_status(WaitStatus::timeout);
    WaitResult seen = observe();
    if (seen.status == WaitStatus::ready) return seen;
  }
  // After each wake closed, fenced and expired are tested before observing, so a condition met at
  // the same moment as fencing reports fenced.
  for (;;) {
    if (expired()) return with_status(WaitStatus::timeout);
    wait_once(shared_->bell_cv_, bell, deadline);
    if (closed()) return with_status(WaitStatus::closed);
    if (fenced()) return with_status(WaitStatus::fenced);
    if (expired()) return with_status(WaitStatus::timeout);
    WaitResult seen = observe();
    if (seen.status == WaitStatus::ready) return seen;
  }
}

}  // namespace corvane::membership
