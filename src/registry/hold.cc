#include "registry/hold.h"

#include <algorithm>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/execution.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/deadline.h"
#include "proto/wire.h"

namespace corvane::registry::server {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The waiting side of one held beat: a timer set to the hold's deadline,
// which the Waker cancels (on the connection's strand) to wake the wait
// early. The Waker's stored signal tells a wake-up from the deadline, and
// keeps a signal given while nobody waits.
struct HoldTimer {
  explicit HoldTimer(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

// Whether the race this coroutine runs in has been decided against it. Not
// an awaitable of its own: awaiting one after a cancellation would throw.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

bool peer_gone(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::not_connected ||
         ec == asio::error::broken_pipe;
}

}  // namespace

std::uint64_t hold_time_ms(std::uint64_t hold_ms, std::uint64_t ttl_ms) { return std::min(hold_ms, ttl_ms / 2); }

TimePoint hold_deadline(TimePoint start, std::uint64_t hold, std::uint64_t id) {
  const std::uint64_t spread = id % (hold / 8 + 1);
  // hold <= 2^63 (half a u64 lease) and spread <= hold / 8: no overflow.
  return core::saturating_deadline(start, hold + spread);
}

Admission admit(Registry& registry, const proto::Beat& beat) {
  Admission out{registry.beat_shared(beat), std::nullopt};
  const TimePoint start = Clock::now();
  const std::uint64_t hold = hold_time_ms(beat.hold_ms, registry.ttl_ms());
  if (hold == 0 || !out.ack.accepted || !out.ack.pools.empty() || beat.watch.empty()) return out;
  out.deadline = hold_deadline(start, hold, beat.id);
  return out;
}

asio::awaitable<SharedBeatAck> wait_for_news(std::shared_ptr<Registry> registry, proto::Beat beat,
                                             SharedBeatAck ack, TimePoint deadline) {
  // Cancellation is a normal end here (the peer side of the race won): it
  // is noticed and returned from, never thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const auto ex = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<HoldTimer>(ex);
  waiting->timer.expires_at(deadline);
  // The Waker outlives nothing of ours that it needs: it keeps the timer
  // alive itself, and cancels it on the strand that waits on it.
  //
  // A bump wakes every connection parked on the pool from one thread, often
  // hundreds at once. Posted as a continuation, the wake-ups queue on the
  // signalling worker without a thread wake-up each, and spread over the
  // other workers from there; posted as forks, each would wake an idle
  // worker on its own (a futex call apiece) before the bump's own reply.
  const auto wake_ex = asio::prefer(ex, asio::execution::blocking.never, asio::execution::relationship.continuation);
  auto waker = std::make_shared<Waker>([waiting, wake_ex] {
    asio::execution::execute(wake_ex, [waiting] { waiting->timer.cancel(); });
  });

  // Parked before the first check: a bump after this signals the Waker, so
  // news is either seen by the check or wakes the wait.
  registry->park(beat.watch, waker);
  for (;;) {
    SharedPools news = registry->deltas_shared_for(beat);
    if (!news.empty()) {
      ack.pools = std::move(news);
      co_return ack;
    }
    auto [ec] = co_await waiting->timer.async_wait(kTuple);
    if (cancelled(cancellation)) co_return ack;
    // A signal present at the deadline counts as a signal.
    const bool signalled = waker->take() || ec == asio::error::operation_aborted;
    if (!signalled) co_return ack;
    // Every bump hands the pool's parked wakers over, so this one must park
    // again before waiting again; the check comes first because after a
    // real wake-up it finds the news and no second park is needed.
    news = registry->deltas_shared_for(beat);
    if (!news.empty()) {
      ack.pools = std::move(news);
      co_return ack;
    }
    registry->park(beat.watch, waker);
  }
}

asio::awaitable<SharedBeatAck> hold(std::shared_ptr<Registry> registry, proto::Beat beat) {
  Admission admission = admit(*registry, beat);
  if (!admission.deadline) co_return std::move(admission.ack);
  const TimePoint deadline = *admission.deadline;
  co_return co_await wait_for_news(std::move(registry), std::move(beat), std::move(admission.ack), deadline);
}

PeerEvent poll_peer(Socket& socket) {
  std::uint8_t byte = 0;
  std::error_code ec;
  const std::size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
  if (!ec && n == 1) return {PeerEvent::Kind::kByte, {}};
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
  if (!ec || peer_gone(ec)) return {PeerEvent::Kind::kClosed, {}};
  return {PeerEvent::Kind::kFailed, ec};
}

asio::awaitable<PeerEvent> watch_peer(Socket& socket) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  for (;;) {
    auto wait = socket.async_wait(Socket::wait_read, kTuple);
    auto [ec] = co_await std::move(wait);
    if (cancelled(cancellation)) co_return PeerEvent{};
    if (ec) {
      if (peer_gone(ec)) co_return PeerEvent{PeerEvent::Kind::kClosed, {}};
      co_return PeerEvent{PeerEvent::Kind::kFailed, ec};
    }
    PeerEvent event = poll_peer(socket);
    if (event.kind != PeerEvent::Kind::kPending) co_return event;
  }
}

std::string peer_failure_text(const PeerEvent& event) {
  return "cannot monitor a parked peer: " + proto::wire::io_error_text(event.error);
}

}  // namespace corvane::registry::server
