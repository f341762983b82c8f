#include "core/deadline.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/notification.h"
#include "core/runtime.h"
#include "core/throw_count.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, SaturatingArithmetic) {
  const TimePoint now = Clock::now();
  const TimePoint max = TimePoint::max();
  struct Case {
    TimePoint now;
    std::uint64_t ms;
    TimePoint expected;
  };
  const Case cases[] = {
      {now, 0, now},
      {now, 1500, now + 1500ms},
      {now, std::numeric_limits<std::uint64_t>::max(), max},
      {now, std::uint64_t{1} << 63, max},
      // Just past what the clock can hold from `now`.
      {now, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(max - now).count()) + 1,
       max},
      {max - 1ms, 1, max},
      {max - 1ms, 2, max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(saturating_deadline(c.now, c.ms), c.expected);
  }
  EXPECT_EQ(saturating_add(now, 5s), now + 5s);
  EXPECT_EQ(saturating_add(max - 1s, 2s), max);
  EXPECT_EQ(saturating_add(now, Clock::duration::zero()), now);
  EXPECT_GE(deadline_after_ms(std::numeric_limits<std::uint64_t>::max()), Clock::now() + std::chrono::hours(24 * 365 * 100));
}

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> sleep_until_then(TimePoint t, int value) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, t);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> throw_now() {
  throw std::runtime_error("failed early");
  co_return 0;
}

// Runs `task` on a single-threaded io_context (its executor is a valid
// strand for the race) and returns its value.
template <class T>
T run_here(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    out = std::move(v);
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
  return *out;
}

asio::awaitable<std::optional<int>> race_sleep(std::chrono::milliseconds op, TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto race = with_deadline(ex, deadline, sleep_then(op, 7));
  co_return co_await std::move(race);
}

TEST(Deadline, WhicheverComesFirst) {
  EXPECT_EQ(run_here(race_sleep(5ms, Clock::now() + 20s)), std::optional<int>(7));
  EXPECT_EQ(run_here(race_sleep(20000ms, Clock::now() + 5ms)), std::nullopt);
  // A deadline that can never pass is a timer far in the future, not one
  // that overflowed into the past.
  EXPECT_EQ(run_here(race_sleep(20ms, saturating_deadline(Clock::now(), UINT64_MAX))), std::optional<int>(7));
}

asio::awaitable<bool> race_throw() {
  auto ex = co_await asio::this_coro::executor;
  auto race = with_deadline(ex, Clock::now() + 30s, throw_now());
  auto got = co_await std::move(race);
  co_return got.has_value();
}

TEST(Deadline, ExceptionFromTheOperationIsRethrownAtOnce) {
  // Not turned into a time-out thirty seconds later.
  EXPECT_THROW(run_here(race_throw()), std::runtime_error);
}

asio::awaitable<bool> race_wait(Notification* n, TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto race = with_deadline(ex, deadline, n->wait());
  co_return co_await std::move(race);
}

TEST(Deadline, ReadyOperationBeatsADeadlineAlreadyPast) {
  Notification n;
  n.notify_one();
  EXPECT_TRUE(run_here(race_wait(&n, Clock::now() - 1s)));
  // Nothing ready: the passed deadline wins, and the cancelled wait leaves
  // no waiter behind to swallow the next notify.
  EXPECT_FALSE(run_here(race_wait(&n, Clock::now() - 1s)));
  n.notify_one();
  EXPECT_TRUE(n.try_acquire());
}

asio::awaitable<std::optional<int>> race_expired_timers() {
  auto ex = co_await asio::this_coro::executor;
  const TimePoint now = Clock::now();
  // Both timers have expired, the deadline first: the reactor hands both
  // completions over in one pass, the deadline's ahead of the operation's.
  auto op = sleep_until_then(now - 1s, 7);
  auto race = with_deadline(ex, now - 2s, std::move(op));
  co_return co_await std::move(race);
}

TEST(Deadline, OperationFinishingInTheSameStepAsTheDeadlineCounts) {
  for (int k = 0; k < 20; ++k) EXPECT_EQ(run_here(race_expired_timers()), std::optional<int>(7));
}

asio::awaitable<bool> op_checks_strand(asio::strand<asio::io_context::executor_type> strand) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_return strand.running_in_this_thread();
}

asio::awaitable<std::optional<bool>> race_on(asio::strand<asio::io_context::executor_type> strand) {
  auto race = with_deadline(strand, Clock::now() + 20s, op_checks_strand(strand));
  co_return co_await std::move(race);
}

TEST(Deadline, RaceRunsOnTheGivenStrand) {
  Runtime rt("deadline-hop", 4);
  for (int k = 0; k < 50; ++k) {
    // The caller runs on a different strand; the race hops over and back.
    auto got = rt.block_on(race_on(rt.make_strand()));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(**got);
  }
}

// Sets `*released` when the operation's frame is destroyed: what it held
// (a connection) is gone by then.
struct Held {
  bool* released;
  ~Held() { *released = true; }
};

asio::awaitable<int> hold_then(bool* released, std::chrono::milliseconds d, int value) {
  Held held{released};
  co_return co_await sleep_then(d, value);
}

asio::awaitable<int> value_now(int value) { co_return value; }

asio::awaitable<bool> true_after(std::chrono::milliseconds d) {
  co_return co_await sleep_then(d, 1) == 1;
}

struct Stopped {
  std::optional<int> value;
  bool released_by_then;
};

template <class Stop>
asio::awaitable<Stopped> race_stop(asio::awaitable<int> op, Stop stop, bool stop_first, bool* released) {
  auto raced = run_unless(std::move(op), std::move(stop), stop_first);
  std::optional<int> got = co_await std::move(raced);
  co_return Stopped{got, *released};
}

TEST(RunUnless, TheStopEndsTheOperationAndWaitsForItToUnwind) {
  bool released = false;
  const Stopped got = run_here(race_stop(hold_then(&released, 20000ms, 7), true_after(5ms), false, &released));
  EXPECT_EQ(got.value, std::nullopt);
  EXPECT_TRUE(got.released_by_then);
}

TEST(RunUnless, TheOperationWinsWhenItIsDoneFirst) {
  bool released = false;
  Notification stop;
  const Stopped got = run_here(race_stop(hold_then(&released, 1ms, 7), stop.wait(), true, &released));
  EXPECT_EQ(got.value, std::optional<int>(7));
  // The stop's cancelled wait took nothing: a later notify is still there.
  stop.notify_one();
  EXPECT_TRUE(stop.try_acquire());
}

TEST(RunUnless, WhenBothAreReadyTheOneStartedFirstWins) {
  bool released = false;
  for (int k = 0; k < 20; ++k) {
    Notification stop;
    stop.notify_one();
    EXPECT_EQ(run_here(race_stop(value_now(7), stop.wait(), true, &released)).value, std::nullopt);
    Notification later;
    later.notify_one();
    EXPECT_EQ(run_here(race_stop(value_now(7), later.wait(), false, &released)).value, std::optional<int>(7));
    // The losing wait handed its permit back.
    EXPECT_TRUE(later.try_acquire());
  }
}

asio::awaitable<bool> race_woken(Notification* n, TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto race = with_deadline(ex, deadline, n->woken());
  const std::optional<bool> woken = co_await std::move(race);
  co_return woken.value_or(false);
}

asio::awaitable<std::optional<bool>> woken_unless_woken(Notification* op, Notification* stop, bool stop_first) {
  auto race = run_unless(op->woken(), stop->woken(), stop_first);
  co_return co_await std::move(race);
}

// The races whose loser is a woken() wait end by values: whichever side
// loses, nothing is thrown, and the losing wait takes no permit with it.
TEST(RunUnless, ALosingWokenWaitThrowsNothing) {
  const std::uint64_t before = testing::throws_so_far();
  for (int k = 0; k < 20; ++k) {
    const bool stop_first = k % 2 == 0;
    Notification op;
    Notification stop;
    // The operation wins; the stop's wait is cancelled.
    op.notify_one();
    EXPECT_EQ(run_here(woken_unless_woken(&op, &stop, stop_first)), std::optional<bool>(true));
    // The stop wins; the operation's wait is cancelled.
    stop.notify_one();
    EXPECT_EQ(run_here(woken_unless_woken(&op, &stop, stop_first)), std::nullopt);
    op.notify_one();
    EXPECT_TRUE(op.try_acquire());
    stop.notify_one();
    EXPECT_TRUE(stop.try_acquire());
    // A deadline wins against the wait, already past or passing later; the
    // cancelled wait leaves no waiter behind to swallow the next notify.
    Notification n;
    EXPECT_FALSE(run_here(race_woken(&n, Clock::now() - 1s)));
    EXPECT_FALSE(run_here(race_woken(&n, Clock::now() + 1ms)));
    n.notify_one();
    EXPECT_TRUE(run_here(race_woken(&n, Clock::now() - 1s)));
  }
  EXPECT_EQ(testing::throws_so_far() - before, 0u);
  // The count works: the throwing form does throw when it loses.
  Notification n;
  EXPECT_FALSE(run_here(race_wait(&n, Clock::now() - 1s)));
  EXPECT_GT(testing::throws_so_far() - before, 0u);
}

}  // namespace
}  // namespace corvane::core
