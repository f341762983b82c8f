/*
 * Tests the transport service layer: how each ServiceError maps to an RPC error record, how
 * CancellationToken wakes its waiters, and how TestService answers each kind of request. Every
 * test drives coroutines on its own io_context. It either uses run_coro to get one result, or
 * co_spawn with poll/run so it can stop partway and check state. The call helper builds a
 * ServiceRequest with a fixed caller context and an optional token, so a test can cancel a request
 * from outside.
 */
#include "transport/service.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <thread>

#include "net/stream_support.h"
#include "proto/test_support.h"
#include "support/test_service.h"

namespace corvane::transport {
namespace {

using proto::Bytes;
using proto::rpc::RpcStatus;
using net::testing::run_coro;

TEST(ServiceError, IntoRpcTable) {
  struct Case {
    ServiceError error;
    const char* type;
    const char* message;
    const char* traceback;
  };
  // Each factory maps to a fixed exception type name. Only remote takes the type and traceback
  // from the caller, and cancelled supplies its own message.
  const Case cases[] = {
      {ServiceError::method_not_found("m"), "AttributeError", "m", ""},
      {ServiceError::fenced("f"), "Fenced", "f", ""},
      {ServiceError::caller_fault("c"), "TypeError", "c", ""},
      {ServiceError::busy("b"), "Busy", "b", ""},
      {ServiceError::remote("KeyError", "k", ""), "KeyError", "k", ""},
      {ServiceError::remote("KeyError", "k", "Traceback (most recent call last):\n  x\n"), "KeyError", "k",
       "Traceback (most recent call last):\n  x\n"},
      {ServiceError::internal("i"), "RuntimeError", "i", ""},
      {ServiceError::cancelled(), "Cancelled", "the request was cancelled", ""},
  };
  for (const auto& c : cases) {
    // into_rpc is called on a copy because the table entry is const.
    auto e = ServiceError(c.error).into_rpc();
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.traceback, c.traceback);
  }
  // The status is passed apart from the error, and the response must carry nothing but them: no
  // body, blobs or batch fields.
  auto response = error_response(RpcStatus::internal, ServiceError::internal("boom"));
  EXPECT_EQ(response.status, RpcStatus::internal);
  EXPECT_EQ(response.error->type, "RuntimeError");
  EXPECT_TRUE(response.body.empty() && response.blobs.empty());
  EXPECT_FALSE(response.batch_index || response.completed);
}

// The counter rises only after the wait completes, so it counts wakeups.
asio::awaitable<void> wait_and_count(CancellationToken token, int* woken) {
  co_await token.wait();
  ++*woken;
}

TEST(CancellationToken, CancelTwiceWakesEachWaiterOnceAndStaysSet) {
  asio::io_context ctx;
  CancellationToken token;
  int woken = 0;
  asio::co_spawn(ctx, wait_and_count(token, &woken), asio::detached);
  asio::co_spawn(ctx, wait_and_count(token, &woken), asio::detached);
  // poll runs only ready work: both coroutines reach token.wait() and suspend there, so nobody has
  // woken yet.
  ctx.poll();
  EXPECT_EQ(woken, 0);
  // The second cancel below must not wake anyone again: two waiters give woken == 2, not 4.
  std::thread other([token] { token.cancel(); });  // from another thread
  other.join();
  token.cancel();
  // poll and run leave the context stopped once they run out of work, so restart is required
  // before each later run.
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(token.is_cancelled());
  // A wait that starts after the cancel completes at once.
  asio::co_spawn(ctx, wait_and_count(token, &woken), asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woken, 3);
  // A copy of the token shares the cancelled state.
  EXPECT_TRUE(CancellationToken(token).is_cancelled());
  // Cancelled before anyone waited (its notification is made by the first
  // wait): the wait still completes at once.
  CancellationToken early;
  early.cancel();
  asio::co_spawn(ctx, wait_and_count(early, &woken), asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woken, 4);
}

// Wraps the body in a shared const Bytes, matching how dispatch dereferences request.body.
ServiceRequest call(std::string method, std::string body, CancellationToken token = {}) {
  ServiceRequest r;
  r.method = std::move(method);
  r.context = CallContext{"caller", "id", "svc", std::move(token)};
  r.body = std::make_shared<const Bytes>(body.begin(), body.end());
  return r;
}

TEST(TestService, EchoFailBatchAndBlobs) {
  asio::io_context ctx;
  auto svc = std::make_shared<TestService>();
  // The order matches the list built in the TestService constructor.
  EXPECT_EQ(svc->methods(), (std::vector<std::string>{"echo", "awaited_echo", "sleep", "fail", "blobs", "grow", "pooled"}));

  auto echo = run_coro(ctx, svc->dispatch(call("echo", "hi")));
  EXPECT_EQ(echo.status, RpcStatus::success);
  EXPECT_EQ(echo.body, (Bytes{'h', 'i'}));
  EXPECT_FALSE(echo.error);

  auto fail = run_coro(ctx, svc->dispatch(call("fail", "nope")));
  EXPECT_EQ(fail.status, RpcStatus::remote_error);
  EXPECT_EQ(fail.error->type, "ValueError");
  EXPECT_EQ(fail.error->message, "nope");
  EXPECT_EQ(fail.error->traceback, "Traceback: test");

  // Operation 1 is batch. dispatch checks the operation before the method, so the cleared method
  // is never read, and batch = 7 comes back as both batch_index and completed.
  ServiceRequest batch = call("", "bb");
  batch.method.reset();
  batch.batch = 7;
  batch.operation = 1;
  auto b = run_coro(ctx, svc->dispatch(std::move(batch)));
  EXPECT_EQ(b.batch_index, 7);
  EXPECT_EQ(b.completed, 7);
  EXPECT_EQ(b.body, (Bytes{'b', 'b'}));

  proto::Bytes payload(64, 1);
  // The 64-byte payload fits the 64-byte limit, so value() is present.
  auto one = blob::BlobRef::from_bytes_with_limit(payload, 64).value();
  svc->set_reply_blobs({one});
  auto blobs = run_coro(ctx, svc->dispatch(call("blobs", "")));
  ASSERT_EQ(blobs.blobs.size(), 1u);
  // same_blob checks that it is the very blob set above, not merely equal bytes.
  EXPECT_TRUE(blobs.blobs[0].same_blob(one));
  // Four dispatch calls (echo, fail, batch, blobs) each add one.
  EXPECT_EQ(svc->dispatched(), 4u);
}

TEST(TestService, SleepEndsWhenReleasedOrCancelled) {
  asio::io_context ctx;
  auto svc = std::make_shared<TestService>();
  CancellationToken token;
  std::optional<ServiceResponse> cancelled;
  std::optional<ServiceResponse> released;
  asio::co_spawn(ctx, svc->dispatch(call("sleep", "a", token)),
                 [&](std::exception_ptr e, ServiceResponse r) {
                   EXPECT_FALSE(e);
                   cancelled = std::move(r);
                 });
  asio::co_spawn(ctx, svc->dispatch(call("sleep", "b")), [&](std::exception_ptr e, ServiceResponse r) {
    EXPECT_FALSE(e);
    released = std::move(r);
  });
  // The loop runs on another thread so this one can block in wait_sleepers. run returns once both
  // sleep coroutines have finished.
  std::thread runner([&] { ctx.run(); });
  ASSERT_TRUE(svc->wait_sleepers(2, std::chrono::seconds(30)));
  // The cancel is posted so it fires on the loop thread, as the header's contract requires. It
  // races with the release below.
  asio::post(ctx, [token] { token.cancel(); });
  svc->release_sleepers();
  runner.join();
  ASSERT_TRUE(cancelled && released);
  // The cancelled one may have been released first; either way it ended.
  if (cancelled->status != RpcStatus::success) {
    EXPECT_EQ(cancelled->status, RpcStatus::internal);
    EXPECT_EQ(cancelled->error->type, "Cancelled");
  }
  EXPECT_EQ(released->status, RpcStatus::success);
  EXPECT_EQ(released->body, (Bytes{'b'}));
  // Once open, the gate stays open.
  EXPECT_EQ(run_coro(ctx, svc->dispatch(call("sleep", "c"))).status, RpcStatus::success);
}

TEST(TestService, CancelledSleepRepliesCancelled) {
  asio::io_context ctx;
  auto svc = std::make_shared<TestService>();
  CancellationToken token;
  std::optional<ServiceResponse> out;
  asio::co_spawn(ctx, svc->dispatch(call("sleep", "a", token)), [&](std::exception_ptr, ServiceResponse r) {
    out = std::move(r);
  });
  // The sleep reaches its wait on the closed gate, so nothing has been delivered yet.
  ctx.poll();
  EXPECT_FALSE(out);
  token.cancel();
  ctx.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, RpcStatus::internal);
  EXPECT_EQ(out->error->type, "Cancelled");
  EXPECT_EQ(out->error->message, "the request was cancelled");
}

}  // namespace
}  // namespace corvane::transport
