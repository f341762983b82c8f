// The runtime's loops: a connection placed on a loop stays on its thread,
// work crosses loops through the batch inbox (one post per loop for a whole
// batch), a task can run on a chosen loop and come back, and a forked child
// leaves every inherited loop alone while it builds a runtime of its own.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/notification.h"
#include "core/runtime.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to 20 s: a liveness bound, not a speed check.
template <class F>
bool eventually(F done) {
  for (int k = 0; k < 20000; ++k) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Where each step of one connection's task ran.
struct Trace {
  std::mutex mutex;
  std::map<int, std::set<std::thread::id>> threads;  // connection -> threads seen
  std::map<int, std::size_t> loop_of;                // connection -> loop index
  std::atomic<int> finished{0};
  std::atomic<int> wrong_loop{0};  // a step where Loop::current() was not its loop

  void note(int conn, Loop& loop) {
    if (Loop::current() != &loop) ++wrong_loop;
    std::lock_guard<std::mutex> lock(mutex);
    threads[conn].insert(std::this_thread::get_id());
    loop_of[conn] = loop.index();
  }
};

// Echoes `rounds` one-byte messages, sleeping on a timer between them: every
// step (start, each read, each timer, each write) is noted.
asio::awaitable<void> echo_connection(asio::ip::tcp::socket socket, Loop* loop, int conn, int rounds, Trace* trace) {
  asio::steady_timer timer(socket.get_executor());
  trace->note(conn, *loop);
  for (int k = 0; k < rounds; ++k) {
    char byte = 0;
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    trace->note(conn, *loop);
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
    trace->note(conn, *loop);
    co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    trace->note(conn, *loop);
  }
  ++trace->finished;
}

// Accepts `count` connections on loop 0, placing each on the next loop in
// turn (found from the accepting loop, without the Runtime): its socket is
// built on that loop and its task spawned there.
asio::awaitable<void> accept_spread(asio::ip::tcp::acceptor* acceptor, int count, int rounds, Trace* trace) {
  for (int conn = 0; conn < count; ++conn) {
    Loop& home = Loop::current()->next_loop();
    asio::ip::tcp::socket socket = co_await acceptor->async_accept(home.context(), asio::use_awaitable);
    home.spawn(echo_connection(std::move(socket), &home, conn, rounds, trace), "test connection");
  }
}

int connect_blocking(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(RuntimeLoop, AConnectionsTasksStayOnOneThreadAndConnectionsSpreadOverTheLoops) {
  constexpr int kLoops = 4;
  constexpr int kConnections = 8;
  constexpr int kRounds = 20;
  Runtime rt("rt-loops", kLoops);
  ASSERT_EQ(rt.loop_count(), static_cast<std::size_t>(kLoops));
  EXPECT_EQ(Loop::current(), nullptr);  // not a loop thread

  asio::ip::tcp::acceptor acceptor(rt.loop(0).context(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  Trace trace;
  rt.loop(0).spawn(accept_spread(&acceptor, kConnections, kRounds, &trace), "test accept");

  std::vector<int> fds;
  for (int k = 0; k < kConnections; ++k) {
    fds.push_back(connect_blocking(port));
    ASSERT_GE(fds.back(), 0);
  }
  // Drive every connection at once, so their steps interleave on the loops.
  for (int r = 0; r < kRounds; ++r) {
    for (int fd : fds) ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
    for (int fd : fds) {
      char byte = 0;
      ASSERT_EQ(::recv(fd, &byte, 1, MSG_WAITALL), 1);
      EXPECT_EQ(byte, 'x');
    }
  }
  ASSERT_TRUE(eventually([&] { return trace.finished.load() == kConnections; }));
  for (int fd : fds) ::close(fd);

  EXPECT_EQ(trace.wrong_loop.load(), 0);
  std::lock_guard<std::mutex> lock(trace.mutex);
  std::map<std::size_t, int> per_loop;
  std::map<std::size_t, std::thread::id> thread_of_loop;
  for (const auto& [conn, threads] : trace.threads) {
    EXPECT_EQ(threads.size(), 1u) << "connection " << conn << " ran on several threads";
    const std::size_t loop = trace.loop_of[conn];
    ++per_loop[loop];
    // Two connections on one loop share its one thread.
    auto [it, fresh] = thread_of_loop.emplace(loop, *threads.begin());
    if (!fresh) {
      EXPECT_EQ(it->second, *threads.begin());
    }
  }
  ASSERT_EQ(per_loop.size(), static_cast<std::size_t>(kLoops));
  for (const auto& [loop, n] : per_loop) EXPECT_EQ(n, kConnections / kLoops) << "loop " << loop;
  std::set<std::thread::id> distinct;
  for (const auto& [loop, id] : thread_of_loop) distinct.insert(id);
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kLoops));
}

// ---- batched posts across loops ------------------------------------------------------

struct Ran {
  std::size_t loop;  // the loop the task ran on (Loop::current())
  int producer;
  int seq;
};

TEST(RuntimeBatch, ABatchCostsOnePostPerLoopAndRunsInOrderOnItsLoop) {
  constexpr int kLoops = 4;
  constexpr int kPerLoop = 250;  // 1,000 tasks in the batch
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 200;
  Runtime rt("rt-batch", kLoops);

  // Hold every loop in a handler, so nothing drains while the work is queued:
  // the number of posts is then exact.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  for (int l = 0; l < kLoops; ++l) {
    rt.loop(static_cast<std::size_t>(l)).post_batched([&held, released] {
      ++held;
      released.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return held.load() == kLoops; }));
  std::array<std::uint64_t, kLoops> posts_before{};
  for (int l = 0; l < kLoops; ++l) posts_before[l] = rt.loop(static_cast<std::size_t>(l)).drains_posted();

  std::mutex ran_mutex;
  std::vector<Ran> ran;
  std::atomic<int> total{0};
  auto task = [&](int producer, int seq) {
    return [&, producer, seq] {
      Loop* here = Loop::current();
      std::lock_guard<std::mutex> lock(ran_mutex);
      ran.push_back(Ran{here != nullptr ? here->index() : 999, producer, seq});
      ++total;
    };
  };
  // Producer 0: one batch over every loop, gathered first, handed over once.
  {
    LoopBatch batch;
    for (int k = 0; k < kPerLoop * kLoops; ++k) {
      const auto target = static_cast<std::size_t>(k % kLoops);
      batch.add(rt.loop(target), task(0, k));
    }
    batch.submit();
    EXPECT_TRUE(batch.empty());
  }
  // Producers 1..3: single posts from plain threads at the same time.
  std::vector<std::thread> producers;
  for (int p = 1; p <= kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int k = 0; k < kPerProducer; ++k) {
        const auto target = static_cast<std::size_t>((k + p) % kLoops);
        rt.loop(target).post_batched(task(p, k));
      }
    });
  }
  for (auto& t : producers) t.join();
  // Everything queued while the loops were held rode on at most one post
  // per loop (none where the held thread is awake and takes its inbox
  // itself; the hold's own post was counted before).
  for (int l = 0; l < kLoops; ++l) {
    EXPECT_LE(rt.loop(static_cast<std::size_t>(l)).drains_posted() - posts_before[l], 1u) << "loop " << l;
  }
  release.set_value();
  const int expected = kPerLoop * kLoops + kProducers * kPerProducer;
  ASSERT_TRUE(eventually([&] { return total.load() == expected; }));

  std::lock_guard<std::mutex> lock(ran_mutex);
  std::map<std::pair<int, std::size_t>, int> last_seq;  // (producer, loop) -> last seq seen
  for (const Ran& r : ran) {
    const int target = r.producer == 0 ? r.seq % kLoops : (r.seq + r.producer) % kLoops;
    EXPECT_EQ(r.loop, static_cast<std::size_t>(target)) << "producer " << r.producer << " task " << r.seq;
    auto key = std::make_pair(r.producer, r.loop);
    auto it = last_seq.find(key);
    if (it != last_seq.end()) {
      EXPECT_LT(it->second, r.seq) << "out of order on loop " << r.loop;
    }
    last_seq[key] = r.seq;
  }
}

// A push skips the post when the loop's thread is awake, trusting it to
// look at the inbox before it parks. Pushes timed to land as the thread
// goes from its spin to its park (each producer waits for its own last
// task, so the loop falls idle between rounds) must never leave a task
// behind a parked thread: a lost one hangs its round.
TEST(RuntimeBatch, ATaskQueuedAsTheLoopParksIsNeverLeftBehind) {
  Runtime rt("rt-batch-park", 2);
  constexpr int kProducers = 3;
  constexpr int kRounds = 3000;
  std::vector<std::thread> producers;
  std::atomic<int> stuck{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&rt, &stuck, p] {
      for (int r = 0; r < kRounds && stuck.load() == 0; ++r) {
        // Shared with the task: one left behind may still run after its round.
        auto ran = std::make_shared<std::promise<void>>();
        rt.loop(static_cast<std::size_t>((p + r) % 2)).post_batched([ran] { ran->set_value(); });
        if (ran->get_future().wait_for(20s) != std::future_status::ready) ++stuck;
        // Vary the gap so that pushes fall at every point of the spin.
        if (r % 7 == p) std::this_thread::sleep_for(std::chrono::microseconds(20 + 15 * p));
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(stuck.load(), 0);
}

TEST(RuntimeBatch, AThrowingTaskIsReportedAndTheNextOneRuns) {
  Runtime rt("rt-batch-err", 1);
  std::promise<void> after;
  testing::internal::CaptureStderr();
  {
    LoopBatch batch;
    batch.add(rt.loop(0), [] { throw std::runtime_error("boom"); });
    batch.add(rt.loop(0), [&after] { after.set_value(); });
  }  // the destructor submits
  ASSERT_EQ(after.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvane loop task failed: boom\n");
}

TEST(RuntimeBatch, TasksQueuedAfterShutdownAreDestroyedUnrun) {
  auto sentinel = std::make_shared<int>(1);
  std::weak_ptr<int> watch = sentinel;
  std::atomic<bool> ran{false};
  {
    Runtime rt("rt-batch-stop", 2);
    rt.shutdown();
    rt.loop(1).post_batched([sentinel, &ran] { ran = true; });
    sentinel.reset();
    EXPECT_FALSE(watch.expired());  // queued, holding its capture
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran.load());
}

// ---- running on a chosen loop ----------------------------------------------------------

asio::awaitable<std::size_t> loop_index_here() {
  co_return Loop::current()->index();
}

asio::awaitable<std::size_t> fail_on_loop() {
  throw std::runtime_error("far away");
  co_return 0;
}

struct Hop {
  std::size_t before = 0;
  std::size_t there = 0;
  std::size_t after = 0;
  std::string error;
  std::size_t after_error = 0;
};

asio::awaitable<Hop> hop_to(Loop* target) {
  Hop hop;
  hop.before = Loop::current()->index();
  auto there = run_on(*target, loop_index_here());
  hop.there = co_await std::move(there);
  hop.after = Loop::current()->index();
  try {
    auto failing = run_on(*target, fail_on_loop());
    (void)co_await std::move(failing);
  } catch (const std::runtime_error& e) {
    hop.error = e.what();
  }
  hop.after_error = Loop::current()->index();
  co_return hop;
}

TEST(RuntimeLoop, RunOnRunsOnTheGivenLoopAndResumesTheCallerAtHome) {
  Runtime rt("rt-hop", 3);
  for (std::size_t from = 0; from < 3; ++from) {
    for (std::size_t to = 0; to < 3; ++to) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      auto hop = rt.block_on(rt.loop(from), hop_to(&rt.loop(to)));
      ASSERT_TRUE(hop.has_value());
      EXPECT_EQ(hop->before, from);
      EXPECT_EQ(hop->there, to);
      EXPECT_EQ(hop->after, from);
      EXPECT_EQ(hop->error, "far away");
      EXPECT_EQ(hop->after_error, from);
    }
  }
}

TEST(RuntimeLoop, CurrentLoopIsNullOnBlockingThreads) {
  Runtime rt("rt-cur", 2, 1);
  std::promise<Loop*> seen;
  asio::post(rt.blocking_executor(), [&seen] { seen.set_value(Loop::current()); });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), nullptr);
  // Round robin covers every loop.
  std::set<std::size_t> covered;
  for (int k = 0; k < 4; ++k) covered.insert(rt.next_loop().index());
  EXPECT_EQ(covered.size(), 2u);
}

// ---- fork -------------------------------------------------------------------------------

asio::awaitable<void> read_one(asio::local::stream_protocol::socket socket, std::promise<char>* got) {
  char byte = 0;
  co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
  got->set_value(byte);
}

asio::awaitable<int> answer_on_a_loop() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_return Loop::current() != nullptr ? 42 : -1;
}

asio::awaitable<void> set_after_hop(std::promise<void>* done) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  done->set_value();
}

// What a forked child does with the runtime it inherited and one of its own.
// Returns the exit code: 0 when everything behaved, else the failed step.
int child_main(Runtime& inherited) {
  ::alarm(20);
  inherited.abandon();
  // Nothing runs on the abandoned loops, and what is handed to them is the
  // child's own object, destroyed at once.
  std::atomic<bool> flag{false};
  if (inherited.block_on(answer_on_a_loop()).has_value()) return 2;
  inherited.spawn(set_after_hop(nullptr));
  auto sentinel = std::make_shared<int>(1);
  std::weak_ptr<int> watch = sentinel;
  inherited.loop(1).post_batched([sentinel, &flag] { flag = true; });
  sentinel.reset();
  if (!watch.expired() || flag.load()) return 3;
#if !defined(__SANITIZE_THREAD__)
  // (ThreadSanitizer ends a forked child that starts threads.)
  {
    Runtime own("rt-child", 2);
    auto answer = own.block_on(answer_on_a_loop());
    if (!answer || *answer != 42) return 4;
    std::promise<void> spawned;
    own.spawn(set_after_hop(&spawned));
    if (spawned.get_future().wait_for(10s) != std::future_status::ready) return 5;
    std::promise<void> posted;
    own.loop(1).post_batched([&posted] { posted.set_value(); });
    if (posted.get_future().wait_for(10s) != std::future_status::ready) return 6;
    own.shutdown();
    if (own.block_on(answer_on_a_loop()).has_value()) return 7;
  }
#endif
  inherited.~Runtime();  // what the owner does next: let go
  return 0;
}

TEST(RuntimeFork, ChildAbandonsEveryInheritedLoopAndRunsItsOwnRuntime) {
  constexpr std::size_t kLoops = 3;
  Runtime rt("rt-forkloops", kLoops);
  // One parked reader per loop, its socket registered with that loop's epoll set.
  std::vector<asio::local::stream_protocol::socket> peers;
  std::vector<std::promise<char>> got(kLoops);
  for (std::size_t l = 0; l < kLoops; ++l) {
    asio::local::stream_protocol::socket mine(rt.loop(l).context());
    peers.emplace_back(rt.loop(l).context());
    asio::local::connect_pair(mine, peers.back());
    rt.loop(l).spawn(read_one(std::move(mine), &got[l]));
  }
  // Every reader is parked once each loop has run what was queued before.
  for (std::size_t l = 0; l < kLoops; ++l) {
    std::promise<void> passed;
    rt.loop(l).post_batched([&passed] { passed.set_value(); });
    ASSERT_EQ(passed.get_future().wait_for(20s), std::future_status::ready);
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(child_main(rt));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Every loop still watches its reader's socket.
  for (std::size_t l = 0; l < kLoops; ++l) {
    const char byte = static_cast<char>('a' + l);
    asio::write(peers[l], asio::buffer(&byte, 1));
    auto f = got[l].get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "loop " << l;
    EXPECT_EQ(f.get(), byte);
  }
}

}  // namespace
}  // namespace corvane::core
