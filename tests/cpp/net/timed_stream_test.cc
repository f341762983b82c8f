// Readiness waits and the timed stream: a deadline is kept without a read
// ever being cancelled, so no byte of a frame is lost to a time-out, over
// both readiness sources.
#include "net/timed_stream.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "net/wire_io.h"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using core::Clock;
using core::TimePoint;

// A connected TCP pair on 127.0.0.1.
struct TcpPair {
  explicit TcpPair(asio::io_context& ctx) : a(ctx), b(ctx) {
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
  }
  asio::ip::tcp::socket a;
  asio::ip::tcp::socket b;
};

// Runs `task` to its end on `ctx` (one thread: its executor is a strand).
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.restart();
  ctx.run();
  return std::move(*out);
}

asio::awaitable<std::optional<std::error_code>> readable_by(Socket* s, TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto race = core::with_deadline(ex, deadline, wait_readable(*s));
  co_return co_await std::move(race);
}

const std::string kFrame("\x00\x00\x00\x03" "abc", 7);

TEST(TimedStream, ReadinessWaitKeepsTheDeadlineWithoutConsumingBytes) {
  asio::io_context ctx;
  TcpPair pair(ctx);
  // Nothing sent: the deadline passes, no byte is read.
  EXPECT_EQ(run(ctx, readable_by(&pair.b, Clock::now() + 20ms)), std::nullopt);

  // A frame arrives afterwards: every byte is still there to read.
  asio::write(pair.a, asio::buffer(kFrame));
  auto ready = run(ctx, readable_by(&pair.b, Clock::now() - 1s));  // ready beats a passed deadline
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(*ready);
  pair.b.non_blocking(true);
  std::string got(kFrame.size(), '\0');
  std::size_t have = 0;
  std::error_code ec;
  while (have < kFrame.size() && !ec) have += pair.b.read_some(asio::buffer(got.data() + have, got.size() - have), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(got, kFrame);
}

// What one timed frame read saw: the body (as text), or that it timed out.
struct Read {
  bool timed_out = false;
  std::string body;
};

template <class Source>
asio::awaitable<Read> read_one(Source* source, TimePoint deadline) {
  TimedStream<Source> in(*source, deadline);
  auto reading = read_frame(in, 1024);
  auto frame = co_await std::move(reading);
  Read out;
  out.timed_out = in.timed_out();
  if (frame && frame->has_value()) out.body.assign((*frame)->begin(), (*frame)->end());
  co_return out;
}

// The same story through each readiness source: half a frame and silence
// end at the deadline; the bytes sent so far are lost with the abandoned
// frame, but a frame that is complete on the socket is read even after its
// deadline, since a read always tries the socket first.
template <class MakeSource>
void deadline_keeps_frames(MakeSource make_source) {
  asio::io_context ctx;
  TcpPair pair(ctx);
  pair.b.non_blocking(true);
  auto source = make_source(pair.b);

  const Read silent = run(ctx, read_one(&*source, Clock::now() + 20ms));
  EXPECT_TRUE(silent.timed_out);
  EXPECT_TRUE(silent.body.empty());

  asio::write(pair.a, asio::buffer(kFrame));
  // Wait (without a deadline) until the frame is there, then read it with
  // a deadline already past.
  auto waited = run(ctx, readable_by(&source->socket(), TimePoint::max()));
  ASSERT_TRUE(waited.has_value());
  const Read late = run(ctx, read_one(&*source, Clock::now() - 1s));
  EXPECT_FALSE(late.timed_out);
  EXPECT_EQ(late.body, "abc");
}

TEST(TimedStream, RacedSocketKeepsTheDeadlineAndReadsWhatIsThere) {
  deadline_keeps_frames([](Socket& s) {
    return std::make_unique<RacedSocket>(s, s.get_executor());
  });
}

TEST(TimedStream, WatchdogSocketKeepsTheDeadlineAndReadsWhatIsThere) {
  // The watchdog owns its socket: hand it the accepted end.
  deadline_keeps_frames([](Socket& s) { return std::make_unique<WatchdogSocket>(std::move(s)); });
}

}  // namespace
}  // namespace corvane::net
