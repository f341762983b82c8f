// The RPC client's connection state without a socket: routing, outcome
// classification, poisoning, abandonment, acknowledgements, idle
// accounting, and the write gate that keeps a closed connection silent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "client_support.h"
#include "proto/wire.h"
#include "transport/blob/blob.h"
#include "transport/client/limits.h"

namespace corvane::transport::client {
namespace {

using namespace testing;
using proto::rpc::RpcStatus;

blob::RpcBlobOwners owners_of_one_blob() {
  auto blob = blob::BlobRef::from_bytes_with_limit(proto::Bytes(64, 1), 1024);
  EXPECT_TRUE(blob.ok());
  std::vector<blob::BlobRef> blobs;
  blobs.push_back(std::move(*blob));
  auto owners = blob::RpcBlobOwners::track(std::move(blobs));
  EXPECT_TRUE(owners.ok());
  return std::move(*owners);
}

TEST(ClientConnection, RoutesEachReplyToItsCallAndGivesThePermitsBack) {
  ClientFixture f;
  auto conn = f.connection();
  TestCall a = f.call(conn, "a");
  TestCall b = f.call(conn, "b");
  write_next(*conn);
  write_next(*conn);
  EXPECT_EQ(conn->calls_carried(), 2u);
  EXPECT_EQ(f.client->in_flight()->available(), kProcessInFlight - 2);

  EXPECT_FALSE(conn->route(reply_for("b")));
  EXPECT_FALSE(a.rx.ready());
  CallResult rb = outcome(b);
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(rb->reply.id, "b");
  EXPECT_EQ(rb->reply.body.bytes, (proto::Bytes{0xa1, 0x78}));
  EXPECT_EQ(rb->blob_ack, nullptr);
  EXPECT_EQ(conn->calls_carried(), 1u);

  // A malformed_protocol reply is delivered, and tells the reader to stop.
  EXPECT_TRUE(conn->route(reply_for("a", false, RpcStatus::malformed_protocol)));
  EXPECT_TRUE(outcome(a).ok());
  EXPECT_FALSE(conn->closed());
  EXPECT_EQ(conn->calls_carried(), 0u);
  EXPECT_EQ(f.client->in_flight()->available(), kProcessInFlight);
  EXPECT_EQ(f.pool->in_flight()->available(), kEndpointInFlight);
  EXPECT_EQ(f.client->frames().frames_in_use(), 0u);
}

// Every poisoner, with a queued, a half-written and a written call on the
// connection: which error each one sees.
TEST(ClientConnection, PoisonTableOfTextsAndFlags) {
  struct Case {
    const char* name;
    std::function<void(ClientFixture&, const std::shared_ptr<ClientConnection>&)> poison;
    std::string not_delivered;
    std::string unknown;
    bool writing_is_unknown;
  };
  const std::string e = kEndpoint;
  auto direct = [](std::string nd, std::string unk, bool flag) {
    return [=](ClientFixture&, const std::shared_ptr<ClientConnection>& c) {
      c->poison(CallError::not_delivered(nd), CallError::outcome_unknown(unk), flag);
    };
  };
  const std::vector<Case> cases = {
      {"writer deadline",
       direct("the request was not completely written to " + e + " before timeout",
              e + " failed after a complete request was written", false),
       "the request was not completely written to " + e + " before timeout",
       e + " failed after a complete request was written", false},
      {"peer closed", direct("peer closed before delivery", "peer closed after delivery", true),
       "peer closed before delivery", "peer closed after delivery", true},
      {"unknown reply id",
       [](ClientFixture&, const std::shared_ptr<ClientConnection>& c) { EXPECT_TRUE(c->route(reply_for("zz\n"))); },
       "unknown reply id", "", true},
      {"endpoint pool dropped",
       [](ClientFixture& f, const std::shared_ptr<ClientConnection>&) {
         f.client->clear_pools();
         f.pool.reset();
       },
       "endpoint pool closed", "endpoint pool closed after delivery", true},
      {"request could not enter the writer",
       [](ClientFixture&, const std::shared_ptr<ClientConnection>& c) {
         for (int k = 0; c->snapshot().queued_writes < kWriteQueueCommands; ++k) c->queue_blob_ack("ack" + std::to_string(k));
         EXPECT_FALSE(c->closed());
         EXPECT_FALSE(c->queue_call("q", 1, proto::Bytes(4, 1), core::TimePoint::max()));
       },
       "the request could not enter the writer for " + e, e + " writer stopped after another delivered request", false},
      {"acknowledgement could not be queued",
       [](ClientFixture&, const std::shared_ptr<ClientConnection>& c) {
         for (int k = 0; c->snapshot().queued_writes < kWriteQueueCommands; ++k) c->queue_blob_ack("ack" + std::to_string(k));
         EXPECT_FALSE(c->closed());
         c->queue_blob_ack("one more");
       },
       "could not queue BlobRef acknowledgement", "could not queue BlobRef acknowledgement", false},
      {"timed out while being written",
       [](ClientFixture&, const std::shared_ptr<ClientConnection>& c) {
         CallError own = c->timed_out_error_if_pending("writing", c->serial_of("writing")).value();
         EXPECT_EQ(own.display(), "not delivered: the request was not completely written to " +
                                      std::string(kEndpoint) + " before timeout");
       },
       "the request was not completely written to " + e + " before timeout",
       e + " became uncertain after another complete request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFixture f;
    auto conn = f.connection();
    TestCall written = f.call(conn, "written");
    write_next(*conn);
    TestCall writing = f.call(conn, "writing");
    start_writing(*conn);
    TestCall queued = f.call(conn, "queued");
    ASSERT_EQ(conn->write_state("writing"), WriteState::writing);

    c.poison(f, conn);
    ASSERT_TRUE(conn->closed());
    EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::closed);

    CallResult rq = outcome(queued);
    CallResult rw = outcome(written);
    CallResult rg = c.name == std::string("timed out while being written") ? CallResult(err(CallError::not_delivered("")))
                                                                           : outcome(writing);
    ASSERT_FALSE(rq.ok());
    EXPECT_EQ(rq.error().kind(), CallError::Kind::NotDelivered);
    EXPECT_EQ(rq.error().text(), c.not_delivered);
    ASSERT_FALSE(rw.ok());
    EXPECT_EQ(rw.error().kind(), CallError::Kind::OutcomeUnknown);
    if (!c.unknown.empty()) {
      EXPECT_EQ(rw.error().text(), c.unknown);
    }
    if (c.name != std::string("timed out while being written")) {
      ASSERT_FALSE(rg.ok());
      EXPECT_EQ(rg.error().kind(),
                c.writing_is_unknown ? CallError::Kind::OutcomeUnknown : CallError::Kind::NotDelivered);
    }
    auto snap = conn->snapshot();
    EXPECT_EQ(snap.pending + snap.abandoned + snap.unacked + snap.queued_writes, 0u);
    EXPECT_EQ(f.client->in_flight()->available(), kProcessInFlight);
  }
}

// An id-less "Busy" refusal: the frame that began to go out last was never
// admitted; earlier ones may have been. A frame taken by the writer of
// which no byte went out was never seen by the peer, whoever ends the
// connection.
TEST(ClientConnection, IdlessBusyRefusalAndUnwrittenFramesAreNotDelivered) {
  const std::string e = kEndpoint;
  auto busy = [] {
    return proto::rpc::RpcReply::error_without_id(
        "Busy", "cannot admit a declared 64-byte RPC frame within the bounded connection and byte budgets",
        RpcStatus::concurrency_refused);
  };
  using K = CallError::Kind;
  {
    SCOPED_TRACE("refused while the last frame was being written");
    ClientFixture f;
    auto conn = f.connection();
    TestCall written = f.call(conn, "written");
    write_next(*conn);
    TestCall writing = f.call(conn, "writing");
    start_writing(*conn);
    TestCall queued = f.call(conn, "queued");
    EXPECT_TRUE(conn->route(busy()));
    EXPECT_TRUE(conn->closed());
    CallResult rw = outcome(written), rg = outcome(writing), rq = outcome(queued);
    ASSERT_FALSE(rw.ok());
    EXPECT_EQ(rw.error().kind(), K::OutcomeUnknown);
    EXPECT_EQ(rw.error().text(), e + " ended the connection after refusing a later request: " + busy().error->message);
    ASSERT_FALSE(rg.ok());
    EXPECT_EQ(rg.error().kind(), K::NotDelivered);
    EXPECT_EQ(rg.error().text(), e + " refused the request before reading it: " + busy().error->message);
    ASSERT_FALSE(rq.ok());
    EXPECT_EQ(rq.error().kind(), K::NotDelivered);
    EXPECT_EQ(f.client->in_flight()->available(), kProcessInFlight);
  }
  {
    SCOPED_TRACE("refused after two complete frames");
    ClientFixture f;
    auto conn = f.connection();
    TestCall first = f.call(conn, "first");
    write_next(*conn);
    TestCall second = f.call(conn, "second");
    write_next(*conn);
    EXPECT_TRUE(conn->route(busy()));
    CallResult r1 = outcome(first), r2 = outcome(second);
    EXPECT_EQ(r1.error().kind(), K::OutcomeUnknown);
    EXPECT_EQ(r2.error().kind(), K::NotDelivered);
  }
  {
    SCOPED_TRACE("refused when the last frame begun was an acknowledgement");
    ClientFixture f;
    auto conn = f.connection();
    TestCall call = f.call(conn, "call");
    write_next(*conn);
    conn->queue_blob_ack("ack");
    write_next(*conn);
    EXPECT_TRUE(conn->route(busy()));
    EXPECT_EQ(outcome(call).error().kind(), K::OutcomeUnknown);
  }
  {
    SCOPED_TRACE("peer closed while a taken frame had no byte out");
    ClientFixture f;
    auto conn = f.connection();
    TestCall written = f.call(conn, "written");
    write_next(*conn);
    TestCall taken = f.call(conn, "taken");
    auto take = conn->take_write();
    ASSERT_EQ(take.kind, WriterTake::Kind::command);
    ASSERT_TRUE(conn->write_attempt(*take.command, [] { return WriteProgress{false, true, {}}; }).has_value());
    ASSERT_EQ(conn->write_state("taken"), WriteState::writing);
    conn->poison(CallError::not_delivered("peer closed before delivery"),
                 CallError::outcome_unknown("peer closed after delivery"), true);
    EXPECT_EQ(outcome(written).error().kind(), K::OutcomeUnknown);
    CallResult rt = outcome(taken);
    EXPECT_EQ(rt.error().kind(), K::NotDelivered);
    EXPECT_EQ(rt.error().text(), "peer closed before delivery");
  }
}

// A failed write leaves its call not delivered whoever ends the connection,
// and nothing more is written; the connection stays open for the reader to
// read the peer's last words.
TEST(ClientConnection, FailedWriteWaitsForTheReader) {
  ClientFixture f;
  auto conn = f.connection();
  TestCall written = f.call(conn, "written");
  write_next(*conn);
  TestCall failing = f.call(conn, "failing");
  TestCall queued_after = f.call(conn, "queued");
  auto take = conn->take_write();
  ASSERT_EQ(take.kind, WriterTake::Kind::command);
  auto progress = conn->write_attempt(
      *take.command, [] { return WriteProgress{false, false, std::make_error_code(std::errc::broken_pipe), true}; });
  ASSERT_TRUE(progress.has_value());
  conn->write_failed(*take.command, CallError::not_delivered("write failed"), CallError::outcome_unknown("unused"));
  EXPECT_FALSE(conn->closed());
  EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::failed);
  // It takes no new call on either road: the caller looks again.
  {
    auto base = try_admit_client(*f.client, *f.pool, 8);
    ASSERT_TRUE(base.has_value());
    auto [tx, rx] = make_one_shot<CallResult>();
    ClientAdmission admission{std::move(*base), {}};
    blob::RpcBlobOwners owners;
    EXPECT_EQ(conn->register_call("late", tx, admission, owners).result, EnterResult::closed);
    EXPECT_TRUE(tx.valid());
    EXPECT_FALSE(conn->try_reserve("late").has_value());
  }
  conn->poison(CallError::not_delivered("peer closed before delivery"),
               CallError::outcome_unknown("peer closed after delivery"), true);
  EXPECT_EQ(outcome(written).error().kind(), CallError::Kind::OutcomeUnknown);
  CallResult rf = outcome(failing);
  EXPECT_EQ(rf.error().kind(), CallError::Kind::NotDelivered);
  EXPECT_EQ(rf.error().text(), "write failed");
  EXPECT_EQ(outcome(queued_after).error().kind(), CallError::Kind::NotDelivered);
}

TEST(ClientConnection, UnknownReplyIdTextListsAtMostFourIdsOfEachKind) {
  ClientFixture f;
  auto conn = f.connection();
  std::vector<TestCall> calls;
  for (int k = 0; k < 6; ++k) {
    calls.push_back(f.call(conn, "p" + std::to_string(k)));
    write_next(*conn);
  }
  ASSERT_EQ(conn->abandon("p5", calls[5].serial), AbandonResult::written);
  EXPECT_TRUE(conn->route(reply_for("no\"such")));
  CallResult r = outcome(calls[0]);
  ASSERT_FALSE(r.ok());
  const std::string& t = r.error().text();
  EXPECT_EQ(t.rfind("unknown or duplicate reply id \"no\\\"such\"; pending=[", 0), 0u) << t;
  // Four of the five pending ids, and the abandoned one.
  std::size_t quoted_ids = 0;
  for (auto at = t.find("\"p"); at != std::string::npos; at = t.find("\"p", at + 1)) ++quoted_ids;
  EXPECT_EQ(quoted_ids, 5u) << t;
  EXPECT_NE(t.find(" abandoned=[\"p5\"]"), std::string::npos) << t;
}

TEST(ClientConnection, PoisonIsOnceAndTheFirstErrorsStand) {
  ClientFixture f;
  auto conn = f.connection();
  TestCall a = f.call(conn, "a");
  conn->poison(CallError::not_delivered("first"), CallError::outcome_unknown("first after"), true);
  conn->poison(CallError::not_delivered("second"), CallError::outcome_unknown("second after"), true);
  EXPECT_EQ(describe(outcome(a)), "not delivered: first");
  // Closed: nothing registers or reserves any more.
  EXPECT_FALSE(conn->try_reserve("b").has_value());
  auto [tx, rx] = make_one_shot<CallResult>();
  auto base = try_admit_client(*f.client, *f.pool, 8);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(register_moved(*conn, "b", std::move(tx), ClientAdmission{std::move(*base), {}}).result,
            EnterResult::closed);
  EXPECT_EQ(describe(outcome_of(*rx.try_take())),
            "outcome unknown: the native RPC connection ended without an outcome");
  EXPECT_EQ(f.client->in_flight()->available(), kProcessInFlight);
}

TEST(ClientConnection, TimedOutCallsAreClassifiedByHowFarTheirRequestGot) {
  ClientFixture f;
  auto conn = f.connection();
  const std::string e = kEndpoint;
  TestCall w = f.call(conn, "w");
  write_next(*conn);
  TestCall q = f.call(conn, "q");
  EXPECT_EQ(conn->timed_out_error_if_pending("q", q.serial).value().display(),
            "not delivered: the request was not completely written to " + e + " before timeout");
  EXPECT_EQ(conn->timed_out_error_if_pending("w", w.serial).value().display(),
            "outcome unknown: " + e + " did not answer before the call timeout");
  EXPECT_FALSE(conn->timed_out_error_if_pending("never", 1));  // its outcome is whoever took it out's
  EXPECT_FALSE(conn->closed());
  // The abandoned queued request is never written; the written one waits
  // in `abandoned` for its late reply.
  EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::empty);
  EXPECT_EQ(conn->snapshot().abandoned, 1u);
  EXPECT_FALSE(conn->route(reply_for("w")));
  EXPECT_EQ(conn->snapshot().abandoned, 0u);
}

TEST(ClientConnection, AbandonKeepsOwnersOnlyForRequestsThatMayHaveGoneOut) {
  ClientFixture f;
  auto conn = f.connection();
  const std::size_t slots = blob::rpc_owner_slots_in_use();
  TestCall q = f.call(conn, "q", owners_of_one_blob());
  TestCall w = f.call(conn, "w", owners_of_one_blob());
  write_next(*conn);  // q
  // q was written; w is still queued.
  EXPECT_EQ(blob::rpc_owner_slots_in_use(), slots + 2);
  EXPECT_EQ(conn->abandon("w", w.serial), AbandonResult::queued);
  EXPECT_EQ(blob::rpc_owner_slots_in_use(), slots + 1);
  EXPECT_EQ(conn->abandon("q", q.serial), AbandonResult::written);
  EXPECT_EQ(blob::rpc_owner_slots_in_use(), slots + 1);  // parked until the late reply
  const auto before = conn->snapshot().last_activity;
  EXPECT_EQ(conn->abandon("q", q.serial), AbandonResult::not_pending);
  EXPECT_EQ(conn->snapshot().last_activity, before);
  EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::empty);  // w never reaches the socket
  EXPECT_EQ(describe(outcome(q)), "outcome unknown: the native RPC connection ended without an outcome");

  // The late reply with BlobRefs releases the owners and acknowledges at once.
  EXPECT_FALSE(conn->route(reply_for("q", true)));
  EXPECT_EQ(blob::rpc_owner_slots_in_use(), slots);
  auto take = conn->take_write();
  ASSERT_EQ(take.kind, WriterTake::Kind::command);
  EXPECT_FALSE(take.command->pending_call());
  auto ack = proto::wire::decode_message<proto::rpc::RpcRequest>(take.command->bytes);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->id, "q");
  EXPECT_EQ(ack->op, proto::rpc::RpcOperation::blob_ack);
  EXPECT_EQ(ack->v, 1);
  EXPECT_FALSE(ack->method.has_value());
  EXPECT_TRUE(ack->body.bytes.empty());
  EXPECT_FALSE(conn->closed());
}

// A synchronous caller's registration, before its send.
TestCall register_only(ClientFixture& f, const std::shared_ptr<ClientConnection>& conn, const std::string& id) {
  auto reservation = conn->try_reserve(id);
  EXPECT_TRUE(reservation.has_value()) << id;
  auto base = try_admit_client(*f.client, *f.pool, 16);
  EXPECT_TRUE(base.has_value());
  auto [tx, rx] = make_one_shot<CallResult>();
  const Registration r =
      register_moved(*conn, id, std::move(tx), ClientAdmission{std::move(*base), std::move(reservation->permit)});
  EXPECT_EQ(r.result, EnterResult::entered);
  return TestCall{id, std::move(rx), r.serial};
}

// Sends on `fd` until it cannot take another byte.
void fill_until_full(int fd) {
  for (const std::size_t chunk : {std::size_t{65536}, std::size_t{1}}) {
    const std::vector<std::uint8_t> fill(chunk, 0);
    while (::send(fd, fill.data(), fill.size(), MSG_DONTWAIT) > 0) {
    }
  }
}

// A socket pair whose first end cannot take another byte.
struct FullSocket {
  int fds[2] = {-1, -1};
  FullSocket() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fill_until_full(fds[0]);
  }
  ~FullSocket() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  FullSocket(const FullSocket&) = delete;
  FullSocket& operator=(const FullSocket&) = delete;
};

// A call given up before any byte of its frame went out: the frame never
// goes out, and its id carries no trace, so that a later call registering
// the same id sends its own frame alone, even when the first call's send
// comes after the later registration.
TEST(ClientConnection, AFrameWhoseCallLeftBeforeItWentOutNeverGoesOut) {
  const proto::Bytes first(16, 0xa1), second(16, 0xb2);
  {
    SCOPED_TRACE("given up between its registration and its send");
    ClientFixture f;
    auto conn = f.connection();
    TestCall a = register_only(f, conn, "x");
    EXPECT_EQ(conn->abandon("x", a.serial), AbandonResult::queued);
    TestCall b = register_only(f, conn, "x");
    conn->send_call("x", a.serial, first, core::TimePoint::max());
    EXPECT_EQ(conn->snapshot().queued_writes, 0u);
    conn->send_call("x", b.serial, second, core::TimePoint::max());
    auto take = conn->take_write();
    ASSERT_EQ(take.kind, WriterTake::Kind::command);
    EXPECT_EQ(take.command->bytes, second);
    EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::empty);
  }
  {
    // The caller's own attempt finds the socket full and hands the frame
    // to the writer with nothing out; then the call leaves.
    SCOPED_TRACE("given up after a send that wrote nothing");
    FullSocket full;
    ClientFixture f;
    auto conn = f.connection();
    conn->set_socket_fd(full.fds[0]);
    TestCall y = register_only(f, conn, "y");
    conn->send_call("y", y.serial, first, core::TimePoint::max());
    EXPECT_EQ(conn->write_state("y"), WriteState::queued);
    EXPECT_EQ(conn->abandon("y", y.serial), AbandonResult::queued);
    EXPECT_EQ(conn->snapshot().queued_writes, 0u);
    EXPECT_EQ(conn->snapshot().abandoned, 0u);
    EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::empty);
    conn->set_socket_fd(-1);
  }
}

// A reply for a call none of whose frame went out cannot be the peer's
// answer to it (a reply sent twice for an earlier call of the id, or a
// guess): it is an unknown id. The connection fails, the call is not
// delivered, and its frame never goes out: whether it was registered and
// not sent yet, queued by a send that found the socket full, or held by
// the writer after a batch that found it full.
TEST(ClientConnection, AReplyForACallWhoseFrameHasNotGoneOutIsAnUnknownId) {
  enum class Where { registered, queued, held_by_the_writer };
  for (const Where where : {Where::registered, Where::queued, Where::held_by_the_writer}) {
    SCOPED_TRACE(where == Where::registered ? "registered" : where == Where::queued ? "queued" : "held by the writer");
    FullSocket full;
    ClientFixture f;
    auto conn = f.connection();
    conn->set_socket_fd(full.fds[0]);
    TestCall a = register_only(f, conn, "x");
    std::optional<WriterTake> held;
    if (where != Where::registered) {
      conn->send_call("x", a.serial, proto::Bytes(16, 0xa1), core::TimePoint::max());
      ASSERT_EQ(conn->write_state("x"), WriteState::queued);
    }
    if (where == Where::held_by_the_writer) {
      held.emplace(conn->take_write());
      ASSERT_EQ(held->kind, WriterTake::Kind::command);
      auto progress = conn->write_batch(full.fds[0], *held->command);
      ASSERT_TRUE(progress.has_value());
      ASSERT_FALSE(progress->wrote);
      EXPECT_EQ(conn->write_state("x"), WriteState::queued);
    }
    EXPECT_TRUE(conn->route(reply_for("x")));
    EXPECT_TRUE(conn->closed());
    EXPECT_EQ(describe(outcome(a)), "not delivered: unknown reply id");
    if (where == Where::registered) conn->send_call("x", a.serial, proto::Bytes(16, 0xa1), core::TimePoint::max());
    if (held) {
      EXPECT_FALSE(conn->write_batch(full.fds[0], *held->command).has_value());
    }
    EXPECT_EQ(conn->snapshot().queued_writes, 0u);
    EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::closed);
    conn->set_socket_fd(-1);
  }
}

// Giving a call up names its registration: a call answered just before its
// caller gives it up (an interrupt, its deadline, its token) leaves alone a
// later call that registered the same id meanwhile, queued or being
// written.
TEST(ClientConnection, GivingUpACallLeavesALaterCallOfItsIdAlone) {
  enum class Road { abandon, deadline, token };
  for (const Road road : {Road::abandon, Road::deadline, Road::token}) {
    for (const bool writing : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(road)) + (writing ? " being written" : " queued"));
      ClientFixture f;
      auto conn = f.connection();
      TestCall a = f.call(conn, "x");
      auto token = CallCancellation::create();
      ASSERT_TRUE(token->register_target(conn, "x", a.serial));
      write_next(*conn);
      EXPECT_FALSE(conn->route(reply_for("x")));
      EXPECT_TRUE(outcome(a).ok());
      TestCall b = f.call(conn, "x");
      if (writing) start_writing(*conn);
      switch (road) {
        case Road::abandon:
          EXPECT_EQ(conn->abandon("x", a.serial), AbandonResult::not_pending);
          break;
        case Road::deadline:
          EXPECT_FALSE(conn->timed_out_error_if_pending("x", a.serial).has_value());
          break;
        case Road::token:
          token->cancel();
          break;
      }
      EXPECT_FALSE(conn->closed());
      EXPECT_EQ(conn->serial_of("x"), b.serial);
      EXPECT_EQ(conn->write_state("x"), writing ? WriteState::writing : WriteState::queued);
      EXPECT_FALSE(b.rx.try_take().has_value());
    }
  }
}

TEST(ClientConnection, MoreThan256AbandonedIdsCloseTheConnection) {
  ClientFixture f;
  auto conn = f.connection();
  for (std::size_t k = 0; k <= kMaxAbandoned; ++k) {
    const std::string id = "x" + std::to_string(k);
    TestCall c = f.call(conn, id);
    write_next(*conn);
    EXPECT_EQ(conn->closed(), false) << k;
    EXPECT_EQ(conn->abandon(id, c.serial), AbandonResult::written);
    EXPECT_EQ(conn->closed(), k == kMaxAbandoned) << k;
  }
  EXPECT_EQ(conn->snapshot().abandoned, 0u);
  EXPECT_EQ(f.client->idle_connections().load(), 0u);
}

// A forked child that drops a reply it inherited sends no acknowledgement
// and touches nothing of the connection: it and its locks are the
// parent's, which still owes the acknowledgement.
TEST(ClientConnection, AForkedChildDroppingAnInheritedReplyLeavesItsAcknowledgementToTheParent) {
  ClientFixture f;
  auto conn = f.connection();
  TestCall a = f.call(conn, "a", owners_of_one_blob());
  write_next(*conn);
  EXPECT_FALSE(conn->route(reply_for("a", true)));
  CallResult r = outcome(a);
  ASSERT_TRUE(r.ok() && r->blob_ack != nullptr);
  const int status = exit_of_forked([&] {
    r = CallResult(err(CallError::not_delivered("dropped")));
    return conn->snapshot().unacked == 1 && conn->take_write().kind == WriterTake::Kind::empty ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(conn->snapshot().unacked, 1u);
  r = CallResult(err(CallError::not_delivered("dropped")));
  EXPECT_EQ(conn->snapshot().unacked, 0u);
}

TEST(ClientConnection, BlobRefRepliesAreAcknowledgedWhenTheCallerDropsThem) {
  ClientFixture f;
  auto conn = f.connection();
  const std::size_t slots = blob::rpc_owner_slots_in_use();
  TestCall a = f.call(conn, "a", owners_of_one_blob());
  write_next(*conn);
  EXPECT_FALSE(conn->route(reply_for("a", true)));
  EXPECT_EQ(blob::rpc_owner_slots_in_use(), slots);  // the request's blobs go with the reply
  CallResult r = outcome(a);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->blob_ack, nullptr);
  EXPECT_EQ(conn->snapshot().unacked, 1u);
  EXPECT_FALSE(conn->try_reserve("a").has_value());  // the id is still owed an ack here
  {
    // Nor may a registration on its own take the id: the ack would go out
    // under the new call's id.
    auto base = try_admit_client(*f.client, *f.pool, 16);
    auto permit = conn->take_permit();
    ASSERT_TRUE(base.has_value() && permit.has_value());
    auto [tx, rx] = make_one_shot<CallResult>();
    EXPECT_EQ(register_moved(*conn, "a", std::move(tx), ClientAdmission{std::move(*base), std::move(*permit)}).result,
              EnterResult::refused);
  }
  EXPECT_FALSE(conn->is_idle());
  EXPECT_FALSE(conn->idle_watch().deadline.has_value());

  r = CallResult(err(CallError::not_delivered("dropped")));  // the caller lets go
  EXPECT_EQ(conn->snapshot().unacked, 0u);
  auto take = conn->take_write();
  ASSERT_EQ(take.kind, WriterTake::Kind::command);
  EXPECT_EQ(take.command->id, "a");
  EXPECT_FALSE(take.command->pending_call());
  EXPECT_TRUE(conn->is_idle());
  EXPECT_EQ(f.client->idle_connections().load(), 1u);

  // A caller gone before the reply: acknowledged at once. After a poison:
  // nothing is sent.
  TestCall b = f.call(conn, "b");
  write_next(*conn);
  b.rx = ReplyReceiver();
  EXPECT_FALSE(conn->route(reply_for("b", true)));
  EXPECT_EQ(conn->take_write().command->id, "b");
  // A call given up after it went out: its late reply is acknowledged and
  // its id is free again, the acknowledgement going out ahead of a later
  // call of the id.
  TestCall d = f.call(conn, "d");
  write_next(*conn);
  EXPECT_EQ(conn->abandon("d", d.serial), AbandonResult::written);
  EXPECT_FALSE(conn->route(reply_for("d", true)));
  EXPECT_EQ(conn->snapshot().abandoned, 0u);
  EXPECT_EQ(conn->snapshot().unacked, 0u);
  TestCall d2 = f.call(conn, "d");  // the later call of the id queues behind the ack
  auto ack = conn->take_write();
  ASSERT_EQ(ack.kind, WriterTake::Kind::command);
  EXPECT_EQ(ack.command->id, "d");
  EXPECT_FALSE(ack.command->pending_call());
  write_next(*conn);
  EXPECT_FALSE(conn->route(reply_for("d")));
  EXPECT_TRUE(outcome(d2).ok());
  TestCall c = f.call(conn, "c");
  write_next(*conn);
  EXPECT_FALSE(conn->route(reply_for("c", true)));
  CallResult rc = outcome(c);
  conn->poison(CallError::not_delivered("x"), CallError::outcome_unknown("y"), true);
  rc = CallResult(err(CallError::not_delivered("dropped")));
  EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::closed);
  EXPECT_EQ(conn->snapshot().queued_writes, 0u);
}

TEST(ClientConnection, IdleConnectionsAreCountedAndCapped) {
  ClientFixture f;
  auto conn = f.connection();
  TestCall a = f.call(conn, "a");
  write_next(*conn);
  EXPECT_FALSE(conn->route(reply_for("a")));
  EXPECT_TRUE(conn->snapshot().idle);
  EXPECT_EQ(f.client->idle_connections().load(), 1u);
  // A reservation leaves the idle state; a poison of an idle one uncounts it.
  TestCall b = f.call(conn, "b");
  EXPECT_FALSE(conn->snapshot().idle);
  EXPECT_EQ(f.client->idle_connections().load(), 0u);
  write_next(*conn);
  EXPECT_FALSE(conn->route(reply_for("b")));
  EXPECT_EQ(f.client->idle_connections().load(), 1u);
  conn->poison(CallError::not_delivered("x"), CallError::outcome_unknown("y"), true);
  EXPECT_EQ(f.client->idle_connections().load(), 0u);

  // With the cap reached, a connection that would idle is closed instead.
  f.client->idle_connections().store(kMaxIdleConnections);
  auto other = f.connection();
  TestCall c = f.call(other, "c");
  write_next(*other);
  EXPECT_FALSE(other->route(reply_for("c")));
  EXPECT_TRUE(outcome(c).ok());
  EXPECT_TRUE(other->closed());
  EXPECT_EQ(f.client->idle_connections().load(), kMaxIdleConnections);
}

// A call's own steps wake no idle watch (that would be a post to the
// connection's loop from the calling thread on every call): they move the
// last activity forward, and the watch's timer reads it again when it fires.
TEST(ClientConnection, IdleWatchMeasuresFromTheLastActivity) {
  ClientFixture f;
  auto conn = f.connection();
  IdleWatch w = conn->idle_watch();
  ASSERT_TRUE(w.deadline.has_value());
  const core::TimePoint first_deadline = *w.deadline;
  EXPECT_EQ(first_deadline, conn->snapshot().last_activity + kIdleExpiry);
  EXPECT_TRUE(conn->idle_expired(first_deadline));
  {
    // A call between the pool's look and its entry holds a permit: the
    // connection is not idle.
    auto permit = conn->take_permit();
    EXPECT_FALSE(conn->idle_expired(first_deadline));
  }
  TestCall a = f.call(conn, "a");
  IdleWatch busy = conn->idle_watch();
  EXPECT_FALSE(busy.deadline.has_value());
  EXPECT_GE(busy.recheck, first_deadline);  // busy: look again one expiry later
  EXPECT_FALSE(conn->idle_expired(core::TimePoint::max()));
  write_next(*conn);
  EXPECT_FALSE(conn->route(reply_for("a")));
  EXPECT_TRUE(outcome(a).ok());
  // Reserved, written and answered: the watch armed before slept through.
  asio::io_context io;
  bool woken = false;
  conn->activity_notify().async_wait(w.activity,
                                     asio::bind_executor(io, [&](std::error_code ec) { woken = !ec; }));
  io.poll();
  EXPECT_FALSE(woken);
  // Its timer firing at the first deadline finds the call that came and
  // went meanwhile, and expires the connection only one expiry after it.
  const core::TimePoint last = conn->snapshot().last_activity;
  EXPECT_GE(last, first_deadline - kIdleExpiry);
  EXPECT_FALSE(conn->idle_expired(last + kIdleExpiry - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(conn->idle_expired(last + kIdleExpiry));
  // A poison does wake it.
  conn->poison(CallError::not_delivered("x"), CallError::outcome_unknown("y"), true);
  io.restart();
  io.poll();
  EXPECT_TRUE(woken);
  EXPECT_EQ(conn->endpoint(), kEndpoint);
  f.client->clear_pools();
  f.pool.reset();
  EXPECT_EQ(conn->endpoint(), "the RPC endpoint");
}

// The writer task's batch over a real socket pair: the frames queued
// behind its own leave in the same system call, in order, each marked
// written as it completes; when the socket fills, the first frame not
// complete stays the writer's and the ones behind it go back to the queue
// as never begun, so a timeout there is "not delivered" and leaves the
// connection to the others.
class WriteBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Frames of `size` bytes, the n-th filled with the byte n.
  std::vector<TestCall> queue(const std::shared_ptr<ClientConnection>& conn, int n, std::size_t size) {
    std::vector<TestCall> calls;
    for (int i = 0; i < n; ++i) {
      calls.push_back(f_.call(conn, "c" + std::to_string(i), {}, proto::Bytes(size, static_cast<std::uint8_t>(i))));
    }
    return calls;
  }
  // Everything the far end has received so far, appended to `got_`.
  void drain() {
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fds_[1], buf, sizeof buf, 0);
      if (n <= 0) return;
      got_.insert(got_.end(), buf, buf + n);
    }
  }
  // The fill byte of each whole frame received, in order; every frame must
  // be `size` bytes of its one fill byte.
  std::vector<int> frames_received(std::size_t size) {
    std::vector<int> fills;
    std::size_t at = 0;
    while (got_.size() - at >= proto::wire::kPrefixBytes) {
      const std::uint32_t len = proto::wire::prefix_length(got_.data() + at);
      EXPECT_EQ(len, size) << "frame " << fills.size();
      if (got_.size() - at - proto::wire::kPrefixBytes < len) break;
      const std::uint8_t* body = got_.data() + at + proto::wire::kPrefixBytes;
      const int fill = body[0];
      EXPECT_EQ(std::count(body, body + len, body[0]), static_cast<std::ptrdiff_t>(len))
          << "frame " << fills.size() << " is not one fill byte: torn or interleaved";
      fills.push_back(fill);
      at += proto::wire::kPrefixBytes + len;
    }
    EXPECT_EQ(at, got_.size()) << "a partial frame at the end";
    return fills;
  }

  ClientFixture f_;
  int fds_[2] = {-1, -1};
  std::vector<std::uint8_t> got_;
};

TEST_F(WriteBatch, FramesQueuedBehindTheHeadLeaveWithIt) {
  auto conn = f_.connection();
  auto calls = queue(conn, 6, 1024);
  auto take = conn->take_write();
  ASSERT_EQ(take.kind, WriterTake::Kind::command);
  auto progress = conn->write_batch(fds_[0], *take.command);
  ASSERT_TRUE(progress.has_value());
  EXPECT_TRUE(progress->complete);
  drain();
  EXPECT_EQ(frames_received(1024), (std::vector<int>{0, 1, 2, 3, 4, 5})) << "all six in one attempt";
  EXPECT_EQ(conn->snapshot().queued_writes, 0u);
  for (const TestCall& c : calls) EXPECT_EQ(conn->write_state(c.id), WriteState::written) << c.id;
  EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::empty);
  // The next frames are queued in the buffers these went out from: each
  // carries its own bytes, never what a buffer held before.
  got_.clear();
  std::vector<TestCall> more;
  for (int i = 0; i < 6; ++i) {
    more.push_back(f_.call(conn, "d" + std::to_string(i), {}, proto::Bytes(512, static_cast<std::uint8_t>(10 + i))));
  }
  take = conn->take_write();
  ASSERT_EQ(take.kind, WriterTake::Kind::command);
  ASSERT_TRUE(conn->write_batch(fds_[0], *take.command).has_value());
  drain();
  EXPECT_EQ(frames_received(512), (std::vector<int>{10, 11, 12, 13, 14, 15}));
}

TEST_F(WriteBatch, AFullSocketGivesTheFramesBehindTheBlockedOneBack) {
  // A small send buffer: twelve 16 KiB frames (one batch by count and
  // bytes) cannot all go at once.
  const int small = 16384;
  ASSERT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  constexpr int kFrames = 12;
  constexpr std::size_t kSize = 16384;
  auto conn = f_.connection();
  auto calls = queue(conn, kFrames, kSize);
  auto take = conn->take_write();
  ASSERT_EQ(take.kind, WriterTake::Kind::command);
  WriteCommand& head = *take.command;
  auto progress = conn->write_batch(fds_[0], head);
  ASSERT_TRUE(progress.has_value());
  ASSERT_FALSE(progress->complete) << "the send buffer took all " << kFrames << " frames";
  EXPECT_FALSE(progress->error);
  const int blocked = std::stoi(head.id.substr(1));
  ASSERT_LT(blocked + 2, kFrames) << "the batch must leave frames behind the blocked one";
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(calls[i].id);
    const auto state = conn->write_state(calls[i].id);
    if (i < blocked) {
      EXPECT_EQ(state, WriteState::written);
    } else if (i > blocked) {
      EXPECT_EQ(state, WriteState::queued);
    }
  }
  EXPECT_EQ(conn->snapshot().queued_writes, static_cast<std::size_t>(kFrames - blocked - 1));
  // The last one never began: timing out there is "not delivered", and the
  // connection carries on for the others.
  EXPECT_EQ(conn->timed_out_error_if_pending(calls.back().id, calls.back().serial).value().display(),
            std::string("not delivered: the request was not completely written to ") + kEndpoint + " before timeout");
  EXPECT_FALSE(conn->closed());

  // The far end reads; the writer goes on (its head first, then what the
  // queue gives it) until nothing is left. Every frame but the abandoned
  // one arrives whole and in order.
  std::optional<WriteCommand> current = std::move(take.command);
  for (;;) {
    drain();
    progress = conn->write_batch(fds_[0], *current);
    ASSERT_TRUE(progress.has_value());
    ASSERT_FALSE(progress->error);
    if (!progress->complete) continue;
    auto next = conn->take_write();
    if (next.kind != WriterTake::Kind::command) break;
    current = std::move(next.command);
  }
  drain();
  std::vector<int> expected;
  for (int i = 0; i + 1 < kFrames; ++i) expected.push_back(i);
  EXPECT_EQ(frames_received(kSize), expected);
  for (int i = 0; i + 1 < kFrames; ++i) EXPECT_EQ(conn->write_state(calls[i].id), WriteState::written) << i;
  EXPECT_FALSE(conn->closed());
}

// A frame the writer holds while its call leaves (answered, by a reply
// sent twice, between the writer's take and its send) is dropped if none
// of it went out, also when a later call registered the same id
// meanwhile: the later call's frame goes out alone, and only its own write
// marks it written.
TEST_F(WriteBatch, AHeldFrameWhoseCallLeftIsNotSentForALaterCallOfItsId) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "socket full" : "socket with room");
    auto conn = f_.connection();
    if (full) fill_until_full(fds_[0]);
    TestCall a = f_.call(conn, "x", {}, proto::Bytes(16, 1));
    auto take = conn->take_write();  // the writer holds a's frame
    ASSERT_EQ(take.kind, WriterTake::Kind::command);
    EXPECT_FALSE(conn->route(reply_for("x")));
    EXPECT_TRUE(outcome(a).ok());
    TestCall b = f_.call(conn, "x", {}, proto::Bytes(16, 2));
    WriteCommand& head = *take.command;
    auto progress = conn->write_batch(fds_[0], head);
    ASSERT_TRUE(progress.has_value());
    if (full) {
      EXPECT_FALSE(progress->complete);
      EXPECT_NE(conn->write_state("x"), WriteState::written);
      drain();
      got_.clear();
      progress = conn->write_batch(fds_[0], head);
      ASSERT_TRUE(progress.has_value());
    }
    EXPECT_TRUE(progress->complete);
    EXPECT_EQ(conn->write_state("x"), WriteState::written);
    EXPECT_EQ(conn->take_write().kind, WriterTake::Kind::empty);
    drain();
    EXPECT_EQ(frames_received(16), std::vector<int>{2});
    got_.clear();
  }
}

// The close notification stores nothing: a task that arms, then checks the
// flag, must see a poison that lands at any point around its wait.
TEST(ClientConnectionConcurrency, ClosedWaitNeverMissesThePoison) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  for (int round = 0; round < 500; ++round) {
    ClientFixture f;
    auto conn = f.connection();
    std::atomic<bool> done{false};
    asio::co_spawn(
        io, [conn, &done]() -> asio::awaitable<void> {
          co_await conn->wait_closed();
          done = true;
        },
        asio::detached);
    if (round % 2) std::this_thread::yield();
    conn->poison(CallError::not_delivered("x"), CallError::outcome_unknown("y"), true);
    while (!done) std::this_thread::yield();
  }
  guard.reset();
  loop.join();
}

// A poison racing the writer: a call reported as not delivered never has a
// byte written after the poison, and one whose frame went out completely is
// never reported as not delivered.
TEST(ClientConnectionConcurrency, NoWriteForACallToldNotDelivered) {
  for (int round = 0; round < 300; ++round) {
    ClientFixture f;
    auto conn = f.connection();
    TestCall a = f.call(conn, "a");
    auto take = conn->take_write();
    ASSERT_EQ(take.kind, WriterTake::Kind::command);
    std::atomic<int> chunks{0};
    std::atomic<bool> complete{false};
    const int frame_chunks = 1 + round % 7;
    std::atomic<int> chunks_at_poison{-1};
    std::thread writer([&] {
      for (;;) {
        auto p = conn->write_attempt(*take.command, [&] {
          int n = ++chunks;
          return WriteProgress{n == frame_chunks, false, {}};
        });
        if (!p || p->complete) break;
      }
      complete = chunks.load() == frame_chunks;
    });
    if (round % 3) std::this_thread::yield();
    conn->poison(CallError::not_delivered("nd"), CallError::outcome_unknown("unk"), false);
    chunks_at_poison = chunks.load();
    writer.join();
    CallResult r = outcome(a);
    ASSERT_FALSE(r.ok());
    if (r.error().kind() == CallError::Kind::NotDelivered) {
      EXPECT_FALSE(complete.load()) << round;
      EXPECT_EQ(chunks.load(), chunks_at_poison.load()) << round;
    } else {
      EXPECT_TRUE(complete.load()) << round;
    }
  }
}

TEST(ClientConnectionConcurrency, CallsRepliesAbandonsAndPoisonFromManyThreads) {
  ClientFixture f;
  auto conn = f.connection();
  constexpr int kCalls = 400;
  std::vector<TestCall> calls;
  std::mutex calls_mutex;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      auto take = conn->take_write();
      if (take.kind == WriterTake::Kind::closed) break;
      if (take.kind == WriterTake::Kind::command) {
        (void)conn->write_attempt(*take.command, [] { return WriteProgress{true, false, {}}; });
      }
    }
  });
  std::thread caller([&] {
    for (int k = 0; k < kCalls && !conn->closed(); ++k) {
      const std::string id = "c" + std::to_string(k);
      auto reservation = conn->try_reserve(id);
      if (!reservation) continue;
      auto base = try_admit_client(*f.client, *f.pool, 8);
      auto [tx, rx] = make_one_shot<CallResult>();
      const Registration r =
          register_moved(*conn, id, std::move(tx), ClientAdmission{std::move(*base), std::move(reservation->permit)});
      if (r.result != EnterResult::entered) continue;
      (void)conn->queue_call(id, r.serial, proto::Bytes(8, 1), core::TimePoint::max());
      if (k % 3 == 0) (void)conn->abandon(id, r.serial);
      std::lock_guard<std::mutex> lock(calls_mutex);
      calls.push_back(TestCall{id, std::move(rx)});
    }
  });
  std::thread reader([&] {
    for (int k = 0; k < kCalls && !conn->closed(); ++k) {
      if (conn->write_state("c" + std::to_string(k)) == WriteState::written) {
        (void)conn->route(reply_for("c" + std::to_string(k)));
      }
    }
  });
  caller.join();
  reader.join();
  conn->poison(CallError::not_delivered("end"), CallError::outcome_unknown("end"), true);
  stop = true;
  writer.join();
  for (TestCall& c : calls) {
    auto got = c.rx.try_take();
    ASSERT_TRUE(got.has_value()) << c.id;  // every call has exactly its one outcome
  }
  EXPECT_EQ(conn->calls_carried(), 0u);
  EXPECT_EQ(f.client->in_flight()->available(), kProcessInFlight);
}

}  // namespace
}  // namespace corvane::transport::client
