#include "registry/hold.h"

#include <algorithm>
#include <memory>

#include <asio/execution.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/coin.h"
#include "core/coroutine_warnings.h"
#include "core/runtime.h"
#include "net/io_error.h"

namespace corvane::registry::server {

namespace {

// The coroutine of a held beat while it waits: its completion handler,
// type-erased, so that whoever wakes it (on its loop) resumes it in place
// instead of through one more trip through the runtime's queue.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  virtual void resume() = 0;
};

template <class Handler>
class PendingWaitFor final : public PendingWait {
 public:
  PendingWaitFor(Handler handler, asio::any_io_executor work)
      : handler_(std::move(handler)), work_(std::move(work)) {}
  void resume() override {
    Handler handler = std::move(handler_);
    auto ex = asio::get_associated_executor(handler, work_);
    // Called on its loop already: dispatch runs it here and now (on a
    // strand not running here, it is posted to the strand).
    asio::dispatch(ex, std::move(handler));
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;  // keeps the runtime's work count while pending
};

// What a held beat waits on, shared (on its loop) with the Waker's
// wake-up, the deadline timer's callback and the peer's readiness callback,
// any of which may run after the hold has ended.
//
// Invariant: while `waiting` holds a coroutine, the deadline timer's wait
// is pending (the timer fires once, and a coroutine waits only before it
// has). So when the runtime shuts down with a hold pending, destroying that
// timer wait (its Disarmed guard) also destroys the waiting coroutine,
// which would otherwise keep this state, and so itself, alive.
struct HoldState {
  HoldState(const asio::any_io_executor& ex, Socket* socket) : timer(ex), peer(socket) {}

  // Resumes the waiting coroutine, if any (else the flags tell it later).
  void wake() {
    if (!waiting) return;
    std::unique_ptr<PendingWait> w = std::move(waiting);
    w->resume();
  }

  asio::steady_timer timer;  // at the hold's deadline
  Socket* peer;              // the connection's socket; null when not watched
  std::unique_ptr<PendingWait> waiting;
  bool expired = false;     // the deadline passed
  bool peer_ready = false;  // the peer's readiness arrived
  bool watching = false;    // a readiness wait on the peer is pending
  bool done = false;        // the hold has ended: late callbacks do nothing
};

// The deadline timer's callback holds one of these: destroyed without
// having run (the runtime shut down), it drops the waiting coroutine.
class Disarmed {
 public:
  explicit Disarmed(std::shared_ptr<HoldState> state) : state_(std::move(state)) {}
  Disarmed(Disarmed&& other) noexcept : state_(std::move(other.state_)) {}
  Disarmed(const Disarmed&) = delete;
  Disarmed& operator=(const Disarmed&) = delete;
  Disarmed& operator=(Disarmed&&) = delete;
  ~Disarmed() {
    if (state_) std::unique_ptr<PendingWait> dropped = std::move(state_->waiting);
  }
  // The callback ran: nothing to drop.
  std::shared_ptr<HoldState> take() { return std::move(state_); }

 private:
  std::shared_ptr<HoldState> state_;
};

void arm_deadline(const std::shared_ptr<HoldState>& state, TimePoint deadline) {
  state->timer.expires_at(deadline);
  state->timer.async_wait([guard = Disarmed(state)](std::error_code ec) mutable {
    std::shared_ptr<HoldState> held = guard.take();
    if (ec == asio::error::operation_aborted || held->done) return;
    held->expired = true;
    held->wake();
  });
}

// Suspends the calling coroutine until HoldState::wake.
template <class Token>
auto until_woken(const std::shared_ptr<HoldState>& state, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [state](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        auto work = asio::prefer(state->timer.get_executor(), asio::execution::outstanding_work.tracked);
        state->waiting = std::make_unique<PendingWaitFor<Handler>>(std::move(handler), std::move(work));
      },
      token);
}

bool peer_gone(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::not_connected ||
         ec == asio::error::broken_pipe;
}

// Waits for the peer to become readable; its callback runs on the loop.
void watch(const std::shared_ptr<HoldState>& state) {
  state->watching = true;
  state->peer->async_wait(Socket::wait_read, [state](std::error_code ec) {
    state->watching = false;
    if (state->done || ec == asio::error::operation_aborted) return;
    // Any other error shows again on the read that follows.
    state->peer_ready = true;
    state->wake();
  });
}

}  // namespace

std::uint64_t hold_time_ms(std::uint64_t hold_ms, std::uint64_t ttl_ms) { return std::min(hold_ms, ttl_ms / 2); }

TimePoint hold_deadline(TimePoint start, std::uint64_t hold, std::uint64_t id) {
  const std::uint64_t spread = id % (hold / 8 + 1);
  // hold <= 2^63 (half a u64 lease) and spread <= hold / 8: no overflow.
  return core::saturating_deadline(start, hold + spread);
}

Admission admit(Registry& registry, const proto::Beat& beat, const KnownState* known) {
  Admission out{registry.beat_shared(beat, Clock::now(), known), std::nullopt};
  const TimePoint start = Clock::now();
  const std::uint64_t hold = hold_time_ms(beat.hold_ms, registry.ttl_ms());
  if (hold == 0 || !out.ack.accepted || !out.ack.pools.empty() || beat.watch.empty()) return out;
  out.deadline = hold_deadline(start, hold, beat.id);
  return out;
}

namespace {

asio::awaitable<HoldOutcome> hold_until(std::shared_ptr<HoldState> state, std::shared_ptr<Registry> registry,
                                        Socket* peer, proto::Beat beat, SharedBeatAck ack, TimePoint deadline) {
  arm_deadline(state, deadline);
  // On a runtime loop (the connection's own, which owns the socket and the
  // timer) a bump's wake-up is batched to this loop with every other one of
  // the same join (Deferred::finish) and runs here, on the loop's thread.
  // Elsewhere (a strand of a shared io_context) it is posted to the
  // executor from the signalling thread.
  std::shared_ptr<Waker> waker;
  if (core::Loop* home = core::Loop::current()) {
    waker = std::make_shared<Waker>(home, [state] {
      if (!state->done) state->wake();
    });
  } else {
    const auto ex = co_await asio::this_coro::executor;
    waker = std::make_shared<Waker>([state, ex] {
      asio::post(ex, [state] {
        if (!state->done) state->wake();
      });
    });
  }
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
    // Whatever happened while this coroutine ran is in the flags already;
    // a wake-up arriving later resumes it. Spurious wake-ups (a signal
    // already consumed) just come round again.
    if (!waker->pending() && !state->peer_ready && !state->expired) {
      auto woken = until_woken(state, asio::use_awaitable);
      co_await std::move(woken);
    }
    // The hold's side of the race is ready when woken or at its deadline (a
    // signal present at the deadline counts as a signal); the peer's when
    // its socket turned readable. When both are, a coin picks the first.
    const bool expired = state->expired;
    const bool signalled = waker->take();
    const bool from_peer = state->peer_ready;
    const bool peer_first = from_peer && (!(signalled || expired) || core::flip_coin());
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

// What a held beat's wait reads of it: its id, watch list and the seen
// revisions of its watched pools. `seen` has no size limit, so a frame can
// carry hundreds of thousands of revisions of pools the beat does not
// watch; a hold that kept them would keep megabytes for up to half a lease.
// `beat` is left empty (a coroutine's parameter lives as long as its frame).
proto::Beat watch_only(proto::Beat&& beat) {
  proto::Beat out;
  out.id = beat.id;
  for (const std::string& name : beat.watch) {
    if (auto it = beat.seen.find(name); it != beat.seen.end()) out.seen.insert(*it);
  }
  out.watch = std::move(beat.watch);
  beat = proto::Beat{};
  return out;
}

}  // namespace

#pragma GCC diagnostic push
CORVANE_ALLOW_ASIO_FRAME_DELETE
asio::awaitable<HoldOutcome> wait_for_news(std::shared_ptr<Registry> registry, Socket* peer, proto::Beat beat,
                                           SharedBeatAck ack, TimePoint deadline) {
  const auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<HoldState>(ex, peer);
  auto held = hold_until(state, std::move(registry), peer, watch_only(std::move(beat)), std::move(ack), deadline);
  HoldOutcome outcome = co_await std::move(held);
  // The callbacks still pending find the hold ended, and the peer's
  // readiness wait is withdrawn (it consumed nothing).
  state->done = true;
  state->timer.cancel();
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
  return "cannot monitor a parked peer: " + net::io_error_text(event.error);
}

}  // namespace corvane::registry::server
