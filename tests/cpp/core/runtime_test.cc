/*
 * Tests a Runtime that runs coroutines on named worker threads plus a separate blocking pool,
 * counting those threads by name under /proc/self/task. block_on is called from outside threads
 * and is expected to return the task's value in an optional, rethrow its exception, return nothing
 * once the runtime is stopped, and abort when called from one of the runtime's own workers.
 * Shutdown is exercised from outside, from a worker, and by dropping the last owner on a worker;
 * abandon is exercised in a forked child and in the building process. Parked coroutines hold a
 * shared_ptr sentinel whose weak_ptr shows when the io_context has been destroyed.
 */
#include "core/runtime.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/notification.h"
#include "proto/result.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

// How many threads of this process carry `name` (as the system shows it).
int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  // Returns -1 when the directory cannot be opened, so a count comparison then fails instead of
  // passing with zero.
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; every other entry is a thread id whose comm file holds that thread's
    // name.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // getline drops the newline that ends comm, so the comparison is exact.
    if (std::getline(comm, line) && line == name) ++count;
  }
  ::closedir(dir);
  return count;
}

// Polls `done` for up to 20 s: a liveness bound, not a speed check.
template <class F>
bool eventually(F done) {
  // 20000 tries of 1 ms give the 20 s bound; the check after the loop catches a condition that
  // became true during the last sleep.
  for (int k = 0; k < 20000; ++k) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::string current_thread_name() {
  char buf[32] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

// Returns the name of whichever thread resumes the coroutine, so block_on shows which thread ran
// it.
asio::awaitable<std::string> name_of_running_thread() { co_return current_thread_name(); }

// Parks for ever (until its io_context drops it), holding `sentinel`.
asio::awaitable<void> park_holding(std::shared_ptr<int> sentinel, std::shared_ptr<Notification> never) {
  // The notification is never notified here, so the frame and its sentinel copy live until the
  // io_context destroys the frame.
  co_await never->wait();
  (void)sentinel;
}

TEST(Runtime, WorkerThreadsCarryTheRuntimeName) {
  struct Case {
    const char* name;
    std::size_t threads;
    const char* shown;  // the system keeps 15 bytes
  };
  // The third name is 18 bytes; the system keeps the first 15, "corvane-registr", which is also
  // what the worker reads back.
  const Case cases[] = {
      {"corvane", 2, "corvane"},
      {"corvane-rpc", 4, "corvane-rpc"},
      {"corvane-registry-x", 3, "corvane-registr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before construction, so same-named threads still listed from an earlier case do not
    // skew the expected total.
    const int before = threads_named(c.shown);
    {
      Runtime rt(c.name, c.threads);
      EXPECT_EQ(rt.thread_count(), c.threads);
      // The workers are expected to exist and be named as soon as the constructor returns.
      EXPECT_EQ(threads_named(c.shown), before + static_cast<int>(c.threads));
      auto seen = rt.block_on(name_of_running_thread());
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(*seen, c.shown);
      rt.shutdown();
      // A joined thread can stay listed in /proc for a moment after the join.
      EXPECT_TRUE(eventually([&] { return threads_named(c.shown) == before; }));
    }
  }
  Runtime defaulted("corvane-dflt");
  // hardware_concurrency may return 0; the max makes the expected default at least one worker.
  const auto expected = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(defaulted.thread_count(), expected);
  EXPECT_EQ(threads_named("corvane-dflt"), static_cast<int>(expected));
}

TEST(Runtime, BlockingPoolRunsBesideTheWorkers) {
  // One worker and one blocking thread, both named after the runtime, hence the count of 2.
  Runtime rt("corvane-blk", 1, 1);
  EXPECT_EQ(threads_named("corvane-blk"), 2);
  // A blocking job waits for the single worker: it would never finish if
  // the two shared a thread.
  std::promise<void> from_worker;
  std::promise<std::string> blocking_done;
  // The blocking job waits until the worker runs the second lambda; were both on one thread this
  // wait would never end and wait_for would time out.
  asio::post(rt.blocking_executor(), [&] {
    from_worker.get_future().wait();
    blocking_done.set_value(current_thread_name());
  });
  asio::post(rt.executor(), [&] { from_worker.set_value(); });
  auto done = blocking_done.get_future();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), "corvane-blk");
}

asio::awaitable<Result<std::string, int>> make_result(bool good) {
  auto ex = co_await asio::this_coro::executor;
  // The post makes the coroutine suspend and resume through the executor, so block_on sees a
  // completion that is not immediate.
  co_await asio::post(ex, asio::use_awaitable);
  if (good) co_return std::string("value");
  co_return err(7);
}

asio::awaitable<void> throw_after_a_hop(std::string what) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  throw std::runtime_error(what);
}

asio::awaitable<void> set_flag(std::atomic<bool>* flag) {
  flag->store(true);
  co_return;
}

TEST(RuntimeBlockOn, ReturnsTheValueOrRethrowsOnTheCaller) {
  Runtime rt("rt-blockon", 2);
  auto good = rt.block_on(make_result(true));
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(good->ok());
  EXPECT_EQ(good->value(), "value");
  // block_on wraps the whole Result in an optional, so an error Result still gives has_value, with
  // ok false and error 7.
  auto bad = rt.block_on(make_result(false));
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->ok());
  EXPECT_EQ(bad->error(), 7);

  std::atomic<bool> flag{false};
  // For a void task the result converts to true when the task ran to its end.
  EXPECT_TRUE(rt.block_on(set_flag(&flag)));
  EXPECT_TRUE(flag.load());

  try {
    (void)rt.block_on(throw_after_a_hop("boom"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

asio::awaitable<int> add_after_hops(int a, int b) {
  auto ex = co_await asio::this_coro::executor;
  for (int k = 0; k < 3; ++k) co_await asio::post(ex, asio::use_awaitable);
  co_return a + b;
}

TEST(RuntimeBlockOn, ManyCallersAtOnce) {
  Runtime rt("rt-many", 3);
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  // 6 caller threads each make 200 calls against 3 workers; expected is 200·(0+…+5) + 6·(0+…+199)
  // = 3000 + 119400 = 122400.
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&rt, &total, t] {
      for (int k = 0; k < 200; ++k) {
        auto r = rt.block_on(add_after_hops(t, k));
        // An empty result adds nothing, so any call that returns nothing leaves the total short.
        if (r) total += *r;
      }
    });
  }
  for (auto& c : callers) c.join();
  long expected = 0;
  for (int t = 0; t < 6; ++t) {
    for (int k = 0; k < 200; ++k) expected += t + k;
  }
  EXPECT_EQ(total.load(), expected);
}

asio::awaitable<int> wait_then_answer(std::shared_ptr<Notification> started, std::shared_ptr<Notification> never) {
  started->notify_one();
  co_await never->wait();
  co_return 42;
}

TEST(RuntimeBlockOn, ReturnsNothingOnceTheRuntimeShutsDown) {
  Runtime rt("rt-stopped", 2);
  auto started = std::make_shared<Notification>();
  auto never = std::make_shared<Notification>();
  std::promise<std::optional<int>> outcome;
  std::thread caller([&] { outcome.set_value(rt.block_on(wait_then_answer(started, never))); });
  // Wait until the task is parked, then stop the runtime under it.
  Runtime helper("rt-helper", 1);
  ASSERT_TRUE(helper.block_on(started->wait()));
  rt.shutdown();
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // The parked task is dropped by shutdown, so block_on returns an empty optional instead of 42.
  EXPECT_FALSE(f.get().has_value());
  caller.join();
  std::atomic<bool> flag{false};
  // After shutdown, block_on neither runs the task nor returns a value.
  EXPECT_FALSE(rt.block_on(set_flag(&flag)));
  EXPECT_FALSE(flag.load());
}

// Death tests fork a multi-threaded process, which ThreadSanitizer refuses.
#if !defined(__SANITIZE_THREAD__)
asio::awaitable<void> block_on_own_runtime(Runtime* rt) {
  std::atomic<bool> flag{false};
  (void)rt->block_on(set_flag(&flag));
  co_return;
}

TEST(RuntimeDeathTest, BlockOnFromOwnWorkerAborts) {
  // The threadsafe style re-executes the test binary for the death child instead of carrying on in
  // a fork of this multi-threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt("rt-death", 1);
        (void)rt.block_on(block_on_own_runtime(&rt));
      },
      "block_on called from one of the runtime's own worker threads");
}
#endif

asio::awaitable<void> succeed() { co_return; }

asio::awaitable<void> throw_int() {
  throw 5;
  co_return;
}

TEST(CoreSpawn, EscapingExceptionIsReportedAsOneLine) {
  struct Case {
    asio::awaitable<void> (*make)();
    const char* expected;
  };
  // A capture-free lambda, so unary + turns it into a plain function pointer matching Case::make.
  auto boom = []() { return throw_after_a_hop("boom"); };
  const Case cases[] = {
      {succeed, ""},
      {+boom, "test task failed: boom\n"},
      {throw_int, "test task failed: unknown exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    asio::io_context ctx;
    // spawn is expected to write the task's label and the exception's message to stderr as one
    // line, and nothing for a task that finishes; a non-standard exception shows as "unknown
    // exception".
    testing::internal::CaptureStderr();
    spawn(ctx.get_executor(), c.make(), "test task");
    ctx.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
}

asio::awaitable<void> shutdown_from_inside(Runtime* rt, std::promise<void>* done) {
  rt->shutdown();  // must not wait for the thread it runs on
  rt->shutdown();
  done->set_value();
  co_return;
}

TEST(RuntimeShutdown, IdempotentFromOutsideAndFromItsOwnWorker) {
  {
    Runtime rt("rt-idem", 2);
    rt.shutdown();
    rt.shutdown();
    EXPECT_TRUE(eventually([] { return threads_named("rt-idem") == 0; }));
  }
  {
    Runtime rt("rt-inside", 2);
    std::promise<void> done;
    // done is set only after both shutdown calls return, so a hang shows as a 20 s timeout.
    rt.spawn(shutdown_from_inside(&rt, &done));
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    // The destructor, on this thread, joins the stopped workers.
  }
  EXPECT_TRUE(eventually([] { return threads_named("rt-inside") == 0; }));
}

asio::awaitable<void> drop_last_owner(std::shared_ptr<Runtime> rt, std::shared_ptr<Notification> go) {
  co_await go->wait();
  // After the test's own reset this copy is the last owner, so the destructor runs on a worker and
  // must not join the thread it runs on.
  rt.reset();  // the Runtime is destroyed here, on one of its own workers
}

TEST(RuntimeShutdown, LastOwnerLettingGoOnAWorkerDetachesAndCleansUp) {
  auto rt = std::make_shared<Runtime>("rt-selfdrop", 2);
  auto sentinel = std::make_shared<int>(1);
  std::weak_ptr<int> watch = sentinel;
  auto never = std::make_shared<Notification>();
  auto go = std::make_shared<Notification>();
  rt->spawn(park_holding(std::move(sentinel), never));
  rt->spawn(drop_last_owner(rt, go));
  // Dropped before go is notified, so drop_last_owner's copy is the last owner.
  rt.reset();
  go->notify_one();
  // The parked task dies with the io_context, destroyed by the last worker
  // to leave it.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_TRUE(eventually([] { return threads_named("rt-selfdrop") == 0; }));
}

TEST(RuntimeShutdown, BackgroundShutdownDoesNotWaitForBusyWorkers) {
  auto sentinel = std::make_shared<int>(1);
  std::weak_ptr<int> watch = sentinel;
  auto never = std::make_shared<Notification>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{false};
  {
    Runtime rt("rt-bg", 1);
    rt.spawn(park_holding(std::move(sentinel), never));
    // Occupies the only worker until release is set, so the runtime object is destroyed while its
    // worker is still busy.
    asio::post(rt.executor(), [&busy, released] {
      busy = true;
      released.wait();
    });
    ASSERT_TRUE(eventually([&] { return busy.load(); }));
    rt.shutdown_background();  // returns although the worker is stuck
  }
  // The Runtime object is gone, but the io_context and the parked frame stay until the stuck
  // worker leaves.
  EXPECT_FALSE(watch.expired());  // the io_context still exists
  release.set_value();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_TRUE(eventually([] { return threads_named("rt-bg") == 0; }));
}

asio::awaitable<void> read_one_byte(asio::local::stream_protocol::socket socket, std::promise<char>* got,
                                    std::atomic<bool>* started) {
  char byte = 0;
  started->store(true);
  co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
  got->set_value(byte);
}

TEST(RuntimeAbandon, ForkedChildLeavesTheParentsRuntimeIntact) {
  Runtime rt("rt-fork", 2);
  asio::local::stream_protocol::socket mine(rt.context());
  asio::local::stream_protocol::socket peer(rt.context());
  asio::local::connect_pair(mine, peer);
  std::promise<char> got;
  std::atomic<bool> started{false};
  rt.spawn(read_one_byte(std::move(mine), &got, &started));
  // The read coroutine is running in the parent's io_context before the fork, so the child
  // inherits it.
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Destroying the inherited io_context here would close the socket the
    // parent's task owns and take it out of the epoll set both share.
    ::alarm(20);
    rt.abandon();
    std::atomic<bool> flag{false};
    // After abandon, block_on must not run the task and spawn must run nothing; exit status 2
    // marks a task that ran.
    const bool ran = rt.block_on(set_flag(&flag));
    rt.spawn(succeed());
    // What a child's owner does next: let go of the Runtime object.
    rt.~Runtime();
    ::_exit(ran || flag.load() ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const char byte = 'x';
  // The byte reaches the parent's read only if the child left the shared socket and its epoll
  // registration untouched.
  asio::write(peer, asio::buffer(&byte, 1));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 'x');
}

TEST(RuntimeAbandon, InTheBuildingProcessStopsThreadsButDestroysNothing) {
  auto sentinel = std::make_shared<int>(1);
  std::weak_ptr<int> watch = sentinel;
  auto never = std::make_shared<Notification>();
  {
    Runtime rt("rt-abandon", 2);
    rt.spawn(park_holding(std::move(sentinel), never));
    rt.abandon();
    // The second call must be harmless.
    rt.abandon();
  }
  EXPECT_TRUE(eventually([] { return threads_named("rt-abandon") == 0; }));
  // The threads are gone but the io_context was never destroyed, so the parked frame still holds
  // the sentinel.
  EXPECT_FALSE(watch.expired());
}

}  // namespace
}  // namespace corvane::core
