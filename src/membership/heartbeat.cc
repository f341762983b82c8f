#include "membership/heartbeat.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/coin.h"
#include "core/coroutine_warnings.h"
#include "core/deadline.h"
#include "membership/connection.h"
#include "membership/shared.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::membership::heartbeat {

namespace {

using std::chrono::milliseconds;
using ExchangeResult = Result<Exchange, std::string>;

Duration ms(std::uint64_t n) {
  // Every figure passed here is at most a few times 30000.
  return std::chrono::duration_cast<Duration>(milliseconds(static_cast<milliseconds::rep>(n)));
}

// Waits for heartbeat_wake until `deadline`, whichever comes first.
asio::awaitable<void> wake_or_deadline(std::shared_ptr<Shared> shared, core::TimePoint deadline) {
  auto waiting = shared->heartbeat_wake.wait_until(deadline);
  (void)co_await std::move(waiting);  // however it ended, the pause is over
}

asio::awaitable<void> sleep_until(core::TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await timer.async_wait(token);
  (void)ec;
}

// Pauses until `window` has passed since `cycle_start`.
asio::awaitable<void> pause_window(core::TimePoint cycle_start, Duration window, std::shared_ptr<Shared> shared,
                                   bool interruptible) {
  const core::TimePoint now = core::Clock::now();
  const Duration elapsed = now > cycle_start ? now - cycle_start : Duration::zero();
  if (elapsed >= window) co_return;
  const core::TimePoint until = core::saturating_add(cycle_start, window);
  if (interruptible) {
    co_await wake_or_deadline(std::move(shared), until);
  } else {
    co_await sleep_until(until);
  }
}

// The part of taking an acknowledgement that the loop and the one-shot
// beats share, in the order the loop needs: lease, registry identity, the
// cache, the counters, the acknowledged publication.
AckOutcome take_ack(Shared& shared, proto::BeatAck ack, std::uint64_t publication) {
  shared.note_lease(ack.ttl_ms);
  shared.note_registry(ack);
  const AckOutcome outcome = shared.apply(std::move(ack));
  shared.note_acknowledged();
  if (outcome.accepted) shared.raise_acked_publication(publication);
  return outcome;
}

asio::awaitable<bool> one_shot(std::shared_ptr<Shared> shared, Duration budget, bool first) {
  if (first && shared->beats_ok.load() != 0) co_return true;
  ComposedBeat composed = shared->compose();
  composed.beat.hold_ms = 0;  // the registry answers at once
  auto exchange = post(std::nullopt, budget, shared, std::move(composed.beat));

  std::optional<ExchangeResult> outcome;
  if (first) {
    // A local change or the loop's acknowledgement stops the race: the
    // exchange is then cancelled and has released its connection.
    auto acked_elsewhere = shared->ack_notify.woken();
    auto race = core::run_unless(std::move(exchange), std::move(acked_elsewhere), core::flip_coin());
    outcome = co_await std::move(race);
    if (!outcome) co_return true;  // the loop was acknowledged first
  } else {
    outcome.emplace(co_await std::move(exchange));
  }

  if (!*outcome) {
    shared->note_failure(std::move(*outcome).error());
    shared->note_beat();
    co_return first && shared->beats_ok.load() != 0;
  }
  Exchange done = std::move(**outcome);
  const AckOutcome applied = take_ack(*shared, std::move(done.ack), composed.publication);
  shared->note_beat();
  if (applied.changed) shared->ring();
  co_return true;  // `done.connection` is released here, accepted or not
}

}  // namespace

// ---- pacing ------------------------------------------------------------------------

std::uint64_t period_ms(std::uint64_t interval_ms) { return std::clamp(interval_ms, kMinPeriodMs, kMaxPeriodMs); }

Duration held_budget(std::uint64_t hold_ms) {
  const std::uint64_t half = hold_ms / 2;
  return ms(hold_ms + half + std::min(half, kMaxHoldMarginMs));
}

Duration unheld_budget(std::uint64_t interval_ms) { return ms(3 * period_ms(interval_ms) / 4); }

Duration coalesce_window(std::uint64_t coalesce_ms, std::uint64_t interval_ms) {
  return ms(std::min({coalesce_ms, interval_ms, kMaxCoalesceMs}));
}

// ---- the loop --------------------------------------------------------------------

asio::awaitable<void> coalesce(core::TimePoint cycle_start, std::shared_ptr<Shared> shared, bool interruptible) {
  const Duration window = coalesce_window(shared->coalesce_ms, shared->interval_ms.load());
  co_await pause_window(cycle_start, window, std::move(shared), interruptible);
}

asio::awaitable<void> beat_loop(std::shared_ptr<Shared> shared) {
  std::optional<RegistryConnection> kept;
  bool interrupted = false;

  for (;;) {
    // A member that leaves stops once the registry has heard of it; before
    // any acknowledgement its beats carry `leaving` until one arrives.
    if (shared->leaving.load() && shared->beats_ok.load() != 0) co_return;
    // A fenced member is fenced for good: the loop a later start() builds
    // ends here too. Beating again could get the member admitted, and the
    // registry would then list as ready a member that refuses every call.
    if (!shared->accepted.load()) co_return;

    const core::TimePoint cycle_start = core::Clock::now();
    // A wake-up stored before this beat is composed (a watch() made before
    // the loop started, a change the last pause did not wait for) is carried
    // by it: drop it, or it would cut the next held beat short for a change
    // already sent. A change made from here on stores a new one.
    (void)shared->heartbeat_wake.try_acquire();
    ComposedBeat composed = shared->compose();

    // A cycle right after an interruption is never held nor interruptible:
    // it carries the change at once, and ends in an answer or a failure.
    // The registry holds a beat only while it watches a pool; a member that
    // watches nothing gets its answer at once, and a held cycle would then
    // beat again after one coalescing window -- in a tight loop with a
    // window of 0. Such a member polls once a period instead.
    const bool watching = !composed.beat.watch.empty();
    Duration budget;
    bool interruptible = false;
    const std::uint64_t hold = interrupted || !watching ? 0 : shared->hold_ms.load();
    composed.beat.hold_ms = hold;
    if (hold != 0) {
      budget = held_budget(hold);
      interruptible = true;
    } else {
      budget = unheld_budget(shared->interval_ms.load());
    }

    std::optional<RegistryConnection> handed = std::move(kept);
    kept.reset();
    auto exchange = post(std::move(handed), budget, shared, std::move(composed.beat));
    std::optional<ExchangeResult> outcome;
    if (interruptible) {
      auto woken = shared->heartbeat_wake.woken();
      auto race = core::run_unless(std::move(exchange), std::move(woken), core::flip_coin());
      outcome = co_await std::move(race);
    } else {
      outcome.emplace(co_await std::move(exchange));
    }

    if (!outcome) {
      // A local change cut the held beat short. Its connection went with
      // the abandoned exchange; nothing is counted. Let one window pass,
      // deaf to further changes, so they travel together.
      interrupted = true;
      co_await coalesce(cycle_start, shared, false);
      continue;
    }
    interrupted = false;

    bool failed = false;
    if (!*outcome) {
      shared->note_failure(std::move(*outcome).error());
      shared->note_beat();
      failed = true;
    } else {
      Exchange done = std::move(**outcome);
      const std::uint64_t old_epoch = shared->registry_epoch.load();
      const std::uint64_t ack_epoch = done.ack.epoch;
      const AckOutcome applied = take_ack(*shared, std::move(done.ack), composed.publication);
      shared->ack_notify.notify_one();
      shared->note_beat();
      if (applied.changed) shared->ring();
      if (!applied.accepted) co_return;  // fenced: the connection goes with `done`
      // A restarted registry gets a new connection; otherwise keep this one.
      if (old_epoch == 0 || old_epoch == ack_epoch) kept.emplace(std::move(done.connection));
    }

    // Pause before the next cycle. After a failure the first part of it is
    // deaf to local changes: a program that changes its state often would
    // otherwise open a connection per change to a registry that is down.
    if (failed) co_await pause_window(cycle_start, ms(kMinFailurePauseMs), shared, false);
    const std::uint64_t interval = shared->interval_ms.load();
    if (watching && shared->hold_ms.load() != 0) {
      const Duration window = coalesce_window(shared->coalesce_ms, interval);
      co_await pause_window(cycle_start, window, shared, true);
    } else {
      shared->short_polls.fetch_add(1);
      const core::TimePoint until = core::saturating_add(core::Clock::now(), ms(period_ms(interval)));
      co_await wake_or_deadline(shared, until);
    }
  }
}

std::shared_ptr<core::Runtime> spawn(std::shared_ptr<Shared> shared) {
  auto runtime = std::make_shared<core::Runtime>(kRuntimeThreadName, kRuntimeThreads);
  // The beat loop and every one-shot beat share loop 0, so the loop's
  // acknowledgements and a one-shot beat's wait for them (ack_notify), and
  // the wake-ups of local changes, never cross threads.
  runtime->loop(0).spawn(beat_loop(std::move(shared)), "corvane heartbeat");
  return runtime;
}

// ---- one-shot beats ----------------------------------------------------------------

namespace {

// A one-shot beat's result: its own, or, when its runtime was shut down
// under it (nothing of it applied), whether an earlier one answered.
bool settle(const std::optional<bool>& settled, const Shared& shared, bool first) {
  if (settled) return *settled;
  return first && shared.beats_ok.load() != 0;
}

}  // namespace

bool beat_once(core::Runtime& runtime, std::shared_ptr<Shared> shared, Duration budget, bool first) {
  std::optional<bool> settled = runtime.block_on(runtime.loop(0), one_shot(shared, budget, first));
  return settle(settled, *shared, first);
}

BeatInFlight::BeatInFlight(std::shared_ptr<Shared> shared, bool first) : shared_(std::move(shared)), first_(first) {}

namespace {

// Ends a beat's wait as it is destroyed, with what it was given: a
// parameter of the beat's task, so that it ends the wait however the task
// ends (settled, failed, or destroyed with its runtime, even before it
// first ran). A moved-from one ends nothing.
struct BeatEnd {
  explicit BeatEnd(std::shared_ptr<BeatInFlight> b) : beat(std::move(b)) {}
  BeatEnd(BeatEnd&&) noexcept = default;
  BeatEnd& operator=(BeatEnd&&) = delete;
  ~BeatEnd() {
    if (beat) beat->finish(settled, error);
  }
  std::shared_ptr<BeatInFlight> beat;
  std::optional<bool> settled;
  std::exception_ptr error;
};

asio::awaitable<void> run_in_flight(BeatEnd end, std::shared_ptr<Shared> shared, Duration budget, bool first) {
  try {
    auto shot = one_shot(std::move(shared), budget, first);
    end.settled = co_await std::move(shot);
  } catch (...) {
    end.error = std::current_exception();
  }
}

}  // namespace

std::shared_ptr<BeatInFlight> BeatInFlight::start(core::Runtime& runtime, std::shared_ptr<Shared> shared,
                                                  Duration budget, bool first) {
  auto beat = std::make_shared<BeatInFlight>(shared, first);
  runtime.loop(0).spawn(run_in_flight(BeatEnd(beat), std::move(shared), budget, first), "corvane one-shot beat");
  return beat;
}

bool BeatInFlight::wait_for(std::chrono::milliseconds slice) { return done_.wait_for(slice); }

bool BeatInFlight::take() {
  if (error_) std::rethrow_exception(error_);
  return settle(settled_, *shared_, first_);
}

void BeatInFlight::finish(std::optional<bool> settled, std::exception_ptr error) {
  settled_ = settled;
  error_ = std::move(error);
  done_.set();
}

}  // namespace corvane::membership::heartbeat
