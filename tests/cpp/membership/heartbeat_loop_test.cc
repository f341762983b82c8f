// The beat loop's pacing and the one-shot beats, against a scripted
// registry where the real one could not show the rule: what each beat asks
// for on the wire, which connection it travels on, a registry that fails
// every exchange at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/runtime.h"
#include "core/throw_count.h"
#include "heartbeat_fake_registry.h"
#include "membership/heartbeat.h"

namespace corvane::membership {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---- pacing arithmetic -------------------------------------------------------------

struct LeaseCase {
  std::uint64_t ttl_ms;
  std::uint64_t interval_ms, hold_ms;
  std::uint64_t held_budget_ms, unheld_budget_ms, short_poll_ms, window_ms;
};

TEST(MembershipPacing, EveryFigureFollowsFromTheLease) {
  const LeaseCase cases[] = {
      {10000, 2500, 2500, 3950, 1875, 2500, 50},
      {100, 25, 50, 100, 37, 50, 25},
      {200000, 50000, 30000, 45200, 22500, 30000, 50},
      {3, 0, 50, 100, 37, 50, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl_ms);
    auto shared = make_member("127.0.0.1:1", "p", 1, 50);
    shared->note_lease(c.ttl_ms);
    const auto interval = shared->interval_ms.load();
    const auto hold = shared->hold_ms.load();
    EXPECT_EQ(interval, c.interval_ms);
    EXPECT_EQ(hold, c.hold_ms);
    EXPECT_EQ(heartbeat::held_budget(hold), milliseconds(c.held_budget_ms));
    EXPECT_EQ(heartbeat::unheld_budget(interval), milliseconds(c.unheld_budget_ms));
    EXPECT_EQ(heartbeat::period_ms(interval), c.short_poll_ms);
    EXPECT_EQ(heartbeat::coalesce_window(shared->coalesce_ms, interval), milliseconds(c.window_ms));
  }
  // Before any acknowledgement: 750 ms per beat, a poll per second.
  EXPECT_EQ(heartbeat::unheld_budget(1000), milliseconds(750));
  EXPECT_EQ(heartbeat::period_ms(1000), 1000u);
  // The window never exceeds 30 s, whatever the client asked for.
  EXPECT_EQ(heartbeat::coalesce_window(100000, 50000), milliseconds(30000));
}

// ---- the loop ----------------------------------------------------------------------

TEST(MembershipHeartbeatLoop, FirstBeatAsksNoHoldAndGivesUpAfterThreeQuartersOfThePeriod) {
  FakeRegistry registry([](FakeConn& conn) {
    while (conn.read_request()) conn.wait_closed();
  });
  auto shared = make_member(registry.endpoint(), "p", 1);
  auto runtime = heartbeat::spawn(shared);
  ASSERT_TRUE(eventually([&] { return shared->beats_failed.load() >= 1; }));
  EXPECT_EQ(shared->last_error.get(), "no reply within 750ms");
  EXPECT_EQ(registry.seen().at(0).hold_ms, 0u);
  EXPECT_TRUE(eventually([&] { return shared->short_polls.load() >= 1; }));
  EXPECT_EQ(shared->beats_ok.load(), 0u);
  EXPECT_GE(shared->beat_revision(), 1u);
}

TEST(MembershipHeartbeatLoop, InterruptedHoldIsResentAtOnceOnANewConnectionThenHoldsAgain) {
  // Lease 8000 ms: holds of 2000 ms, far longer than a loaded machine
  // takes to make the change.
  FakeRegistry registry([](FakeConn& conn) { conn.serve_like_registry([](std::size_t) { return accepted_ack(8000); }); });
  auto shared = make_member(registry.endpoint(), "p", 1);
  auto runtime = heartbeat::spawn(shared);

  // The first beat asks for no hold; once the lease is known the next one
  // is held on the same connection.
  ASSERT_TRUE(registry.wait_beats(2));  // the held beat is on the wire
  ASSERT_TRUE(shared->set_state_only(proto::Value{{"v", 1}}));

  ASSERT_TRUE(registry.wait_beats(4));
  const auto seen = registry.seen();
  EXPECT_EQ(seen[0].hold_ms, 0u);
  EXPECT_EQ(seen[1].hold_ms, 2000u);
  EXPECT_EQ(seen[1].connection, 0u);
  // The change goes out at once, unheld, on a new connection...
  EXPECT_EQ(seen[2].hold_ms, 0u);
  EXPECT_EQ(seen[2].connection, 1u);
  EXPECT_EQ(seen[2].state, (proto::Value{{"v", 1}}));
  // ...and the cycle after it holds again, on that connection.
  EXPECT_EQ(seen[3].hold_ms, 2000u);
  EXPECT_EQ(seen[3].connection, 1u);
  EXPECT_EQ(shared->connections.load(), 2u);
  EXPECT_EQ(shared->beats_failed.load(), 0u) << "an abandoned exchange is not a failure";
  EXPECT_EQ(shared->last_error.get(), "");
}

TEST(MembershipHeartbeatLoop, ChangedEpochCostsTheConnectionAFirstEpochDoesNot) {
  // The registry "restarts" at the third beat. It answers every beat at
  // once, and the lease of 4 s gives held beats a budget of 1.7 s, so no
  // exchange runs out of time on a busy machine and costs a connection.
  FakeRegistry registry([](FakeConn& conn) {
    while (auto request = conn.read_request()) {
      conn.send_ack(request->request_id, accepted_ack(4000, request->seq < 2 ? 0x11 : 0x23));
    }
  });
  auto shared = make_member(registry.endpoint(), "p", 1);
  auto runtime = heartbeat::spawn(shared);
  ASSERT_TRUE(registry.wait_beats(4));
  const auto seen = registry.seen();
  EXPECT_EQ(seen[0].connection, 0u);
  EXPECT_EQ(seen[1].connection, 0u);
  EXPECT_EQ(seen[2].connection, 0u);
  EXPECT_EQ(seen[3].connection, 1u);
  EXPECT_EQ(shared->registry_epoch.load(), 0x23u);
}

TEST(MembershipHeartbeatLoop, HeldBeatsAnsweredAtOnceThrowNothing) {
  // Every held beat races its exchange against a local change, and every
  // pause between beats races a wake-up against its window. Answered at
  // once, with no change made, each race is lost by the wait: that must end
  // by a value, not by an exception thrown and unwound on the loop.
  FakeRegistry registry([](FakeConn& conn) {
    while (auto request = conn.read_request()) conn.send_ack(request->request_id, accepted_ack(4000));
  });
  auto shared = make_member(registry.endpoint(), "p", 1, 20);
  auto runtime = heartbeat::spawn(shared);
  ASSERT_TRUE(registry.wait_beats(3));  // the connection is up and beats are held
  const std::uint64_t before = corvane::testing::throws_so_far();
  ASSERT_TRUE(registry.wait_beats(13));
  EXPECT_EQ(corvane::testing::throws_so_far() - before, 0u);
  const auto seen = registry.seen();
  EXPECT_EQ(seen.at(12).hold_ms, 1000u);
  EXPECT_EQ(shared->beats_failed.load(), 0u);
}

struct FailureCase {
  const char* name;
  bool ack_first;      // the registry answers the first beat (the lease is known)
  bool local_changes;  // a stream of local changes wakes the loop meanwhile
};

TEST(MembershipHeartbeatLoop, FailuresArePacedEvenWithoutACoalescingWindow) {
  // After its first answer (or from the start) the registry drops every
  // connection at once. With coalesce_ms 0 the window is 0: only the failure
  // pause stands between the retries, and a program that changes its state
  // often must not cut it short, or each change would cost a connection.
  const FailureCase cases[] = {
      {"known lease", true, false},
      {"known lease, changes", true, true},
      {"never answered, changes", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry registry([&](FakeConn& conn) {
      if (!c.ack_first || conn.index() != 0) return;
      if (auto request = conn.read_request()) conn.send_ack(request->request_id, accepted_ack(400));
    });
    auto shared = make_member(registry.endpoint(), "p", 1, /*coalesce_ms=*/0);
    std::atomic<bool> changing{c.local_changes};
    std::thread changes([&] {
      while (changing.load()) {
        shared->heartbeat_wake.notify_one();
        std::this_thread::sleep_for(1ms);
      }
    });
    auto runtime = heartbeat::spawn(shared);
    EXPECT_TRUE(eventually([&] { return shared->beats_failed.load() >= 1; }));
    // Five more failures do come, and are paced however busy the machine (a
    // slow machine only stretches the pauses). The clock starts somewhere in
    // the cycle of the first of them, so it is sure to span only the three
    // pauses between the next four.
    const auto before = shared->beats_failed.load();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return shared->beats_failed.load() >= before + 5; }));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 3 * milliseconds(heartbeat::kMinFailurePauseMs)) << "retries are not paced";
    changing.store(false);
    changes.join();
    runtime->shutdown();
  }
}

// The beat loop run on a runtime of the test's own, so the test can see it
// return.
asio::awaitable<void> loop_then_flag(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> ended) {
  auto loop = heartbeat::beat_loop(std::move(shared));
  co_await std::move(loop);
  ended->store(true);
}

TEST(MembershipHeartbeatLoop, LeavingAfterAnAcknowledgementStopsTheLoop) {
  FakeRegistry registry([](FakeConn& conn) { conn.serve_like_registry([](std::size_t) { return accepted_ack(400); }); });
  auto shared = make_member(registry.endpoint(), "p", 1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  core::Runtime runtime("hb-leave", heartbeat::kRuntimeThreads);
  runtime.spawn(loop_then_flag(shared, ended));
  ASSERT_TRUE(eventually([&] { return shared->beats_ok.load() >= 1; }));
  shared->leaving.store(true);
  shared->heartbeat_wake.notify_one();  // cut the held beat short
  ASSERT_TRUE(eventually([&] { return ended->load(); })) << "the loop kept beating after leaving";
  EXPECT_TRUE(shared->registry_fds.snapshot().empty());
  // A beat sent before the loop ended may still be in flight: the fake
  // registry has read everything once each connection's script returned.
  ASSERT_TRUE(registry.wait_scripts_done());
  // A beat composed after the flag would carry it: with an acknowledgement
  // already in, the loop ends instead of sending one (the final leaving
  // beat is Client.leave's, not the loop's).
  for (const auto& beat : registry.seen()) EXPECT_FALSE(beat.leaving) << "the loop beat after leaving";
}

// ---- one-shot beats ----------------------------------------------------------------

TEST(MembershipOneShot, AppliesItsAcknowledgementOnAFreshConnectionWithoutHold) {
  FakeRegistry registry([](FakeConn& conn) {
    conn.serve_like_registry([](std::size_t) {
      proto::BeatAck a = accepted_ack(10000);
      proto::PoolDelta d;
      d.version = 1;
      d.policy = "fifo";
      d.full = true;
      a.pools["p"] = d;
      return a;
    });
  });
  core::Runtime runtime("hb-oneshot", 2);
  auto shared = make_member(registry.endpoint(), "p", 1);
  ASSERT_TRUE(shared->set_state_only(proto::Value{{"v", 1}}));

  EXPECT_TRUE(heartbeat::beat_once(runtime, shared, 5s, false));
  EXPECT_EQ(shared->beats_ok.load(), 1u);
  EXPECT_EQ(shared->interval_ms.load(), 2500u);
  EXPECT_EQ(shared->hold_ms.load(), 2500u);
  EXPECT_EQ(shared->acked_publication.load(), 1u);
  EXPECT_EQ(shared->beat_revision(), 1u);
  EXPECT_EQ(shared->cache_revision(), 1u) << "a changed cache rings the bell";
  EXPECT_NE(shared->read_pools().find("p"), nullptr);
  EXPECT_TRUE(shared->registry_fds.snapshot().empty());

  // With a hold known, a one-shot beat still asks for none, on a new connection.
  EXPECT_TRUE(heartbeat::beat_once(runtime, shared, 5s, false));
  const auto seen = registry.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].hold_ms, 0u);
  EXPECT_EQ(seen[1].connection, 1u);
  EXPECT_EQ(shared->connections.load(), 2u);
  EXPECT_EQ(shared->reuses.load(), 0u);
}

TEST(MembershipOneShot, FirstReturnsAtOnceOnceAcknowledged) {
  FakeRegistry registry([](FakeConn& conn) { conn.serve_like_registry([](std::size_t) { return accepted_ack(2000); }); });
  auto shared = make_member(registry.endpoint(), "p", 1);
  auto runtime = heartbeat::spawn(shared);
  ASSERT_TRUE(eventually([&] { return shared->beats_ok.load() >= 1; }));
  const auto connections = shared->connections.load();
  EXPECT_TRUE(heartbeat::beat_once(*runtime, shared, 5s, true));
  EXPECT_EQ(shared->connections.load(), connections);
  EXPECT_EQ(registry.accepted(), 1u);
}

// A beat waited for in slices (start() and leave() from Python) ends its
// wait when its runtime goes away under it, whether its task had run or
// not, and then answers as beat_once does: a failed beat that recorded
// nothing.
TEST(MembershipOneShot, ABeatInFlightEndsItsWaitWhenItsRuntimeGoes) {
  FakeRegistry registry([](FakeConn& conn) {
    while (conn.read_request()) conn.wait_closed();
  });
  auto shared = make_member(registry.endpoint(), "p", 1);
  for (const bool reached_the_registry : {false, true}) {
    std::shared_ptr<heartbeat::BeatInFlight> beat;
    {
      core::Runtime runtime("hb-inflight", 2);
      const std::size_t before = registry.accepted();
      beat = heartbeat::BeatInFlight::start(runtime, shared, 60s, true);
      if (reached_the_registry) {
        ASSERT_TRUE(eventually([&] { return registry.accepted() > before; }));
      }
    }
    EXPECT_TRUE(beat->wait_for(60s)) << reached_the_registry;
    EXPECT_FALSE(beat->take());
    EXPECT_EQ(shared->beats_failed.load(), 0u);
  }
}

TEST(MembershipOneShot, FailureIsCountedAndReportedWithTheWholeBudget) {
  FakeRegistry registry([](FakeConn& conn) {
    while (conn.read_request()) conn.wait_closed();
  });
  core::Runtime runtime("hb-oneshot", 2);
  auto shared = make_member(registry.endpoint(), "p", 1);
  EXPECT_FALSE(heartbeat::beat_once(runtime, shared, 200ms, true));
  EXPECT_EQ(shared->last_error.get(), "no reply within 200ms");
  EXPECT_EQ(shared->beats_failed.load(), 1u);
  EXPECT_EQ(shared->beat_revision(), 1u);
  EXPECT_TRUE(shared->registry_fds.snapshot().empty());
}

TEST(MembershipOneShot, FirstYieldsToTheLoopsAcknowledgementAndClosesItsConnection) {
  std::atomic<bool> closed{false};
  FakeRegistry registry([&](FakeConn& conn) {
    if (conn.read_request()) closed.store(conn.wait_closed());
  });
  core::Runtime runtime("hb-oneshot", 2);
  auto shared = make_member(registry.endpoint(), "p", 1);
  // Plays the loop: acknowledged while the one-shot beat waits for its reply.
  std::thread loop([&] {
    if (!registry.wait_beats(1)) return;
    shared->beats_ok.fetch_add(1);
    shared->ack_notify.notify_one();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(heartbeat::beat_once(runtime, shared, 5s, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  loop.join();
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  EXPECT_EQ(shared->beats_failed.load(), 0u);
  EXPECT_EQ(shared->beat_revision(), 0u) << "an abandoned one-shot beat is not a cycle";
  EXPECT_TRUE(shared->registry_fds.snapshot().empty());
}

}  // namespace
}  // namespace corvane::membership
