// Membership clients against a real registry on 127.0.0.1: joining,
// watching, seeing each other's changes through held beats, idling on one
// connection, leaving, being refused, and a registry that restarts.
//
// The registry runs in this process on its own runtime, exactly as
// serve_registry runs it; each client has its own heartbeat runtime, as each
// Python Client does. The two meet only on the wire.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "membership/heartbeat.h"
#include "membership/shared.h"
#include "registry/run.h"

namespace corvane::membership {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

asio::awaitable<void> serve(std::string listen, std::shared_ptr<registry::Registry> state,
                            std::shared_ptr<std::promise<std::string>> bound) {
  std::function<void(const std::string&)> on_bound = [bound](const std::string& address) {
    bound->set_value(address);
  };
  auto running = registry::run(std::move(listen), std::move(state), std::move(on_bound));
  const std::error_code failed = co_await std::move(running);
  bound->set_value("failed: " + failed.message());
}

// A registry that can be stopped and started again on the same address.
class RealRegistry {
 public:
  explicit RealRegistry(std::uint64_t ttl_ms) : ttl_ms_(ttl_ms) { start("127.0.0.1:0"); }

  void start(const std::string& listen) {
    runtime_ = std::make_unique<core::Runtime>("registry", 2);
    state_ = std::make_shared<registry::Registry>(ttl_ms_);
    auto bound = std::make_shared<std::promise<std::string>>();
    auto announced = bound->get_future();
    runtime_->spawn(serve(listen, state_, bound), "test registry");
    ASSERT_EQ(announced.wait_for(10s), std::future_status::ready);
    address_ = announced.get();
    ASSERT_FALSE(address_.starts_with("failed")) << address_;
  }
  // Drops the registry with every connection it had.
  void stop() { runtime_.reset(); }
  void restart() {
    stop();
    start(address_);
  }
  const std::string& endpoint() const { return address_; }
  // Beats the registry holds at this moment.
  std::size_t parked() const { return state_->parked_beats(); }

 private:
  std::uint64_t ttl_ms_;
  std::shared_ptr<registry::Registry> state_;
  std::unique_ptr<core::Runtime> runtime_;
  std::string address_;
};

// One member as the Python Client drives it: start = spawn + first one-shot
// beat; leave = leaving + final one-shot beat, then the runtime goes.
struct TestMember {
  TestMember(const std::string& endpoint, std::uint64_t id, std::string policy = "fifo")
      : shared(Shared::create(endpoint, "p", id, 1, std::move(policy), std::nullopt, std::nullopt, std::nullopt, {},
                              false, 50)) {
    EXPECT_EQ(shared->watch_pool("p"), WatchOutcome::added);
  }
  bool start() {
    runtime = heartbeat::spawn(shared);
    return heartbeat::beat_once(*runtime, shared, 5s, true);
  }
  bool leave() {
    shared->leaving.store(true);
    const bool said = shared->beats_ok.load() != 0 && heartbeat::beat_once(*runtime, shared, 5s, false);
    runtime.reset();
    return said;
  }

  std::shared_ptr<Shared> shared;
  std::shared_ptr<core::Runtime> runtime;
};

// Waits on the bell until `holds` is true of the cache, or `limit` passes.
bool cache_shows(const Shared& shared, const std::function<bool(const CachedPool*)>& holds,
                 milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::uint64_t generation = shared.cache_revision();
    {
      auto pools = shared.read_pools();
      if (holds(pools.find("p"))) return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(until - now);
    (void)shared.wait_cache_revision(generation, Millis(static_cast<std::uint64_t>(left.count()) + 1));
  }
}

auto member_count(std::size_t n) {
  return [n](const CachedPool* pool) { return pool && pool->member_count() == n; };
}
auto state_of(std::uint64_t id, proto::Value state) {
  return [id, state](const CachedPool* pool) {
    if (!pool) return false;
    auto m = pool->find(id);
    return m && m->state == state;
  };
}
auto without(std::uint64_t id) {
  return [id](const CachedPool* pool) { return pool && !pool->find(id); };
}

bool eventually(const std::function<bool()>& done, milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(MembershipRegistry, MembersJoinWatchAndSeeEachOthersChangesWithinAHold) {
  // Lease 40 s: every idle beat is held for 10 s, so a change that arrives
  // sooner came with the registry's early answer, not with a next beat.
  RealRegistry registry(40000);
  TestMember a(registry.endpoint(), 1), b(registry.endpoint(), 2), c(registry.endpoint(), 3);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(c.start());
  for (auto* m : {&a, &b, &c}) ASSERT_TRUE(cache_shows(*m->shared, member_count(3)));
  ASSERT_TRUE(eventually([&] { return registry.parked() == 3; })) << "every beat is held now";

  const auto a_connections = a.shared->connections.load();
  const auto change_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.shared->set_state(proto::Value{{"v", 1}}, true));
  EXPECT_TRUE(cache_shows(*b.shared, state_of(1, proto::Value{{"v", 1}}), 3s));
  EXPECT_TRUE(cache_shows(*c.shared, state_of(1, proto::Value{{"v", 1}}), 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - change_sent, 3s);
  // The change cut a's held beat short: one new connection, then holds again.
  EXPECT_TRUE(eventually([&] { return a.shared->connections.load() == a_connections + 1; }));
  EXPECT_TRUE(eventually([&] { return a.shared->acked_publication.load() == 1; }));

  ASSERT_TRUE(c.shared->set_state_only(proto::Value{{"w", 2}}));
  EXPECT_TRUE(cache_shows(*a.shared, state_of(3, proto::Value{{"w", 2}}), 3s));
  EXPECT_TRUE(cache_shows(*b.shared, state_of(3, proto::Value{{"w", 2}}), 3s));
  for (auto* m : {&a, &b, &c}) EXPECT_EQ(m->shared->beats_failed.load(), 0u) << m->shared->last_error.get();
}

TEST(MembershipRegistry, IdleLongPollsOpenNoConnections) {
  // Lease 1000 ms: holds of 250 ms, so about four held beats a second.
  RealRegistry registry(1000);
  TestMember a(registry.endpoint(), 1), b(registry.endpoint(), 2);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  for (auto* m : {&a, &b}) ASSERT_TRUE(cache_shows(*m->shared, member_count(2)));
  ASSERT_TRUE(eventually([&] { return registry.parked() == 2; })) << "the joins' answers settled";

  const auto connections = a.shared->connections.load() + b.shared->connections.load();
  const auto reuses = a.shared->reuses.load() + b.shared->reuses.load();
  // Four more held beats, each on the connection its member already had.
  ASSERT_TRUE(eventually([&] { return a.shared->reuses.load() + b.shared->reuses.load() >= reuses + 4; }));
  EXPECT_EQ(a.shared->connections.load() + b.shared->connections.load(), connections);
  EXPECT_EQ(a.shared->short_polls.load() + b.shared->short_polls.load(), 0u);
  EXPECT_EQ(a.shared->beats_failed.load() + b.shared->beats_failed.load(), 0u);
  EXPECT_EQ(a.shared->registry_fds.snapshot().size(), 1u);
}

TEST(MembershipRegistry, MemberWatchingNothingPollsOncePerPeriod) {
  // Lease 1000 ms: a period of 250 ms. With no pool to hold on, the
  // registry answers every beat at once; without a coalescing window the
  // loop must still wait its period between beats, not spin: three more
  // beats span at least two periods, however busy the machine.
  RealRegistry registry(1000);
  auto shared = Shared::create(registry.endpoint(), "p", 1, 1, "fifo", std::nullopt, std::nullopt, std::nullopt, {},
                               false, 0);
  auto runtime = heartbeat::spawn(shared);
  ASSERT_TRUE(heartbeat::beat_once(*runtime, shared, 5s, true));
  ASSERT_TRUE(eventually([&] { return shared->short_polls.load() >= 1; }));  // the loop's first cycle ended
  const auto before = shared->beats_ok.load();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return shared->beats_ok.load() >= before + 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * 250ms);
}

TEST(MembershipRegistry, LocalChangeOfAPollingMemberGoesOutBeforeItsPeriod) {
  // Lease 40 s: a period of 10 s. A change that reaches the registry
  // within the 5 s wait went out at once, not at the next period.
  RealRegistry registry(40000);
  auto shared = Shared::create(registry.endpoint(), "p", 1, 1, "fifo", std::nullopt, std::nullopt, std::nullopt, {},
                               false, 0);
  auto runtime = heartbeat::spawn(shared);
  ASSERT_TRUE(heartbeat::beat_once(*runtime, shared, 5s, true));
  // The loop's first cycle has ended (answered, or failed on the short
  // budget it has before it knows the lease) and it waits out its period.
  ASSERT_TRUE(eventually([&] { return shared->short_polls.load() >= 1; }));
  const auto revision = shared->beat_revision();
  ASSERT_TRUE(shared->set_state(proto::Value::parse(R"({"x":1})"), true));
  EXPECT_GT(shared->wait_beat_revision(revision, Millis(5000)), revision);
}

TEST(MembershipRegistry, LeavingMemberIsGoneLongBeforeItsLease) {
  RealRegistry registry(40000);
  TestMember a(registry.endpoint(), 1), b(registry.endpoint(), 2);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(cache_shows(*b.shared, member_count(2)));
  EXPECT_TRUE(a.leave());
  EXPECT_TRUE(cache_shows(*b.shared, without(1), 3s));
  EXPECT_TRUE(a.shared->registry_fds.snapshot().empty());
}

TEST(MembershipRegistry, ShapeRefusalFencesTheMemberAndEndsItsLoop) {
  RealRegistry registry(1000);
  TestMember a(registry.endpoint(), 1, "fifo");
  ASSERT_TRUE(a.start());
  TestMember b(registry.endpoint(), 2, "lifo");
  EXPECT_TRUE(b.start()) << "a refusal is still an acknowledgement";
  EXPECT_FALSE(b.shared->accepted.load());
  EXPECT_TRUE(b.shared->refused.get().starts_with("pool \"p\" is running as \"fifo\"")) << b.shared->refused.get();
  EXPECT_GE(b.shared->cache_revision(), 1u) << "fencing rings the bell";
  EXPECT_EQ(b.shared->read_pools().find("p"), nullptr) << "a refused acknowledgement applies no delta";
  // The loop ends on its own refusal: its beats stop (a loop that went on
  // would beat at least every 250 ms, so a quiet 600 ms means it ended) and
  // no connection is left. Which refusal came first -- the one-shot beat's
  // or the loop's -- is up to the scheduler, so the loop may need one more
  // cycle before it hears its own.
  const auto quiet_for_600ms = [&] {
    const auto cycles = b.shared->beat_revision();
    std::this_thread::sleep_for(600ms);
    return b.shared->beat_revision() == cycles;
  };
  ASSERT_TRUE(eventually(quiet_for_600ms));
  EXPECT_TRUE(b.shared->registry_fds.snapshot().empty());
  EXPECT_TRUE(a.shared->accepted.load());
}

TEST(MembershipRegistry, RestartEmptiesTheCacheAndReconnects) {
  RealRegistry registry(1000);
  TestMember a(registry.endpoint(), 1);
  {
    TestMember b(registry.endpoint(), 2);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(cache_shows(*a.shared, member_count(2)));
  }  // b's process is gone; the old registry would have kept it for its lease
  const auto epoch = a.shared->registry_epoch.load();
  const auto connections = a.shared->connections.load();

  registry.stop();
  ASSERT_TRUE(eventually([&] { return a.shared->last_error.get().starts_with("cannot reach it: "); }))
      << a.shared->last_error.get();
  EXPECT_TRUE(a.shared->registry_fds.snapshot().empty());

  registry.restart();
  ASSERT_TRUE(eventually([&] {
    const auto now = a.shared->registry_epoch.load();
    return now != 0 && now != epoch;
  }));
  EXPECT_TRUE(cache_shows(*a.shared, [](const CachedPool* pool) {
    return pool && pool->member_count() == 1 && pool->find(1) != nullptr;
  }));
  EXPECT_GT(a.shared->connections.load(), connections);
  EXPECT_GE(a.shared->beats_failed.load(), 1u);
}

}  // namespace
}  // namespace corvane::membership
