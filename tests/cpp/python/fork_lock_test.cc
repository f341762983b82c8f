// ForkAwareLock: a forked child takes over a lock that a thread of its
// parent held at fork(), instead of waiting for a thread that does not exist
// there; within one process it excludes as a lock should.
#include "python/fork_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::python {
namespace {

// Runs `child` in a forked child, which ends with its result as exit status
// (an alarm turns a hang into a failure); returns the child's exit status.
template <class F>
int in_forked_child(F child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(child());
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ForkAwareLock, ExcludesWithinOneProcess) {
  count_forks();
  ForkAwareLock lock;
  lock.lock();
  std::atomic<int> tried{-1};
  std::thread other([&] { tried = lock.try_lock() ? 1 : 0; });
  other.join();
  EXPECT_EQ(tried, 0);
  lock.unlock();
  std::thread again([&] { tried = lock.try_lock() ? 1 : 0; });
  again.join();
  EXPECT_EQ(tried, 1);
  lock.unlock();

  // Counting under contention: no increment is lost.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.lock();
        ++counter;
        lock.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(ForkAwareLock, ChildTakesOverALockAParentThreadHeld) {
  count_forks();
  ForkAwareLock lock;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    lock.lock();
    held = true;
    while (!release) std::this_thread::yield();
    lock.unlock();
  });
  while (!held) std::this_thread::yield();

  // The holder thread does not exist in the child: the lock is taken over,
  // then behaves as an ordinary lock there (a child thread is excluded).
  const int status = in_forked_child([&] {
    lock.lock();
    bool excluded = false;
    std::thread t([&] { excluded = !lock.try_lock(); });
    t.join();
    lock.unlock();
    // And again in a grandchild, whose parent holds it at fork().
    lock.lock();
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(20);
      lock.lock();
      _exit(0);
    }
    int s = 0;
    waitpid(pid, &s, 0);
    lock.unlock();
    return excluded && WIFEXITED(s) && WEXITSTATUS(s) == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);

  // In the parent the holder still holds it.
  EXPECT_FALSE(lock.try_lock());
  release = true;
  holder.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace corvane::python
