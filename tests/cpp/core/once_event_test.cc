// OnceEvent: set once, waited on by few; its notification is made by the
// first wait, and no set() is lost between a wait's look and its sleep.
#include "core/once_event.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/coroutine_warnings.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::core {
namespace {

asio::awaitable<void> await_event(OnceEvent& event, std::optional<bool>& out) {
  auto wait = event.wait();
  out = co_await std::move(wait);
}

TEST(OnceEvent, SetOnceAndEveryWaitEndsByAValue) {
  {  // set before any wait (no notification made): a wait ends at once
    asio::io_context io;
    OnceEvent event;
    EXPECT_TRUE(event.set());
    EXPECT_FALSE(event.set());
    std::optional<bool> out;
    asio::co_spawn(io, await_event(event, out), asio::detached);
    io.run();
    EXPECT_EQ(out, std::optional<bool>(true));
  }
  {  // waits first, set from another thread: both waits end true
    asio::io_context io;
    OnceEvent event;
    std::optional<bool> a, b;
    asio::co_spawn(io, await_event(event, a), asio::detached);
    asio::co_spawn(io, await_event(event, b), asio::detached);
    io.poll();
    EXPECT_FALSE(a || b);
    std::thread setter([&] { EXPECT_TRUE(event.set()); });
    setter.join();
    io.restart();
    io.run();
    EXPECT_EQ(a, std::optional<bool>(true));
    EXPECT_EQ(b, std::optional<bool>(true));
    EXPECT_TRUE(event.is_set());
  }
  {  // a wait cancelled before the set ends false, without throwing
    asio::io_context io;
    OnceEvent event;
    asio::cancellation_signal cancel;
    std::optional<bool> out;
    asio::co_spawn(io, await_event(event, out), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    EXPECT_EQ(out, std::optional<bool>(false));
    EXPECT_FALSE(event.is_set());
  }
}

// set() against the first wait from two threads, many times: the wait
// always ends, true.
TEST(OnceEvent, ASetRacingTheFirstWaitIsNeverLost) {
  for (int round = 0; round < 300; ++round) {
    asio::io_context io;
    OnceEvent event;
    std::optional<bool> out;
    asio::co_spawn(io, await_event(event, out), asio::detached);
    std::thread waiter([&] { io.run(); });  // the wait's first look races the set
    event.set();
    waiter.join();
    ASSERT_EQ(out, std::optional<bool>(true)) << round;
  }
}

}  // namespace
}  // namespace corvane::core
