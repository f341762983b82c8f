#include "net/timed_stream.h"

#include <asio/steady_timer.hpp>

#include "net/read_away.h"

namespace corvane::net {

using core::Clock;
using core::TimePoint;

struct WatchdogSocket::State {
  explicit State(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  Socket socket;
  asio::steady_timer timer;
  // Of the wait in progress; max when none is.
  TimePoint deadline = TimePoint::max();
  // The timer's expiry while a wait of it is pending; max when none is.
  TimePoint armed = TimePoint::max();
  // Set by the watchdog when it cancelled the wait in progress.
  bool fired = false;
  bool closed = false;
};

namespace {

void arm(const std::shared_ptr<WatchdogSocket::State>& state, TimePoint at);

// Runs on the connection's strand (the timer's executor).
void on_watchdog(const std::shared_ptr<WatchdogSocket::State>& state, std::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed earlier, or closed
  state->armed = TimePoint::max();
  if (state->closed || state->deadline == TimePoint::max()) return;  // no wait: stay disarmed
  if (Clock::now() >= state->deadline) {
    state->fired = true;
    std::error_code ignored;
    state->socket.cancel(ignored);
    return;
  }
  arm(state, state->deadline);
}

void arm(const std::shared_ptr<WatchdogSocket::State>& state, TimePoint at) {
  state->armed = at;
  state->timer.expires_at(at);
  state->timer.async_wait([state](std::error_code ec) { on_watchdog(state, ec); });
}

}  // namespace

WatchdogSocket::WatchdogSocket(Socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

WatchdogSocket::~WatchdogSocket() { close(); }

Socket& WatchdogSocket::socket() { return state_->socket; }

asio::awaitable<bool> WatchdogSocket::wait_ready(bool read, TimePoint deadline) {
  State& s = *state_;
  if (s.closed || Clock::now() >= deadline) co_return false;
  s.deadline = deadline;
  s.fired = false;
  // An earlier expiry already pending re-arms itself when it fires.
  if (s.armed > deadline) arm(state_, deadline);
  auto wait = s.socket.async_wait(read ? Socket::wait_read : Socket::wait_write,
                                  asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(wait);
  s.deadline = TimePoint::max();
  // Readiness that arrived in the same step as the deadline still counts.
  co_return !(ec == asio::error::operation_aborted && s.fired);
}

void WatchdogSocket::close() {
  State& s = *state_;
  if (s.closed) return;
  s.closed = true;
  std::error_code ignored;
  s.timer.cancel();
  s.socket.shutdown(Socket::shutdown_send, ignored);
  read_away_unread(s.socket.native_handle());
  s.socket.close(ignored);
}

}  // namespace corvane::net
