// The heartbeat of one membership client: the beat loop that keeps the
// member registered and its cache fresh, and the one-shot beats that start
// and leave.
//
// The beat loop, cycle after cycle, composes a Beat from Shared, exchanges
// it with the registry (connection.h), applies the acknowledgement and rings
// the bell when the cache changed. Before the registry has told its lease it
// polls once per period; afterwards every beat is a long poll the registry
// holds for a quarter of the lease. A local change (heartbeat_wake) cuts a
// held beat short, after which one coalescing window passes that no wake-up
// can shorten, so a burst of changes travels in one beat.
//
// Contract (which threads may call what):
//   - spawn() from any thread outside a runtime. The loop runs as one task
//     on loop 0 of the returned runtime (one thread, so no strand is
//     needed) and is the only user of the connection it keeps. It ends by returning (leaving after an
//     acknowledgement, or fenced by its own acknowledgement) or with its
//     runtime; on either end its connection is released.
//   - beat_once() from any thread that is not one of a runtime's worker
//     threads (it blocks that thread). It runs on loop 0 too, beside the
//     beat loop; each has its own connection and request id.
//   - coalesce() and beat_loop() run as coroutines on one thread's loop or
//     a strand.
//
// Only the loop and the one-shot beats write interval_ms, hold_ms,
// beats_ok, beats_failed, last_error, last_success_ms and acked_publication.
// No lock is held across a co_await: Shared's locks are taken only inside
// its own synchronous calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/deadline.h"
#include "core/done_flag.h"
#include "core/runtime.h"

namespace corvane::membership {
class Shared;
}

namespace corvane::membership::heartbeat {

using Duration = core::Clock::duration;

// Worker threads of the heartbeat runtime, and their name.
inline constexpr std::size_t kRuntimeThreads = 2;
inline constexpr const char* kRuntimeThreadName = "corvane";

// Bounds of the period taken from interval_ms for a beat without hold and
// for a short poll.
inline constexpr std::uint64_t kMinPeriodMs = 50;
inline constexpr std::uint64_t kMaxPeriodMs = 30000;
// Longest coalescing window, whatever the client asked for.
inline constexpr std::uint64_t kMaxCoalesceMs = 30000;
// Largest margin a held beat's budget adds on top of half the hold: room for
// the registry's spread of deadlines (up to an eighth of the hold) and the
// round trip.
inline constexpr std::uint64_t kMaxHoldMarginMs = 200;
// Shortest pause after a failed exchange, counted from the failed cycle's
// start; no local change shortens it. Without it a client with a zero
// coalescing window (coalesce_ms 0, or a lease under 4 ms), or one whose
// program changes its state often, would retry a registry that refuses
// connections in a busy loop.
inline constexpr std::uint64_t kMinFailurePauseMs = 50;
// Budget of the final beat of Client.leave.
inline constexpr std::uint64_t kLeaveBudgetMs = 5000;

// ---- pacing (pure) -------------------------------------------------------------

// min(max(interval_ms, 50), 30000): the period of short polls and the base
// of a beat without hold.
std::uint64_t period_ms(std::uint64_t interval_ms);
// Budget of a beat that asks for a hold of h ms (h != 0):
// h + h/2 + min(h/2, 200).
Duration held_budget(std::uint64_t hold_ms);
// Budget of a beat without hold: three quarters of the clamped period.
Duration unheld_budget(std::uint64_t interval_ms);
// min(coalesce_ms, interval_ms, 30000): the pause between cycles.
Duration coalesce_window(std::uint64_t coalesce_ms, std::uint64_t interval_ms);

// ---- the loop ------------------------------------------------------------------

// Builds the heartbeat runtime (2 worker threads named "corvane") and starts
// the beat loop on it, detached. The caller owns the runtime; shutting it
// down or dropping it ends the loop. A runtime that cannot be built is an
// impossible state: it throws (std::system_error), which the Python layer
// turns into its panic exception.
std::shared_ptr<core::Runtime> spawn(std::shared_ptr<Shared> shared);

// The beat loop itself, for a caller that runs it on its own strand (tests,
// benchmarks). Returns when the loop ends.
// REQUIRES: runs on a strand.
asio::awaitable<void> beat_loop(std::shared_ptr<Shared> shared);

// The pause between cycles: until one coalescing window has passed since
// `cycle_start`; returns at once (without looking at heartbeat_wake) when it
// already has. When `interruptible`, heartbeat_wake ends it early (and its
// permit is consumed).
// REQUIRES: runs on a strand.
asio::awaitable<void> coalesce(core::TimePoint cycle_start, std::shared_ptr<Shared> shared, bool interruptible);

// ---- one-shot beats ------------------------------------------------------------

// Sends one beat without hold on a fresh connection, within `budget`, on
// `runtime`, and blocks the calling thread until it is settled. With `first`
// (Client.start): true at once when an acknowledgement was already received;
// otherwise races the beat against the loop's ack_notify and returns true as
// soon as either brings an acknowledgement, false when its own beat failed
// first (and the loop had none). Without `first` (Client.leave): true when
// its own beat was acknowledged. An acknowledgement is applied as the loop
// applies one, except that ack_notify is not notified and the connection is
// always released. A runtime shut down meanwhile counts as a failed beat
// that recorded nothing.
// REQUIRES: not called from a runtime's worker thread.
bool beat_once(core::Runtime& runtime, std::shared_ptr<Shared> shared, Duration budget, bool first);

// The same one-shot beat, started on loop 0 without blocking, for a caller
// that waits for it in slices of its own (a Python caller runs its signal
// handlers between them, so Ctrl-C ends a start() or leave() whose registry
// does not answer) and may stop waiting: the beat then runs on to its end,
// or to its runtime's. The wait ends when the beat ends or its runtime is
// destroyed; a runtime only shut down keeps the beat's task (and so the
// wait) until it is destroyed, so a waiter owns the runtime it waits on.
// Contract: any thread but the runtime's own; one waiter at a time.
class BeatInFlight {
 public:
  static std::shared_ptr<BeatInFlight> start(core::Runtime& runtime, std::shared_ptr<Shared> shared, Duration budget,
                                             bool first);
  BeatInFlight(std::shared_ptr<Shared> shared, bool first);  // use start()

  // True once the beat has ended; waits at most `slice` for that.
  bool wait_for(std::chrono::milliseconds slice);
  // The beat's result, as beat_once's; rethrows what the beat threw.
  // REQUIRES: wait_for() returned true.
  bool take();
  // Called once by the beat's task as its frame ends.
  void finish(std::optional<bool> settled, std::exception_ptr error);

 private:
  const std::shared_ptr<Shared> shared_;
  const bool first_;
  // Written by finish() before done_ is set, read by take() after.
  std::optional<bool> settled_;
  std::exception_ptr error_;
  core::DoneFlag done_;
};

}  // namespace corvane::membership::heartbeat
