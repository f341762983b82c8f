// The writer-preferring reader-writer lock: exclusion, shared reading, and
// the preference that keeps readers from starving a writer.
#include "core/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::core {
namespace {

TEST(CoreRwLock, WritersExcludeEveryoneAndReadersShare) {
  RwLock lock;
  {
    std::shared_lock<RwLock> first(lock);
    EXPECT_TRUE(lock.try_lock_shared()) << "readers share the lock";
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock()) << "a writer waits for readers";
  }
  {
    std::unique_lock<RwLock> writer(lock);
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
  }
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Two fields that writers change together; a reader must never see them
// differ, and no increment may be lost.
TEST(CoreRwLock, ReadersNeverSeeAHalfWrittenState) {
  RwLock lock;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::atomic<bool> torn{false};
  std::atomic<bool> stop{false};
  constexpr int kWriters = 4;
  constexpr int kIncrements = 20000;
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock<RwLock> guard(lock);
        if (a != b) torn.store(true);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int k = 0; k < kWriters; ++k) {
    writers.emplace_back([&] {
      for (int n = 0; n < kIncrements; ++n) {
        std::unique_lock<RwLock> guard(lock);
        ++a;
        ++b;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, static_cast<std::uint64_t>(kWriters) * kIncrements);
}

// A reader that arrives while a writer waits goes after the writer, however
// the threads are scheduled: the writer counts as waiting from the moment it
// asks until it holds the lock.
TEST(CoreRwLock, WaitingWriterGoesBeforeLaterReaders) {
  RwLock lock;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const char* who) {
    std::lock_guard<std::mutex> guard(order_mutex);
    order.emplace_back(who);
  };

  lock.lock_shared();  // an early reader holds the lock
  std::thread writer([&] {
    lock.lock();
    note("writer");
    lock.unlock();
  });
  // Wait until the writer is queued: from then on no new reader gets in.
  while (lock.try_lock_shared()) {
    lock.unlock_shared();
    std::this_thread::yield();
  }
  std::thread reader([&] {
    lock.lock_shared();
    note("reader");
    lock.unlock_shared();
  });
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

}  // namespace
}  // namespace corvane::core
