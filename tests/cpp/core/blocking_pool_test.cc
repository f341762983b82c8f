#include "core/blocking_pool.h"

#include <pthread.h>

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
  std::shared_future<void> seen[kChain];
  for (int k = 0; k < kChain; ++k) seen[k] = started[k].get_future().share();
  std::atomic<int> returned{0};
  for (int k = 0; k < kChain; ++k) {
    pool.submit([&, k] {
      started[k].set_value();
      if (k + 1 < kChain) seen[k + 1].wait();
      returned.fetch_add(1, std::memory_order_release);
    });
  }
  // Every job is past its last use of the promises before they go.
  while (returned.load(std::memory_order_acquire) != kChain) std::this_thread::yield();
  EXPECT_LE(pool.threads(), static_cast<std::size_t>(kChain));
}

TEST(BlockingPool, QueuesBeyondItsLimitAndIdleThreadsLeave) {
  BlockingPool pool("pool-test", 1, std::chrono::milliseconds(20));
  std::atomic<int> ran{0};
  for (int k = 0; k < 5; ++k) pool.submit([&] { ran.fetch_add(1, std::memory_order_release); });
  while (ran.load(std::memory_order_acquire) != 5) std::this_thread::yield();
  EXPECT_LE(pool.threads(), 1u);
  while (pool.threads() != 0) std::this_thread::yield();
  // A new job after the last thread left starts one again.
  std::atomic<bool> again{false};
  pool.submit([&] { again.store(true, std::memory_order_release); });
  while (!again.load(std::memory_order_acquire)) std::this_thread::yield();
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

// A job whose thread is ended mid-run (pthread_exit, as CPython does to a
// thread that wants the interpreter lock during finalization) ends only
// that thread: the forced unwind passes the pool's catch-all, and the pool
// goes on with the next job.
TEST(BlockingPool, AJobThatEndsItsThreadEndsOnlyThatThread) {
  // One thread at most: the next job needs the ended thread's place.
  BlockingPool pool("pool-test", 1);
  std::promise<void> ending;
  std::future<void> ended = ending.get_future();
  pool.submit([&] {
    ending.set_value();
    ::pthread_exit(nullptr);
  });
  ended.wait();
  std::promise<int> next;
  std::future<int> got = next.get_future();
  pool.submit([&] { next.set_value(7); });
  EXPECT_EQ(got.get(), 7);
}

}  // namespace
}  // namespace corvane::core
