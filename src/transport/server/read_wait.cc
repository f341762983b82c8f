/*
 * Ends one connection's read wait early by emitting the kick signal, either on kick() or when the
 * watchdog timer finds the deadline has passed. A generation counter makes every superseded or
 * stopped timer completion return at once.
 */
#include "transport/server/read_wait.h"

#include <memory>
#include <utility>

namespace corvane::transport::server {

void ReadWait::kick() {
  kicked_ = true;
  if (waiting_) kick_signal_.emit(asio::cancellation_type::all);
}

asio::cancellation_slot ReadWait::begin() {
  arm_watchdog();
  waiting_ = true;
  return kick_signal_.slot();
}

void ReadWait::stop() {
  ++watchdog_generation_;
  watchdog_.cancel();
}

void ReadWait::arm_watchdog() {
  // A timer that fires no later than the deadline re-arms itself then.
  if (watchdog_pending_ && watchdog_at_ <= deadline_) return;
  watchdog_pending_ = true;
  watchdog_at_ = deadline_;
  const std::uint64_t generation = ++watchdog_generation_;
  watchdog_.expires_at(deadline_);  // cancels the pending wait, now stale
  watchdog_.async_wait([this, keep = owner_.keep_alive(), generation](std::error_code ec) {
    on_watchdog(generation, ec);
  });
}

void ReadWait::on_watchdog(std::uint64_t generation, std::error_code ec) {
  if (generation != watchdog_generation_) return;
  watchdog_pending_ = false;
  // A cancelled timer, or one that fires between waits, only clears the pending flag; a later
  // deadline re-arms it.
  if (ec || !waiting_) return;
  if (core::Clock::now() >= deadline_) {
    kick_signal_.emit(asio::cancellation_type::all);
  } else {
    arm_watchdog();
  }
}

}  // namespace corvane::transport::server
