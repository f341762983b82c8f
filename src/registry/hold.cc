#include "registry/hold.h"

#include <algorithm>
#include <memory>
#include <random>

#include <asio/execution.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/deadline.h"
#include "proto/wire.h"

namespace corvane::registry::server {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What a held beat waits on, shared (on its strand) with the Waker's
// wake-up and the peer's readiness callback, which may run after the hold
// has ended.
struct HoldState {
  HoldState(const asio::any_io_executor& ex, Socket* socket) : timer(ex), peer(socket) {}

  asio::steady_timer timer;  // at the hold's deadline; cancelled to wake the wait
  Socket* peer;              // the connection's socket; null when not watched
  bool peer_ready = false;   // the peer's readiness arrived
  bool watching = false;     // a readiness wait on the peer is pending
  bool done = false;         // the hold has ended: late callbacks do nothing
};

bool peer_gone(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::not_connected ||
         ec == asio::error::broken_pipe;
}

// Waits for the peer to become readable; its callback runs on the strand.
void watch(const std::shared_ptr<HoldState>& state) {
  state->watching = true;
  state->peer->async_wait(Socket::wait_read, [state](std::error_code ec) {
    state->watching = false;
    if (state->done || ec == asio::error::operation_aborted) return;
    // Any other error shows again on the read that follows.
    state->peer_ready = true;
    state->timer.cancel();
  });
}

}  // namespace

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 0x100) != 0;
}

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

namespace {

asio::awaitable<HoldOutcome> hold_until(std::shared_ptr<HoldState> state, std::shared_ptr<Registry> registry,
                                        Socket* peer, proto::Beat beat, SharedBeatAck ack, TimePoint deadline) {
  const auto ex = co_await asio::this_coro::executor;
  state->timer.expires_at(deadline);
  // A bump wakes every connection parked on the pool from one thread, often
  // hundreds at once. Posted as a continuation, the wake-ups queue on the
  // signalling worker without a thread wake-up each, and spread over the
  // other workers from there; posted as forks, each would wake an idle
  // worker on its own (a futex call apiece) before the bump's own reply.
  const auto wake_ex = asio::prefer(ex, asio::execution::blocking.never, asio::execution::relationship.continuation);
  auto waker = std::make_shared<Waker>([state, wake_ex] {
    asio::execution::execute(wake_ex, [state] { state->timer.cancel(); });
  });
  if (peer) watch(state);
  // Parked before the first check: a bump after this signals the Waker, so
  // news is either seen by the check or wakes the wait.
  registry->park(beat.watch, waker);
  SharedPools news = registry->deltas_shared_for(beat);
  for (;;) {
    if (!news.empty()) {
      ack.pools = std::move(news);
      co_return HoldOutcome{std::move(ack), {}};
    }
    auto wait = state->timer.async_wait(kTuple);
    auto [ec] = co_await std::move(wait);
    // The hold's side of the race is ready when woken or at its deadline (a
    // signal present at the deadline counts as a signal); the peer's when
    // its socket turned readable. When both are, a coin picks the first.
    const bool expired = ec != asio::error::operation_aborted;
    const bool signalled = waker->take();
    const bool from_peer = state->peer_ready;
    const bool peer_first = from_peer && (!(signalled || expired) || coin());
    if (peer_first) {
      state->peer_ready = false;
      const PeerEvent event = poll_peer(*peer);
      if (event.kind != PeerEvent::Kind::kPending) co_return HoldOutcome{std::move(ack), event};
      watch(state);  // readable, but nothing there after all
    }
    if (signalled) {
      // Every bump hands the pool's parked wakers over, so this one must
      // park again before waiting again; the check comes first because
      // after a real wake-up it finds the news and no second park is needed.
      news = registry->deltas_shared_for(beat);
      if (news.empty()) {
        registry->park(beat.watch, waker);
        news = registry->deltas_shared_for(beat);
      }
      if (!news.empty()) continue;
    }
    if (expired) co_return HoldOutcome{std::move(ack), {}};
    if (from_peer && !peer_first) {
      state->peer_ready = false;
      const PeerEvent event = poll_peer(*peer);
      if (event.kind != PeerEvent::Kind::kPending) co_return HoldOutcome{std::move(ack), event};
      watch(state);
    }
  }
}

}  // namespace

// g++ 12 inlines Asio's frame allocator here (aligned_alloc, or a recycled
// block) and its deallocator (free through operator delete) and then
// mistakes the pair for a mismatch; the two do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HoldOutcome> wait_for_news(std::shared_ptr<Registry> registry, Socket* peer, proto::Beat beat,
                                           SharedBeatAck ack, TimePoint deadline) {
  const auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<HoldState>(ex, peer);
  auto held = hold_until(state, std::move(registry), peer, std::move(beat), std::move(ack), deadline);
  HoldOutcome outcome = co_await std::move(held);
  // The callbacks still pending find the hold ended, and the peer's
  // readiness wait is withdrawn (it consumed nothing).
  state->done = true;
  if (state->watching) {
    std::error_code ignored;
    state->peer->cancel(ignored);
  }
  co_return outcome;
}
#pragma GCC diagnostic pop

asio::awaitable<SharedBeatAck> hold(std::shared_ptr<Registry> registry, proto::Beat beat) {
  Admission admission = admit(*registry, beat);
  if (!admission.deadline) co_return std::move(admission.ack);
  const TimePoint deadline = *admission.deadline;
  auto wait = wait_for_news(std::move(registry), nullptr, std::move(beat), std::move(admission.ack), deadline);
  HoldOutcome outcome = co_await std::move(wait);
  co_return std::move(outcome.ack);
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

std::string peer_failure_text(const PeerEvent& event) {
  return "cannot monitor a parked peer: " + proto::wire::io_error_text(os_error(event.error));
}

}  // namespace corvane::registry::server
