#include "membership/shared.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "registry_acks.h"

namespace corvane::membership {
namespace {

using namespace testing;

// ---- construction and registry notes -------------------------------------------

TEST(MembershipShared, FreshStateHoldsTheInitialValues) {
  auto s = Shared::create("reg:1", "p", 5, 9, "exclusive", std::nullopt, 3, std::nullopt, {"a", "b"}, true, 50);
  EXPECT_TRUE(s->accepted.load());
  EXPECT_FALSE(s->leaving.load());
  EXPECT_EQ(s->interval_ms.load(), 1000u);
  EXPECT_EQ(s->hold_ms.load(), 0u);
  EXPECT_EQ(s->registry_epoch.load(), 0u);
  EXPECT_EQ(s->beats_ok.load(), 0u);
  EXPECT_EQ(s->last_success_ms.load(), 0u);
  EXPECT_EQ(s->refused.get(), "");
  EXPECT_EQ(s->last_error.get(), "");
  EXPECT_EQ(s->version.get(), "");
  const Published p = s->published.get();
  EXPECT_EQ(p.publication, 0u);
  EXPECT_FALSE(p.ready);
  EXPECT_EQ(p.url, std::nullopt);
  EXPECT_TRUE(p.state.is_object());
  EXPECT_TRUE(p.state.empty());
  EXPECT_EQ(s->registry_fds.size(), 16384u);
  EXPECT_TRUE(s->registry_fds.snapshot().empty());
  EXPECT_EQ(s->beat_revision(), 0u);
  EXPECT_EQ(s->cache_revision(), 0u);
  EXPECT_TRUE(s->watch.get().empty());
  EXPECT_TRUE(s->read_pools().pools().empty());
  // Never acknowledged: the silence is the whole life of the client. The
  // silence is read first: the two readings of the clock are in order.
  const std::uint64_t silence = s->silence_ms();
  EXPECT_LE(silence, s->elapsed_ms());
  EXPECT_EQ(s->methods, (std::vector<std::string>{"a", "b"}));
}

TEST(MembershipShared, NoteRegistryReplacesTheVersionWhole) {
  auto s = make_client();
  BeatAck a = ack(1);
  a.version = "0.18.0-long";
  s->note_registry(a);
  EXPECT_EQ(s->protocol.load(), 3u);
  EXPECT_EQ(s->version.get(), "0.18.0-long");
  a.version = "0.9";
  a.protocol = 4;
  s->note_registry(a);
  EXPECT_EQ(s->version.get(), "0.9");
  EXPECT_EQ(s->protocol.load(), 4u);
}

TEST(MembershipShared, LeaseSetsPeriodAndClampedHold) {
  struct Case {
    std::uint64_t ttl, interval, hold;
  } cases[] = {{10000, 2500, 2500}, {100, 25, 50}, {3, 0, 50}, {200000, 50000, 30000}};
  auto s = make_client();
  for (const auto& c : cases) {
    s->note_lease(c.ttl);
    EXPECT_EQ(s->interval_ms.load(), c.interval) << c.ttl;
    EXPECT_EQ(s->hold_ms.load(), c.hold) << c.ttl;
  }
}

TEST(MembershipShared, AckedPublicationOnlyRises) {
  auto s = make_client();
  s->raise_acked_publication(5);
  s->raise_acked_publication(3);
  EXPECT_EQ(s->acked_publication.load(), 5u);
  s->note_failure("no reply within 750ms");
  s->note_failure("reply body broke off");
  EXPECT_EQ(s->beats_failed.load(), 2u);
  EXPECT_EQ(s->last_error.get(), "reply body broke off");
}

// ---- setters and the heartbeat wake-up -----------------------------------------

TEST(MembershipShared, SettersCountRealChangesAndWakeTheHeartbeatOnce) {
  auto s = make_client();
  EXPECT_FALSE(s->set_state(Value::object(), false));  // equal to the initial record
  EXPECT_FALSE(s->heartbeat_wake.try_acquire());

  EXPECT_TRUE(s->set_state({{"n", 1}}, false));
  EXPECT_FALSE(s->set_state({{"n", 1}}, false));
  // 1.0 is another value on the wire than 1: it must be published.
  EXPECT_TRUE(s->set_state({{"n", 1.0}}, false));
  EXPECT_TRUE(s->set_state({{"n", 1.0}}, true));      // readiness alone
  EXPECT_FALSE(s->set_state_only({{"n", 1.0}}));
  EXPECT_TRUE(s->set_state_only({{"n", {1, 2}}}));
  EXPECT_FALSE(s->set_url("tcp://127.0.0.1:9000"));  // the constructor's url
  EXPECT_TRUE(s->set_url(std::nullopt));
  EXPECT_FALSE(s->set_url(std::nullopt));

  const Published p = s->published.get();
  EXPECT_EQ(p.publication, 5u);
  EXPECT_TRUE(p.ready);  // set_state_only kept it
  EXPECT_EQ(p.state, (Value{{"n", {1, 2}}}));
  EXPECT_EQ(p.url, std::nullopt);

  // Five notifications while nobody waited collapse into one permit.
  EXPECT_TRUE(s->heartbeat_wake.try_acquire());
  EXPECT_FALSE(s->heartbeat_wake.try_acquire());
}

TEST(MembershipShared, WatchListSkipsDuplicatesAndStopsAtSixtyFour) {
  auto s = make_client();
  EXPECT_EQ(s->watch_pool("a"), WatchOutcome::added);
  EXPECT_TRUE(s->heartbeat_wake.try_acquire());
  EXPECT_EQ(s->watch_pool("a"), WatchOutcome::present);
  EXPECT_FALSE(s->heartbeat_wake.try_acquire());
  for (int i = 1; i < 64; ++i) ASSERT_EQ(s->watch_pool("p" + std::to_string(i)), WatchOutcome::added);
  EXPECT_EQ(s->watch_pool("one-too-many"), WatchOutcome::full);
  EXPECT_EQ(s->watch_pool("a"), WatchOutcome::present);
  const auto list = s->watch.get();
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.front(), "a");
  EXPECT_EQ(list.back(), "p63");
}

// ---- compose ----------------------------------------------------------------------

TEST(MembershipCompose, BeatCarriesIdentityPublicationAndCachedVersionsOfWatchedPools) {
  auto s = make_client("workers");
  s->watch_pool("a");
  s->watch_pool("b");
  s->watch_pool("c");

  ComposedBeat first = s->compose();
  EXPECT_EQ(first.beat.publication, 0u);  // present even at 0
  EXPECT_EQ(first.publication, 0u);
  EXPECT_TRUE(first.beat.seen.empty());  // nothing cached yet
  EXPECT_EQ(first.beat.hold_ms, 0u);
  EXPECT_EQ(first.beat.watch, (std::vector<std::string>{"a", "b", "c"}));

  RegistryPool a, c;
  a.upsert({member(1)});
  a.upsert({member(2)});
  const PoolDelta a3 = a.upsert({member(3)});
  deliver(*s, ack(7, {{"a", a3}, {"c", c.upsert({member(9)})}, {"unwatched", c.full()}}));
  // A late, older delta for "a" is skipped; seen keeps the cached version.
  PoolDelta old = a3;
  old.version = 2;
  deliver(*s, ack(7, {{"a", old}}));

  s->set_state({{"role", "w"}}, true);
  s->leaving = true;
  ComposedBeat beat = s->compose();
  EXPECT_EQ(beat.beat.seen, (std::map<std::string, std::uint64_t>{{"a", 3}, {"c", 1}}));
  EXPECT_EQ(beat.publication, 1u);
  EXPECT_EQ(beat.beat.publication, 1u);
  EXPECT_EQ(beat.beat.state, (Value{{"role", "w"}}));
  EXPECT_TRUE(beat.beat.ready);
  EXPECT_TRUE(beat.beat.leaving);
  EXPECT_EQ(beat.beat.hold_ms, 1000u);  // ttl 4000 / 4
  EXPECT_EQ(beat.beat.pool, "workers");
  EXPECT_EQ(beat.beat.id, 11u);
  EXPECT_EQ(beat.beat.incarnation, 3u);
  EXPECT_EQ(beat.beat.slot, 2u);
  EXPECT_EQ(beat.beat.size, 4u);
  EXPECT_EQ(beat.beat.policy, "any");
  EXPECT_EQ(beat.beat.url, "tcp://127.0.0.1:9000");
  EXPECT_EQ(beat.beat.methods, (std::vector<std::string>{"run", "stop"}));
  EXPECT_FALSE(beat.beat.exclusive);
}

// ---- apply --------------------------------------------------------------------------

std::vector<std::string> cached_names(const Shared& s) {
  std::vector<std::string> out;
  auto cache = s.read_pools();
  for (const auto& [name, pool] : cache.pools()) out.push_back(name);
  return out;
}

TEST(MembershipApply, FirstAcknowledgementTakesIncrementalDeltas) {
  auto s = make_client();
  RegistryPool a;
  a.upsert({member(1)});
  const AckOutcome out = deliver(*s, ack(7, {{"a", a.upsert({member(2)})}}));
  EXPECT_TRUE(out.accepted);
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(s->registry_epoch.load(), 7u);
  auto cache = s->read_pools();
  ASSERT_NE(cache.find("a"), nullptr);
  EXPECT_EQ(cache.find("a")->version(), 2u);
  EXPECT_EQ(cache.find("a")->ids(false), (std::vector<std::uint64_t>{2}));  // only what the delta said
}

TEST(MembershipApply, NewEpochEmptiesTheCacheAndAdmitsOnlyFullDeltas) {
  auto s = make_client();
  RegistryPool a, b, c;
  deliver(*s, ack(7, {{"a", a.upsert({member(1)})}, {"b", b.upsert({member(2)})}}));
  const std::uint64_t rings = s->cache_revision();

  // The restarted registry (epoch 9) sends "a" incrementally and "c" whole.
  c.upsert({member(3)});
  AckOutcome out = deliver(*s, ack(9, {{"a", a.upsert({member(4)})}, {"c", c.full()}}));
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(cached_names(*s), (std::vector<std::string>{"c"}));
  EXPECT_EQ(s->cache_revision(), rings + 1);

  // Same epoch again: nothing is cleared, incremental deltas count again.
  out = deliver(*s, ack(9, {{"a", a.upsert({member(5)})}}));
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(cached_names(*s), (std::vector<std::string>{"a", "c"}));

  // A new epoch over an empty cache with only incremental deltas changes nothing.
  auto fresh = make_client();
  deliver(*fresh, ack(7));
  out = deliver(*fresh, ack(8, {{"a", a.upsert({member(6)})}}));
  EXPECT_FALSE(out.changed);
  EXPECT_TRUE(cached_names(*fresh).empty());
}

TEST(MembershipApply, RefusalFencesOnceAppliesNoDeltaAndKeepsTheLastText) {
  auto s = make_client();
  RegistryPool a;
  deliver(*s, ack(7, {{"a", a.upsert({member(1)})}}));

  struct Step {
    BeatAck ack;
    bool changed;
    std::string refused_after;
  } steps[] = {
      // A new epoch and a refusal: the cache empties and stays empty.
      {refusal(9, "pool shape differs", {{"b", a.full()}}), true, "pool shape differs"},
      {refusal(9), false, "pool shape differs"},  // already fenced, no text: kept
      {refusal(9, "x"), false, "x"},              // a shorter text replaces it whole
  };
  for (const auto& step : steps) {
    const AckOutcome out = deliver(*s, step.ack);
    EXPECT_FALSE(out.accepted);
    EXPECT_EQ(out.changed, step.changed);
    EXPECT_FALSE(s->accepted.load());
    EXPECT_EQ(s->refused.get(), step.refused_after);
    EXPECT_TRUE(cached_names(*s).empty());
  }

  // An accepted acknowledgement later does not unfence the member.
  const AckOutcome out = deliver(*s, ack(9, {{"a", a.full()}}));
  EXPECT_TRUE(out.accepted);
  EXPECT_FALSE(s->accepted.load());
}

TEST(MembershipApply, RefusalOfALeftMemberAnswersTheLeaveWithoutFencing) {
  auto s = make_client();
  deliver(*s, ack(7));
  s->leaving.store(true);
  // A late beat of a member whose leave the registry remembers.
  AckOutcome out = deliver(*s, refusal(7));
  EXPECT_FALSE(out.accepted);
  EXPECT_TRUE(s->accepted.load());
  EXPECT_EQ(s->refused.get(), "");
  // A shape refusal still fences, leaving or not.
  out = deliver(*s, refusal(7, "pool shape differs"));
  EXPECT_FALSE(s->accepted.load());

  // Before any acknowledgement a leaving member's refusal is a real one.
  auto early = make_client();
  early->leaving.store(true);
  deliver(*early, refusal(7));
  EXPECT_FALSE(early->accepted.load());
}

TEST(MembershipApply, OlderDeltaIsSkippedAndTheSameVersionIsAppliedAgain) {
  auto s = make_client();
  RegistryPool a;
  a.upsert({member(1)});
  const PoolDelta v2 = a.upsert({member(2)});
  deliver(*s, ack(7, {{"a", a.full()}}));

  PoolDelta older = v2;
  older.version = 1;
  older.changed = {member(1, 99)};
  EXPECT_FALSE(deliver(*s, ack(7, {{"a", older}})).changed);
  {
    auto cache = s->read_pools();
    EXPECT_EQ(cache.find("a")->find(1)->incarnation, 1u);
  }

  PoolDelta again = v2;
  again.changed = {member(2, 5)};
  EXPECT_TRUE(deliver(*s, ack(7, {{"a", again}})).changed);
  auto cache = s->read_pools();
  EXPECT_EQ(cache.find("a")->find(2)->incarnation, 5u);
}

// Readers (compose, queries) run while acknowledgements are applied: every
// read sees whole deltas, and versions seen by compose never go backwards.
TEST(MembershipApply, ConcurrentReadersSeeWholeDeltas) {
  auto s = make_client();
  s->watch_pool("a");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    RegistryPool a;
    for (std::uint64_t i = 1; i <= 300; ++i) {
      // Each revision replaces member 1 and adds member i+1: the pool always
      // has exactly i+1 members after revision i.
      std::vector<Member> changed{member(1, i), member(i + 1)};
      deliver(*s, ack(7, {{"a", a.upsert(std::move(changed))}}));
    }
    done = true;
  });
  std::uint64_t last = 0;
  while (!done.load()) {
    const auto beat = s->compose().beat;
    const std::uint64_t seen = beat.seen.count("a") ? beat.seen.at("a") : 0;
    EXPECT_GE(seen, last);
    last = seen;
    auto cache = s->read_pools();
    if (const CachedPool* a = cache.find("a")) {
      EXPECT_EQ(a->member_count(), a->version() + 1);
      EXPECT_EQ(a->find(1)->incarnation, a->version());
    }
  }
  writer.join();
  EXPECT_EQ(s->compose().beat.seen.at("a"), 300u);
}

// ---- the bell and wake descriptors -------------------------------------------------

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    ::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK);  // for drain() only
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Reads everything available: the bytes, or -1 on a read error.
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Fills a descriptor's buffer through a temporarily non-blocking write,
// then puts the blocking mode back; returns how many bytes went in.
std::size_t fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t total = 0;
  const std::string chunk(4096, 'x');
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (::write(fd, chunk.data(), 1) == 1) {  // top up a partly filled page
      total += 1;
      continue;
    }
    break;
  }
  ::fcntl(fd, F_SETFL, flags);
  return total;
}

TEST(MembershipBell, RingCountsWithNobodyListening) {
  auto s = make_client();
  s->ring();
  s->ring();
  EXPECT_EQ(s->cache_revision(), 2u);
  EXPECT_EQ(s->watch_wakeups.load(), 2u);
}

TEST(MembershipBell, EachRegistrationGetsOneBytePerRing) {
  auto s = make_client();
  Pipe twice, once;
  s->add_wake_fd(twice.write);
  s->add_wake_fd(once.write);
  s->add_wake_fd(twice.write);
  s->add_wake_fd(-1);  // not a descriptor: kept, never written
  s->ring();
  EXPECT_EQ(twice.drain(), "\x01\x01");
  EXPECT_EQ(once.drain(), "\x01");

  s->drop_wake_fd(twice.write);
  EXPECT_EQ(s->wake_fds(), (std::vector<int>{once.write, -1}));
  s->ring();
  EXPECT_EQ(twice.drain(), "");
  EXPECT_EQ(once.drain(), "\x01");
}

// Descriptors that cannot take a byte right now (full, closed, a broken
// pipe) are skipped without blocking or killing the ringing thread, and the
// next descriptor still gets its byte.
TEST(MembershipBell, UnwritableDescriptorsAreSkippedWithoutBlocking) {
  auto s = make_client();

  Pipe full_blocking;
  const std::size_t filled = fill(full_blocking.write);
  ASSERT_GT(filled, 0u);
  ASSERT_EQ(::fcntl(full_blocking.write, F_GETFL) & O_NONBLOCK, 0);

  Pipe full_nonblocking;
  ::fcntl(full_nonblocking.write, F_SETFL, ::fcntl(full_nonblocking.write, F_GETFL) | O_NONBLOCK);
  const std::size_t filled_nb = fill(full_nonblocking.write);

  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  const std::size_t socket_filled = fill(sockets[0]);
  ASSERT_GT(socket_filled, 0u);

  Pipe broken_blocking, broken_nonblocking;
  ::close(broken_blocking.read);
  broken_blocking.read = -1;
  ::close(broken_nonblocking.read);
  broken_nonblocking.read = -1;
  ::fcntl(broken_nonblocking.write, F_SETFL, ::fcntl(broken_nonblocking.write, F_GETFL) | O_NONBLOCK);

  Pipe closed;
  const int closed_fd = closed.write;
  ::close(closed.write);
  closed.write = -1;

  Pipe last;
  for (int fd : {full_blocking.write, full_nonblocking.write, sockets[0], broken_blocking.write,
                 broken_nonblocking.write, closed_fd, last.write}) {
    s->add_wake_fd(fd);
  }
  s->ring();  // a blocking write here would hang the test

  EXPECT_EQ(last.drain(), "\x01");
  EXPECT_EQ(full_blocking.drain().size(), filled);
  EXPECT_EQ(full_nonblocking.drain().size(), filled_nb);
  // The broken pipes raised no SIGPIPE that is still pending or unblocked.
  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);

  // Once drained, the pipe takes the next ring's byte again.
  s->drop_wake_fd(closed_fd);
  s->ring();
  EXPECT_EQ(full_blocking.drain(), "\x01");
  EXPECT_EQ(last.drain(), "\x01");
  ::close(sockets[0]);
  ::close(sockets[1]);
}

TEST(MembershipBell, RingWakesEveryArmedAsynchronousWaiterAndStoresNothing) {
  auto s = make_client();
  asio::io_context io;
  int woken = 0;
  auto waiter = [](Shared& shared, core::Notification& n, bool bell, int& count) -> asio::awaitable<void> {
    const core::NotifyTicket ticket = n.arm();
    // The state check between arming and waiting: no ring has come yet.
    EXPECT_EQ(bell ? shared.cache_revision() : shared.beat_revision(), 0u);
    co_await n.wait(ticket);
    ++count;
  };
  const auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(io, waiter(*s, s->bell_notify, true, woken), rethrow);
  asio::co_spawn(io, waiter(*s, s->bell_notify, true, woken), rethrow);
  asio::co_spawn(io, waiter(*s, s->beat_notify, false, woken), rethrow);
  io.poll();  // all three are armed and waiting
  EXPECT_EQ(woken, 0);
  std::thread notifier([&] {
    s->ring();
    s->note_beat();
  });
  notifier.join();
  io.run();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(s->bell_notify.try_acquire());
  EXPECT_FALSE(s->beat_notify.try_acquire());
}

}  // namespace
}  // namespace corvane::membership
