#include "core/notification.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/deadline.h"
#include "core/runtime.h"
#include "core/throw_count.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

// Records how one wait ended; `done` stays false while it is pending.
struct Outcome {
  bool done = false;
  std::error_code ec;
};

// Starts a callback wait on `ctx` that fills `out`.
void start_wait(Notification& n, asio::io_context& ctx, Outcome& out, NotifyTicket ticket) {
  n.async_wait(ticket, asio::bind_executor(ctx, [&out](std::error_code ec) {
                 out.done = true;
                 out.ec = ec;
               }));
}
void start_wait(Notification& n, asio::io_context& ctx, Outcome& out) { start_wait(n, ctx, out, n.arm()); }

// Runs whatever is ready; a context that ran out of work needs a restart.
void drain(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

TEST(Notification, StoresOnePermitThatTheNextWaitConsumes) {
  asio::io_context ctx;
  Notification n;
  n.notify_one();
  n.notify_one();  // collapses into the stored permit
  Outcome first;
  Outcome second;
  start_wait(n, ctx, first);
  start_wait(n, ctx, second);
  drain(ctx);
  EXPECT_TRUE(first.done);
  EXPECT_FALSE(first.ec);
  EXPECT_FALSE(second.done);  // only one permit was stored
  EXPECT_FALSE(n.try_acquire());
  n.notify_one();
  drain(ctx);
  EXPECT_TRUE(second.done);
  EXPECT_FALSE(n.try_acquire());  // the wake-up went to the waiter, not to the store
}

TEST(Notification, NotifyOneWakesTheOldestWaiterOnly) {
  asio::io_context ctx;
  Notification n;
  Outcome a;
  Outcome b;
  start_wait(n, ctx, a);
  start_wait(n, ctx, b);
  drain(ctx);
  EXPECT_FALSE(a.done);
  EXPECT_FALSE(b.done);
  n.notify_one();
  drain(ctx);
  EXPECT_TRUE(a.done);
  EXPECT_FALSE(b.done);
  n.notify_one();
  drain(ctx);
  EXPECT_TRUE(b.done);
}

TEST(Notification, NotifyWaitersWakesCurrentAndArmedWaitsAndStoresNothing) {
  asio::io_context ctx;
  Notification n;
  Outcome a;
  Outcome b;
  start_wait(n, ctx, a);
  start_wait(n, ctx, b);
  const NotifyTicket armed = n.arm();  // armed, not yet waiting
  drain(ctx);
  n.notify_waiters();
  drain(ctx);
  EXPECT_TRUE(a.done);
  EXPECT_TRUE(b.done);
  EXPECT_FALSE(n.try_acquire());

  Outcome late_armed;
  Outcome fresh;
  start_wait(n, ctx, late_armed, armed);  // armed before the call: woken
  start_wait(n, ctx, fresh);              // armed after it: keeps waiting
  drain(ctx);
  EXPECT_TRUE(late_armed.done);
  EXPECT_FALSE(fresh.done);
  n.notify_one();
  drain(ctx);
  EXPECT_TRUE(fresh.done);
}

TEST(Notification, CancelledWaitNeverSwallowsAWakeUp) {
  // Cancelled from the front, the middle or the end of a queue of three:
  // the others keep their order, a wait that comes later joins behind
  // them, and a wake-up left over is stored.
  for (int cancelled : {0, 1, 2}) {
    SCOPED_TRACE(cancelled);
    asio::io_context ctx;
    Notification n;
    std::array<asio::cancellation_signal, 3> cancels;
    std::array<Outcome, 3> w;
    std::vector<int> woken;
    for (int k = 0; k < 3; ++k) {
      n.async_wait(asio::bind_cancellation_slot(cancels[k].slot(), asio::bind_executor(ctx, [&, k](std::error_code ec) {
                                                  w[k].done = true;
                                                  w[k].ec = ec;
                                                  if (!ec) woken.push_back(k);
                                                })));
    }
    drain(ctx);
    cancels[cancelled].emit(asio::cancellation_type::terminal);
    drain(ctx);
    EXPECT_EQ(w[cancelled].ec, asio::error::operation_aborted);
    Outcome late;
    start_wait(n, ctx, late);
    for (int k = 0; k < 3; ++k) n.notify_one();
    drain(ctx);
    std::vector<int> expected;
    for (int k = 0; k < 3; ++k) {
      if (k != cancelled) expected.push_back(k);
    }
    EXPECT_EQ(woken, expected);
    EXPECT_TRUE(late.done);
    EXPECT_FALSE(late.ec);
    EXPECT_FALSE(n.try_acquire());
    n.notify_one();
    EXPECT_TRUE(n.try_acquire());
  }
  // Cancelled while queued: it leaves the queue, and a later notify is
  // stored instead of going to it.
  {
    asio::io_context ctx;
    Notification n;
    asio::cancellation_signal cancel;
    Outcome w;
    n.async_wait(asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(ctx, [&w](std::error_code ec) {
                                                w.done = true;
                                                w.ec = ec;
                                              })));
    drain(ctx);
    cancel.emit(asio::cancellation_type::terminal);
    drain(ctx);
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.ec, asio::error::operation_aborted);
    n.notify_one();
    EXPECT_TRUE(n.try_acquire());
  }
  // Cancelled after the permit was handed to it but before it ran: the
  // permit goes back, to the next waiter or to the store.
  for (bool second_waiter : {false, true}) {
    SCOPED_TRACE(second_waiter ? "with a second waiter" : "alone");
    asio::io_context ctx;
    Notification n;
    asio::cancellation_signal cancel;
    Outcome w;
    Outcome next;
    n.async_wait(asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(ctx, [&w](std::error_code ec) {
                                                w.done = true;
                                                w.ec = ec;
                                              })));
    if (second_waiter) start_wait(n, ctx, next);
    n.notify_one();  // the first waiter's completion is now queued
    cancel.emit(asio::cancellation_type::terminal);
    drain(ctx);
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.ec, asio::error::operation_aborted);
    if (second_waiter) {
      EXPECT_TRUE(next.done);
      EXPECT_FALSE(next.ec);
      EXPECT_FALSE(n.try_acquire());
    } else {
      EXPECT_TRUE(n.try_acquire());
    }
  }
}

// woken() keeps the rules above and reports the cancellation as false.
TEST(Notification, WokenReportsCancellationAsFalse) {
  struct Case {
    const char* name;
    bool notify_before_cancel;  // the permit is on its way when cancelled
    bool second_waiter;
  };
  for (const Case c : {Case{"queued", false, false}, Case{"granted, alone", true, false},
                       Case{"granted, with a second waiter", true, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    Notification n;
    asio::cancellation_signal cancel;
    std::optional<bool> first;
    std::optional<bool> next;
    n.async_wait_woken(n.arm(), asio::bind_cancellation_slot(
                                    cancel.slot(), asio::bind_executor(ctx, [&first](bool woke) { first = woke; })));
    if (c.second_waiter) n.async_wait_woken(n.arm(), asio::bind_executor(ctx, [&next](bool woke) { next = woke; }));
    drain(ctx);
    if (c.notify_before_cancel) n.notify_one();
    cancel.emit(asio::cancellation_type::terminal);
    drain(ctx);
    EXPECT_EQ(first, std::optional<bool>(false));
    if (c.second_waiter) {
      EXPECT_EQ(next, std::optional<bool>(true));
      EXPECT_FALSE(n.try_acquire());
    } else {
      EXPECT_EQ(n.try_acquire(), c.notify_before_cancel);
    }
  }
  // Destroyed with the wait pending: false as well.
  asio::io_context ctx;
  std::optional<bool> woke;
  {
    Notification n;
    n.async_wait_woken(n.arm(), asio::bind_executor(ctx, [&woke](bool w) { woke = w; }));
    drain(ctx);
  }
  drain(ctx);
  EXPECT_EQ(woke, std::optional<bool>(false));
}

// wait_until keeps the rules above (a wake-up is never lost to a wait that
// ended otherwise) and says how the wait ended, whichever way it did.
TEST(Notification, WaitUntilSaysHowTheWaitEnded) {
  enum class Before : std::uint8_t { nothing, permit, broadcast };
  enum class Then : std::uint8_t { nothing, notify, notify_from_loop, cancel };
  struct Case {
    const char* name;
    Before before;             // what happened before the wait started
    std::chrono::milliseconds deadline;  // from the start; negative: already past
    Then then;                 // what happens once it is queued, before the loop runs
    WaitEnd expected;
  };
  const Case cases[] = {
      {"woken before its deadline", Before::nothing, 10s, Then::notify, WaitEnd::woken},
      {"a stored permit wins over a past deadline", Before::permit, -1s, Then::nothing, WaitEnd::woken},
      {"a broadcast since arming wins over a past deadline", Before::broadcast, -1s, Then::nothing, WaitEnd::woken},
      {"a wake-up on its way as the deadline fires wins", Before::nothing, -1s, Then::notify, WaitEnd::woken},
      // The notify runs from the loop, after its reactor has queued the
      // timer's completion (Asio runs the reactor ahead of a post made
      // before run()): the timer finds the wait granted, not queued.
      {"a wake-up granted after the timer fired, before it ran", Before::nothing, -1s, Then::notify_from_loop,
       WaitEnd::woken},
      {"the deadline passes", Before::nothing, 1ms, Then::nothing, WaitEnd::deadline},
      {"cancelled", Before::nothing, 10s, Then::cancel, WaitEnd::cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    Notification n;
    const NotifyTicket ticket = n.arm();
    if (c.before == Before::permit) n.notify_one();
    if (c.before == Before::broadcast) n.notify_waiters();
    asio::cancellation_signal cancel;
    std::optional<WaitEnd> ended;
    n.async_wait_until(ticket, Clock::now() + c.deadline,
                       asio::bind_cancellation_slot(cancel.slot(),
                                                    asio::bind_executor(ctx, [&ended](WaitEnd e) { ended = e; })));
    if (c.then == Then::notify) n.notify_one();
    if (c.then == Then::notify_from_loop) asio::post(ctx, [&n] { n.notify_one(); });
    if (c.then == Then::cancel) cancel.emit(asio::cancellation_type::terminal);
    ctx.run();  // until the wait ended and its timer, if any, is gone
    EXPECT_EQ(ended, std::optional<WaitEnd>(c.expected));
    // The wait took the permit it was woken by, and nothing else: none is
    // left, and no waiter lingers to swallow the next notify.
    EXPECT_FALSE(n.try_acquire());
    n.notify_one();
    EXPECT_TRUE(n.try_acquire());
  }
}

// Wake-ups granted while a WakeBatch lives wait for its end, then reach
// each executor in one post, in the order they were granted; a nested
// batch joins the outer one.
TEST(Notification, WakeBatchPostsOncePerExecutorInGrantOrder) {
  asio::io_context a;
  asio::io_context b;
  Notification n1;
  Notification n2;
  Notification n3;
  std::vector<int> order;
  auto record = [&order](int k) { return [&order, k](std::error_code ec) { order.push_back(ec ? -k : k); }; };
  n1.async_wait(asio::bind_executor(a, record(1)));
  n2.async_wait(asio::bind_executor(b, record(2)));
  n3.async_wait(asio::bind_executor(a, record(3)));
  {
    WakeBatch outer;
    n3.notify_one();
    {
      WakeBatch inner;
      n2.notify_one();
    }
    n1.notify_one();
    drain(a);
    drain(b);
    EXPECT_TRUE(order.empty()) << "delivered before the batch ended";
  }
  a.restart();
  EXPECT_EQ(a.poll(), 1u);  // one post for both of a's waits
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
  drain(b);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  // Outside a batch, each wake-up is posted at once, as before.
  n1.async_wait(asio::bind_executor(a, record(1)));
  n1.notify_one();
  drain(a);
  EXPECT_EQ(order.back(), 1);
}

// The waits of one context share one timer. Each wait that is left to its
// deadline ends at or after it, and such waits end in the order of their
// deadlines, whatever order they began in; a wait woken or cancelled
// meanwhile (the earliest one among them) leaves the others' deadlines as
// they were; and run() returns once the last wait has ended, so no timer
// is left behind.
TEST(Notification, WaitsOfOneContextShareOneTimerAndEachKeepsItsDeadline) {
  enum class Fate : std::uint8_t { expires, woken_later, cancelled_later, woken_at_once };
  struct Wait {
    Fate fate;
    TimePoint deadline;
    std::optional<WaitEnd> ended;
    TimePoint ended_at;
  };
  asio::io_context ctx;
  constexpr int kWaits = 60;
  std::vector<Notification> notifications(kWaits);
  std::vector<asio::cancellation_signal> signals(kWaits);
  std::vector<Wait> waits(kWaits);
  std::vector<int> expired_in_order;
  std::minstd_rand rng(11);
  const TimePoint start = Clock::now();
  // The ones woken or cancelled later go from the loop: half once the first
  // deadline has passed, while the timer is armed for the others, and half
  // after the last (the timer is then armed for one of them, an hour away,
  // and must not keep run() going once they are gone).
  auto release = [&](int half) {
    for (int k = 0; k < kWaits; ++k) {
      if ((k / 3) % 2 != half) continue;
      if (waits[k].fate == Fate::woken_later) notifications[k].notify_one();
      if (waits[k].fate == Fate::cancelled_later) signals[k].emit(asio::cancellation_type::terminal);
    }
  };
  const auto expiring = static_cast<std::size_t>(kWaits / 3 - 1);  // every third, but the first
  for (int k = 0; k < kWaits; ++k) {
    Wait& w = waits[k];
    w.fate = k == 0 ? Fate::woken_at_once : static_cast<Fate>(k % 3);
    w.deadline = w.fate == Fate::expires ? start + std::chrono::milliseconds(1 + rng() % 30)
                 : w.fate == Fate::woken_at_once ? start  // the earliest of all
                                                   : start + 1h;
    notifications[k].async_wait_until(
        notifications[k].arm(), w.deadline,
        asio::bind_cancellation_slot(signals[k].slot(), asio::bind_executor(ctx, [&, k](WaitEnd e) {
                                       waits[k].ended = e;
                                       waits[k].ended_at = Clock::now();
                                       if (e != WaitEnd::deadline) return;
                                       expired_in_order.push_back(k);
                                       if (expired_in_order.size() == 1) release(0);
                                       if (expired_in_order.size() == expiring) release(1);
                                     })));
  }
  notifications[0].notify_one();
  // Returns once the last wait has ended, unless a timer was left armed
  // (the waits an hour away), which this bound turns into a failure.
  ctx.run_for(60s);
  EXPECT_TRUE(ctx.stopped());
  for (int k = 0; k < kWaits; ++k) {
    SCOPED_TRACE(k);
    const Wait& w = waits[k];
    switch (w.fate) {
      case Fate::expires:
        EXPECT_EQ(w.ended, std::optional<WaitEnd>(WaitEnd::deadline));
        EXPECT_GE(w.ended_at, w.deadline);
        break;
      case Fate::woken_later:
      case Fate::woken_at_once:
        EXPECT_EQ(w.ended, std::optional<WaitEnd>(WaitEnd::woken));
        break;
      case Fate::cancelled_later:
        EXPECT_EQ(w.ended, std::optional<WaitEnd>(WaitEnd::cancelled));
        break;
    }
  }
  EXPECT_EQ(expired_in_order.size(), expiring);
  EXPECT_TRUE(std::is_sorted(expired_in_order.begin(), expired_in_order.end(),
                             [&](int a, int b) { return waits[a].deadline < waits[b].deadline; }));
}

TEST(Notification, DestructionAbortsPendingWaits) {
  asio::io_context ctx;
  Outcome w;
  {
    Notification n;
    start_wait(n, ctx, w);
    drain(ctx);
  }
  drain(ctx);
  EXPECT_TRUE(w.done);
  EXPECT_EQ(w.ec, asio::error::operation_aborted);
}

asio::awaitable<void> wait_holding(Notification* n, std::shared_ptr<int> sentinel, bool with_deadline) {
  if (with_deadline) {
    (void)co_await n->wait_until(Clock::now() + 1h);  // its timer is pending too
  } else {
    co_await n->wait();
  }
  (void)sentinel;
}

TEST(Notification, OutlivesTheIoContextOfAPendingWait) {
  for (const bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline ? "wait_until" : "wait");
    Notification n;
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    {
      asio::io_context ctx;
      core::spawn(ctx.get_executor(), wait_holding(&n, std::move(sentinel), with_deadline));
      drain(ctx);
      EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());  // the waiting coroutine died with its context
    n.notify_one();                 // nobody waits any more: stored
    EXPECT_TRUE(n.try_acquire());
  }
}

// One side of a ping-pong: waits for `in` (in short deadline races, so that
// cancellations keep hitting waits that are being woken), then notifies
// `out`. A lost wake-up stalls the exchange; the other side notices.
asio::awaitable<void> echo(Notification* in, Notification* out, int rounds, unsigned seed) {
  auto strand = co_await asio::this_coro::executor;
  std::minstd_rand rng(seed);
  for (int k = 0; k < rounds; ++k) {
    for (;;) {
      const auto budget = std::chrono::microseconds(rng() % 200);
      auto race = with_deadline(strand, Clock::now() + budget, in->wait());
      const bool got = co_await std::move(race);
      if (got) break;
    }
    out->notify_one();
  }
}

// As echo, with waits that carry their own deadline and report how they
// ended as a value.
asio::awaitable<void> echo_woken(Notification* in, Notification* out, int rounds, unsigned seed) {
  std::minstd_rand rng(seed);
  for (int k = 0; k < rounds; ++k) {
    for (;;) {
      const auto budget = std::chrono::microseconds(rng() % 200);
      auto wait = in->wait_until(Clock::now() + budget);
      if (co_await std::move(wait) == WaitEnd::woken) break;
    }
    out->notify_one();
  }
}

// Pairs of notifications bounced between runtime tasks (each running
// `echo_task`) and plain threads that notify, then wait for the echo with a
// 20-second deadline per round, so a lost wake-up fails instead of hanging.
// `woken` picks the drivers' wait: wait_until() or the throwing wait() in a
// deadline race.
template <class Echo>
void ping_pong(const char* name, Echo echo_task, bool woken) {
  constexpr int kPairs = 6;
  constexpr int kRounds = 1500;
  Runtime rt(name, 4);
  std::vector<std::unique_ptr<Notification>> ping;
  std::vector<std::unique_ptr<Notification>> pong;
  for (int p = 0; p < kPairs; ++p) {
    ping.push_back(std::make_unique<Notification>());
    pong.push_back(std::make_unique<Notification>());
    rt.spawn(echo_task(ping[p].get(), pong[p].get(), kRounds, static_cast<unsigned>(p + 1)));
  }
  std::atomic<int> stalls{0};
  std::vector<std::thread> drivers;
  for (int p = 0; p < kPairs; ++p) {
    drivers.emplace_back([&, p] {
      Runtime waiter("ntf-driver", 1);
      auto strand = waiter.make_strand();
      for (int k = 0; k < kRounds; ++k) {
        ping[p]->notify_one();
        const auto deadline = Clock::now() + 20s;
        const bool answered = woken ? waiter.block_on(pong[p]->wait_until(deadline)) == WaitEnd::woken
                                    : waiter.block_on(with_deadline(strand, deadline, pong[p]->wait())).value_or(false);
        if (!answered) {
          ++stalls;
          return;
        }
      }
    });
  }
  for (auto& d : drivers) d.join();
  EXPECT_EQ(stalls.load(), 0);
  for (int p = 0; p < kPairs; ++p) {
    EXPECT_FALSE(ping[p]->try_acquire()) << "a cancelled wait gave back a permit it never had";
    EXPECT_FALSE(pong[p]->try_acquire());
  }
}

TEST(Notification, PingPongAcrossThreadsLosesNoWakeUp) { ping_pong("ntf-stress", echo, false); }

// The same with wait_until() on both sides: deadlines cut the echo's waits short
// all the time, across threads, and no wake-up is lost or duplicated, and no
// exception is thrown.
TEST(Notification, WokenPingPongAcrossThreadsLosesNoWakeUpAndThrowsNothing) {
  const std::uint64_t before = testing::throws_so_far();
  ping_pong("ntf-woken", echo_woken, true);
  EXPECT_EQ(testing::throws_so_far() - before, 0u);
}

// Waits on `bell` until `counter` reaches `target`, arming before each check.
asio::awaitable<void> watch_counter(Notification* bell, std::atomic<int>* counter, int target,
                                    std::atomic<int>* missed) {
  auto strand = co_await asio::this_coro::executor;
  for (;;) {
    const NotifyTicket ticket = bell->arm();
    if (counter->load() >= target) co_return;
    auto race = with_deadline(strand, Clock::now() + 20s, bell->wait(ticket));
    const bool woke = co_await std::move(race);
    if (!woke) {
      ++*missed;
      co_return;
    }
  }
}

TEST(Notification, ArmedWaitsCatchEveryBroadcast) {
  constexpr int kRingers = 3;
  constexpr int kRings = 3000;
  constexpr int kWatchers = 6;
  Runtime rt("ntf-bell", 4);
  Notification bell;
  std::atomic<int> counter{0};
  std::atomic<int> missed{0};
  std::atomic<int> finished{0};
  for (int w = 0; w < kWatchers; ++w) {
    auto done = [&finished](std::exception_ptr) { ++finished; };
    asio::co_spawn(rt.make_strand(), watch_counter(&bell, &counter, kRingers * kRings, &missed), done);
  }
  std::vector<std::thread> ringers;
  for (int r = 0; r < kRingers; ++r) {
    ringers.emplace_back([&] {
      for (int k = 0; k < kRings; ++k) {
        ++counter;
        bell.notify_waiters();
      }
    });
  }
  for (auto& r : ringers) r.join();
  for (int k = 0; k < 40000 && finished.load() < kWatchers; ++k) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), kWatchers);
  EXPECT_EQ(missed.load(), 0);
  EXPECT_FALSE(bell.try_acquire());
}

}  // namespace
}  // namespace corvane::core
