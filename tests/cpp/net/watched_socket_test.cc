// A socket its loop watches only while a task waits on it: an arrival while
// nobody waits must not wake the loop (the set stays quiet), and no wait
// may miss an event, whatever happened while nobody waited.
#include "net/watched_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/deadline.h"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using Want = WatchedSocket::Want;

struct Watched {
  Watched() : peer(ctx) {
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket mine(ctx);
    mine.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    mine.non_blocking(true);
    std::error_code ec;
    const int fd = mine.release(ec);
    auto adopted = WatchedSocket::adopt(ctx.get_executor(), fd, ec);
    EXPECT_TRUE(adopted) << ec.message();
    socket.emplace(std::move(*adopted));
  }

  void peer_sends(const char* text) { asio::write(peer, asio::buffer(text, std::strlen(text))); }

  // The peer reads nothing: fill the socket until a write would block, so
  // that a write wait stays pending.
  void fill_send_buffer() {
    std::vector<char> chunk(65536, 'f');
    while (::send(socket->fd(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
  }

  // A wait started now ends, cleanly (the bound is only reached by a hang).
  void expect_wait_ends(Want want) {
    auto r = wait_until(want, std::chrono::milliseconds(5000));
    ASSERT_TRUE(r) << "the wait did not end";
    EXPECT_FALSE(*r);
  }

  // Starts a wait on the loop (it runs when the loop does); `end` learns
  // how it ended.
  void start(Want want, std::optional<std::error_code>& end) {
    asio::co_spawn(ctx, socket->wait(want), [&end](std::exception_ptr, std::error_code ec) { end = ec; });
  }

  // A hang-up wait started earlier is still pending; the peer's end of
  // the stream then ends it, cleanly.
  void expect_pending_hangup_ends_at_close(std::optional<std::error_code>& end) {
    ctx.poll();
    EXPECT_FALSE(end);
    peer.shutdown(asio::socket_base::shutdown_send);
    ctx.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }

  // Whether the loop's reactor would be woken now.
  bool set_readable() {
    pollfd p{socket->set_fd_for_testing(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  std::optional<std::error_code> wait_until(Want want, std::chrono::milliseconds limit) {
    std::optional<std::optional<std::error_code>> out;
    auto deadline = core::saturating_add(core::Clock::now(), limit);
    asio::co_spawn(ctx, core::with_deadline(ctx.get_executor(), deadline, socket->wait(want)),
                   [&](std::exception_ptr e, std::optional<std::error_code> r) {
                     if (e) std::rethrow_exception(e);
                     out = r;
                   });
    ctx.restart();
    ctx.run();
    return *out;
  }

  asio::io_context ctx;
  asio::ip::tcp::socket peer;
  std::optional<WatchedSocket> socket;
};

TEST(WatchedSocket, ArrivalsAfterAWaitEndedLeaveTheLoopAsleep) {
  Watched w;
  w.peer_sends("a");
  w.expect_wait_ends(Want::read);
  // Nobody reads the socket here (another thread would); later segments
  // must not make the set, and so the loop, ready again.
  w.peer_sends("b");
  w.peer_sends("c");
  EXPECT_FALSE(w.set_readable());
  // The next wait sees what is there at once.
  w.expect_wait_ends(Want::read);
}

TEST(WatchedSocket, AWaitThatTimedOutLeavesNothingArmed) {
  Watched w;
  EXPECT_FALSE(w.wait_until(Want::read, 20ms));  // nothing came
  w.peer_sends("late");
  EXPECT_FALSE(w.set_readable());
  w.expect_wait_ends(Want::read);
}

TEST(WatchedSocket, AResetWhileNobodyWaitedStillEndsTheNextWait) {
  Watched w;
  // A reset is reported even to a registration with no interest: it sits
  // in the set, whose edge the reactor has already seen.
  w.peer.set_option(asio::socket_base::linger(true, 0));
  w.peer.close();
  pollfd p{w.socket->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // The loop turns once (a short timer) and so collects the set's edge
  // while nobody waits.
  asio::steady_timer turn(w.ctx, 5ms);
  turn.async_wait([](std::error_code) {});
  w.ctx.run();
  w.expect_wait_ends(Want::read);
}

TEST(WatchedSocket, ReaderAndWriterWaitTogether) {
  Watched w;
  // The send buffer has room: a write wait ends at once; a read wait,
  // started beside it, ends on the same event (a wait's end means "look
  // again"), and the next read wait still sees data sent later.
  std::optional<std::error_code> read_end, write_end;
  w.start(Want::read, read_end);
  w.start(Want::write, write_end);
  w.ctx.run();
  ASSERT_TRUE(write_end);
  EXPECT_FALSE(*write_end);
  ASSERT_TRUE(read_end);
  w.peer_sends("x");
  w.expect_wait_ends(Want::read);
}

TEST(WatchedSocket, AWriteWaitCancelledBesideAReadWaitLeavesTheReadArmed) {
  Watched w;
  w.fill_send_buffer();
  std::optional<std::error_code> read_end, write_end;
  asio::cancellation_signal cancel_write;
  w.start(Want::read, read_end);
  asio::co_spawn(w.ctx, w.socket->wait(Want::write),
                 asio::bind_cancellation_slot(cancel_write.slot(),
                                              [&](std::exception_ptr, std::error_code ec) { write_end = ec; }));
  w.ctx.poll();  // both waits armed and pending
  ASSERT_FALSE(read_end);
  ASSERT_FALSE(write_end);
  cancel_write.emit(asio::cancellation_type::all);
  w.ctx.poll();
  ASSERT_TRUE(write_end);
  // The read wait is still armed: a byte from the peer ends it.
  w.peer_sends("r");
  w.ctx.run_for(5s);
  ASSERT_TRUE(read_end);
  EXPECT_FALSE(*read_end);
}

// A task that must notice a close while other threads read the socket
// waits for the hang-up alone: data arriving leaves the loop asleep; the
// peer's end of the stream ends the wait.
TEST(WatchedSocket, AHangupWaitSleepsThroughDataAndEndsAtTheClose) {
  Watched w;
  std::optional<std::error_code> end;
  w.start(Want::hangup, end);
  w.ctx.poll();  // armed and pending
  w.peer_sends("reply read by another thread");
  EXPECT_FALSE(w.set_readable());
  w.expect_pending_hangup_ends_at_close(end);
}

// Any event ends every wait in progress; a hang-up wait beside a write wait
// must not take room in the send buffer for the peer's close.
TEST(WatchedSocket, AHangupWaitOutlastsAWriteWaitBesideIt) {
  Watched w;
  w.fill_send_buffer();
  std::optional<std::error_code> hangup_end, write_end;
  w.start(Want::hangup, hangup_end);
  w.start(Want::write, write_end);
  w.ctx.poll();
  ASSERT_FALSE(write_end);
  // The peer reads everything: room again, and the write wait ends.
  w.peer.non_blocking(true);
  std::error_code ignored;
  std::vector<char> chunk(65536);
  while (w.peer.read_some(asio::buffer(chunk), ignored) > 0) {
  }
  for (int i = 0; i < 500 && !write_end; ++i) w.ctx.run_one_for(10ms);
  ASSERT_TRUE(write_end);
  w.expect_pending_hangup_ends_at_close(hangup_end);
}

// The connection's idle task ends the reader's and writer's waits when the
// connection closes: every wait in progress ends with operation_aborted,
// whatever it waits for; the socket stays open, nothing stays armed, and a
// socket closed first takes the call harmlessly (the idle task may come
// after the reader's end closed it).
TEST(WatchedSocket, CancelWaitsEndsEveryWaitInProgress) {
  const std::vector<std::vector<Want>> cases = {
      {Want::read}, {Want::write}, {Want::hangup}, {Want::read, Want::write}, {Want::hangup, Want::write}};
  for (const auto& wants : cases) {
    SCOPED_TRACE(::testing::Message() << wants.size() << " waits, first " << static_cast<int>(wants[0]));
    Watched w;
    w.fill_send_buffer();
    std::vector<std::optional<std::error_code>> ends(wants.size());
    for (std::size_t i = 0; i < wants.size(); ++i) w.start(wants[i], ends[i]);
    w.ctx.poll();
    for (const auto& end : ends) ASSERT_FALSE(end) << "a wait ended before the cancel";
    w.socket->cancel_waits();
    w.ctx.poll();
    for (const auto& end : ends) {
      ASSERT_TRUE(end) << "a wait outlived cancel_waits";
      EXPECT_EQ(*end, asio::error::operation_aborted);
    }
    w.peer_sends("x");
    EXPECT_FALSE(w.set_readable()) << "a cancelled wait left the socket armed";
    w.expect_wait_ends(Want::read);
    w.socket->close();
    w.socket->cancel_waits();
  }
}

asio::awaitable<void> wait_after_queued_cancel(WatchedSocket& socket, bool in_deadline_race,
                                               std::optional<std::optional<std::error_code>>& end) {
  auto ex = co_await asio::this_coro::executor;
  // The close's wake-up of the idle task, queued before the wait begins.
  asio::post(ex, [&socket] { socket.cancel_waits(); });
  if (in_deadline_race) {
    auto far = core::saturating_add(core::Clock::now(), std::chrono::seconds(60));
    end = co_await core::with_deadline(ex, far, socket.wait(Want::write));
  } else {
    end.emplace(co_await socket.wait(Want::write));
  }
}

// The reader and the writer look at the close, then wait; the idle task's
// cancel, posted by a close that came after the look, runs after that.
// The wait must be pending by then, also inside the writer's deadline race
// (whose branches are tasks of their own), or nothing would end it.
TEST(WatchedSocket, CancelWaitsReachesAWaitBegunInTheSameLoopStep) {
  for (const bool raced : {false, true}) {
    SCOPED_TRACE(raced ? "in a deadline race" : "alone");
    Watched w;
    w.fill_send_buffer();
    std::optional<std::optional<std::error_code>> end;
    asio::co_spawn(w.ctx, wait_after_queued_cancel(*w.socket, raced, end), asio::detached);
    w.ctx.run_for(5s);
    ASSERT_TRUE(end) << "the wait began after the cancel ran, and hangs";
    ASSERT_TRUE(*end) << "the deadline ended it, not the cancel";
    EXPECT_EQ(**end, asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace corvane::net
