// The wait of one RPC server connection's reading loop: its read deadline,
// the kick that ends a wait early, and the watchdog that ends it at the
// deadline.
//
// Between frames the reading loop awaits a receive (or a readiness wait)
// whose cancellation slot is the kick signal; a watchdog timer emits that
// signal once the read deadline passed. Cancelling is safe for the caller:
// a receive that has not completed has taken no byte. kick() is what
// anything that must make the loop look again (a lease added, the
// connection closed) calls; a kick while no wait is under way is kept for
// the next one.
//
// Threads: the connection's loop alone, so it takes no lock. The watchdog
// is armed at most once per deadline: a timer that fires no later than the
// deadline re-arms itself then; a generation number makes a stale timer's
// completion a no-op.
#pragma once

#include <cstdint>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include "core/clock.h"
#include "transport/server/keep_alive.h"

namespace corvane::transport::server {

class ReadWait {
 public:
  // `owner` keeps this alive while the watchdog's wait is pending.
  ReadWait(const asio::any_io_executor& loop, KeepAlive& owner) : owner_(owner), watchdog_(loop) {}
  ReadWait(const ReadWait&) = delete;
  ReadWait& operator=(const ReadWait&) = delete;

  void set_deadline(core::TimePoint deadline) { deadline_ = deadline; }
  core::TimePoint deadline() const { return deadline_; }

  // Wakes the current (or next) wait.
  void kick();
  // Whether kicked since the last call; clears it.
  bool take_kicked() { return std::exchange(kicked_, false); }

  // Around one wait: begin() arms the watchdog for the deadline and returns
  // the slot to bind the wait's cancellation to; end() once it completed.
  asio::cancellation_slot begin();
  void end() { waiting_ = false; }

  // Teardown: the watchdog stops; a completion still queued does nothing.
  void stop();

 private:
  void arm_watchdog();
  void on_watchdog(std::uint64_t generation, std::error_code ec);

  KeepAlive& owner_;
  asio::cancellation_signal kick_signal_;
  bool waiting_ = false;
  bool kicked_ = false;
  core::TimePoint deadline_{};
  asio::steady_timer watchdog_;
  bool watchdog_pending_ = false;
  core::TimePoint watchdog_at_{};
  std::uint64_t watchdog_generation_ = 0;
};

}  // namespace corvane::transport::server
