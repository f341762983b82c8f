// Delivery of one call's result (the one-shot slot, blocking and awaited
// delivery) and the cancellation of an awaited call at each stage.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "client_support.h"
#include "core/runtime.h"
#include "transport/client/cancellation.h"
#include "transport/client/delivery.h"

namespace corvane::transport::client {
namespace {

using namespace testing;

TEST(ClientDelivery, OneShotHandsOverOneValueOrItsEnd) {
  auto [tx, rx] = make_one_shot<int>();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(7); });
  EXPECT_EQ(rx.receive_blocking(), 7);
  sender.join();
  EXPECT_EQ(rx.try_take(), std::optional<std::optional<int>>(std::optional<int>()));  // taken once only

  auto [tx2, rx2] = make_one_shot<int>();
  EXPECT_FALSE(rx2.try_take().has_value());
  std::thread dropper([tx2 = std::move(tx2)]() mutable { OneShotSender<int> gone = std::move(tx2); });
  EXPECT_EQ(rx2.receive_blocking(), std::nullopt);
  dropper.join();
}

// The receiving coroutine is resumed by a post on its own executor, never
// inside send(): a sender holding a lock must not run the receiver's code.
TEST(ClientDelivery, AwaitedReceiveIsResumedByAPostNotInline) {
  asio::io_context io;
  auto [tx, rx] = make_one_shot<int>();
  std::optional<int> got;
  bool resumed_inside_send = false;
  bool sending = false;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        got = co_await rx.receive();
        resumed_inside_send = sending;
      },
      asio::detached);
  asio::post(io, [&, tx = std::move(tx)]() mutable {
    sending = true;
    tx.send(3);
    sending = false;
  });
  io.run();
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(resumed_inside_send);
}

// A receive cut short by its deadline takes nothing: the result that comes
// later (or that was there when the deadline fired) is still in the slot.
TEST(ClientDelivery, CancelledReceiveLeavesTheValueInTheSlot) {
  asio::io_context io;
  auto [tx, rx] = make_one_shot<int>();
  std::optional<std::optional<int>> raced;  // nullopt: the deadline won
  bool raced_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        raced = co_await core::with_deadline(ex, core::Clock::now(), rx.receive());
        raced_done = true;
      },
      [](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            ADD_FAILURE() << x.what();
          }
        }
      });
  io.run();
  ASSERT_TRUE(raced_done);
  EXPECT_FALSE(raced.has_value());
  tx.send(9);
  auto later = rx.try_take();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, 9);
}

asio::awaitable<CallResult> reply_now() {
  ReceivedRpcReply r;
  r.reply = reply_for("r");
  co_return CallResult(std::move(r));
}

asio::awaitable<CallResult> hang_until(std::shared_ptr<core::Notification> never, std::atomic<bool>* started) {
  *started = true;
  co_await never->wait();
  co_return err(CallError::not_delivered("woken"));
}

TEST(ClientDelivery, BlockingDeliveryRunsTheCallOnTheRuntime) {
  Client client(ClientInner::create());
  core::Runtime rt("client-test", 2);
  CallResult r = client.deliver_blocking(rt.executor(), reply_now());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->reply.id, "r");

  // The loop goes away under a call still running: outcome unknown. (The
  // loop is polled here by the test thread, never waited in, so the
  // caller's post into it signals no sleeper and is complete once the call
  // has started; only then is the loop destroyed.)
  auto io = std::make_unique<asio::io_context>();
  auto never = std::make_shared<core::Notification>();
  std::atomic<bool> started{false};
  std::optional<CallResult> stopped;
  std::thread caller([&] { stopped.emplace(client.deliver_blocking(io->get_executor(), hang_until(never, &started))); });
  while (!started) {
    io->poll_one();
    io->restart();
    std::this_thread::yield();
  }
  io.reset();
  caller.join();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(describe(*stopped), "outcome unknown: the RPC runtime stopped without an outcome");
}

// A forked child that drops a ticket it inherited cancels nothing and waits
// for no lock of the parent's: here a parent thread holds the token's lock
// across the fork, as one registering or cancelling a call may.
TEST(CallCancellation, AForkedChildCancelsNothingAndWaitsForNoLockOfTheParent) {
  auto token = CallCancellation::create();
  std::promise<void> entered;
  std::promise<void> forked;
  std::thread holder([&] {
    (void)token->enter(nullptr, "a", [&] {
      entered.set_value();
      forked.get_future().wait();
      return std::uint64_t{0};
    });
  });
  entered.get_future().wait();
  const int status = exit_of_forked([&] {
    token->cancel();
    return token->cancelled() ? 1 : 0;
  });
  forked.set_value();
  holder.join();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(token->cancelled());
}

// Cancellation of an awaited call, stage by stage, as dispatch drives it.
TEST(CallCancellation, EachStageGivesItsOutcome) {
  const std::string gone = "outcome unknown: the native RPC connection ended without an outcome";
  {  // before registration: registering refuses; the call is abandoned unqueued
    ClientFixture f;
    auto conn = f.connection();
    auto token = CallCancellation::create();
    token->cancel();
    token->cancel();
    TestCall c = f.call(conn, "a");
    EXPECT_FALSE(token->register_target(conn, "a", c.serial));
    EXPECT_EQ(conn->abandon("a", c.serial), AbandonResult::queued);
    EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::empty);  // never written
  }
  {  // registered, queued: abandoned, never written
    ClientFixture f;
    auto conn = f.connection();
    auto token = CallCancellation::create();
    TestCall c = f.call(conn, "a");
    ASSERT_TRUE(token->register_target(conn, "a", c.serial));
    token->cancel();
    EXPECT_EQ(describe(outcome(c)), gone);
    EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::empty);
    EXPECT_FALSE(token->has_target());
  }
  for (bool complete : {false, true}) {  // being written, or written: remembered as abandoned
    ClientFixture f;
    auto conn = f.connection();
    auto token = CallCancellation::create();
    TestCall c = f.call(conn, "a");
    ASSERT_TRUE(token->register_target(conn, "a", c.serial));
    if (complete) {
      write_next(*conn);
    } else {
      start_writing(*conn);
    }
    token->cancel();
    EXPECT_EQ(describe(outcome(c)), gone);
    EXPECT_EQ(conn->snapshot().abandoned, 1u);
    EXPECT_FALSE(conn->closed());
  }
  {  // after the result: nothing changes
    ClientFixture f;
    auto conn = f.connection();
    auto token = CallCancellation::create();
    TestCall c = f.call(conn, "a");
    ASSERT_TRUE(token->register_target(conn, "a", c.serial));
    write_next(*conn);
    EXPECT_FALSE(conn->route(reply_for("a")));
    token->clear("other");  // another id leaves the registration
    EXPECT_TRUE(token->has_target());
    token->cancel();
    EXPECT_TRUE(outcome(c).ok());
    EXPECT_EQ(conn->snapshot().abandoned, 0u);
  }
  {  // CancelOnDrop: armed cancels, disarmed does not
    auto armed = CallCancellation::create();
    auto disarmed = CallCancellation::create();
    { CancelOnDrop g(armed.get()); }
    {
      CancelOnDrop g(disarmed.get());
      g.disarm();
    }
    EXPECT_TRUE(armed->cancelled());
    EXPECT_FALSE(disarmed->cancelled());
  }
}

// register against cancel from two threads: either the registration is
// refused or the cancellation finds it; never a call left registered and
// running after its cancellation.
TEST(CallCancellationConcurrency, RegisterAndCancelNeverMissEachOther) {
  for (int round = 0; round < 500; ++round) {
    ClientFixture f;
    auto conn = f.connection();
    TestCall c = f.call(conn, "a");
    auto token = CallCancellation::create();
    std::thread canceller([&] { token->cancel(); });
    const bool registered = token->register_target(conn, "a", c.serial);
    canceller.join();
    if (!registered) {
      EXPECT_EQ(conn->abandon("a", c.serial), AbandonResult::queued);
    }
    EXPECT_EQ(conn->pending_calls(), 0u) << round;
    EXPECT_FALSE(token->has_target());
  }
}

// The awaited call's entry (registered and queued under the token's lock)
// against cancel from two threads: either nothing is entered, or the
// cancellation finds the call and abandons it before a byte of it is
// written. And an entry the connection refuses leaves no target behind,
// so a later cancel cannot abandon the other call that holds the id.
TEST(CallCancellationConcurrency, EnterAndCancelNeverMissEachOther) {
  using Entry = CallCancellation::Entry;
  auto enter = [](ClientFixture& f, const std::shared_ptr<ClientConnection>& conn, CallCancellation& token,
                  ReplySender tx) {
    auto base = try_admit_client(*f.client, *f.pool, 16);
    auto permit = conn->take_permit();
    EXPECT_TRUE(base && permit);
    ClientAdmission admission{std::move(*base), std::move(*permit)};
    blob::RpcBlobOwners owners;
    proto::Bytes frame(16, 0x90);
    return token.enter(conn, "a", [&] {
      const std::string id = "a";
      const Registration r = conn->enter_call(id, tx, admission, owners, frame, core::TimePoint::max());
      return r.result == EnterResult::entered ? r.serial : 0;
    });
  };
  for (int round = 0; round < 500; ++round) {
    ClientFixture f;
    auto conn = f.connection();
    auto token = CallCancellation::create();
    auto [tx, rx] = make_one_shot<CallResult>();
    std::thread canceller([&] { token->cancel(); });
    const Entry entry = enter(f, conn, *token, std::move(tx));
    canceller.join();
    ASSERT_NE(entry, Entry::refused) << round;
    if (entry == Entry::entered) {
      TestCall c{"a", std::move(rx)};
      EXPECT_EQ(describe(outcome(c)), "outcome unknown: the native RPC connection ended without an outcome");
    }
    EXPECT_EQ(conn->pending_calls(), 0u) << round;
    EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::empty) << round;  // never written
    EXPECT_FALSE(token->has_target());
  }
  {  // cancelled first: nothing entered
    ClientFixture f;
    auto conn = f.connection();
    auto token = CallCancellation::create();
    token->cancel();
    auto [tx, rx] = make_one_shot<CallResult>();
    EXPECT_EQ(enter(f, conn, *token, std::move(tx)), Entry::cancelled);
    EXPECT_EQ(conn->pending_calls(), 0u);
    EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::empty);
    EXPECT_EQ(conn->calls_carried(), 0u);  // the permit went back
  }
  ClientFixture f;
  auto conn = f.connection();
  TestCall first = f.call(conn, "a");
  auto token = CallCancellation::create();
  auto [tx, rx] = make_one_shot<CallResult>();
  EXPECT_EQ(enter(f, conn, *token, std::move(tx)), Entry::refused);
  EXPECT_FALSE(token->has_target());
  token->cancel();
  EXPECT_EQ(conn->pending_calls(), 1u);  // the other call with the id goes on
}

}  // namespace
}  // namespace corvane::transport::client
