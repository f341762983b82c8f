#include "core/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.h"

namespace corvane::core {
namespace {

// Jobs that each wait for the next one to start: a fixed pool smaller than
// the chain would deadlock; the growable pool starts a thread per blocked job.
TEST(BlockingPool, GrowsSoBlockedJobsNeverStarveEachOther) {
  BlockingPool pool("pool-test", 64);
  constexpr int kChain = 16;
  std::promise<void> started[kChain];
  std::promise<void> done;
  for (int k = 0; k < kChain; ++k) {
    pool.submit([&, k] {
      started[k].set_value();
      if (k + 1 < kChain) {
        started[k + 1].get_future().wait();
      } else {
        done.set_value();
      }
    });
  }
  done.get_future().wait();
  EXPECT_GE(pool.threads(), static_cast<std::size_t>(kChain - 1));
}

TEST(BlockingPool, QueuesBeyondItsLimitAndIdleThreadsLeave) {
  BlockingPool pool("pool-test", 1, std::chrono::milliseconds(20));
  std::atomic<int> ran{0};
  std::promise<void> all;
  for (int k = 0; k < 5; ++k) {
    pool.submit([&] {
      if (ran.fetch_add(1) + 1 == 5) all.set_value();
    });
  }
  all.get_future().wait();
  EXPECT_LE(pool.threads(), 1u);
  while (pool.threads() != 0) std::this_thread::yield();
  // A new job after the last thread left starts one again.
  std::promise<void> again;
  pool.submit([&] { again.set_value(); });
  again.get_future().wait();
}

// The awaiting task resumes on its own loop with the job's value, and a
// job's exception is rethrown there.
TEST(BlockingPool, RunBlockingResumesOnTheAwaitingLoop) {
  Runtime rt("pool-rt", 1);
  BlockingPool pool("pool-test");
  auto task = [](BlockingPool& p, Loop& loop) -> asio::awaitable<int> {
    auto ok = run_blocking(p, [] { return BlockingPool::in_pool_thread() ? 42 : -1; });
    int v = co_await std::move(ok);
    if (!loop.running_in_this_thread()) co_return -2;
    auto bad = run_blocking(p, []() -> int { throw std::runtime_error("boom"); });
    try {
      co_await std::move(bad);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "boom" && loop.running_in_this_thread()) co_return v;
    }
    co_return -3;
  };
  std::optional<int> got = rt.block_on(rt.loop(0), task(pool, rt.loop(0)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42);
}

}  // namespace
}  // namespace corvane::core
