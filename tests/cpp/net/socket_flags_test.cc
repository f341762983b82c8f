// Sockets opened and accepted by the network layer are close-on-exec from
// the first instant, and a connecting socket is recorded in its descriptor
// table before its connect completes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/fds.h"
#include "net/accept.h"
#include "net/connect.h"
#include "net/listener.h"

namespace corvane::net {
namespace {

using asio::ip::tcp;

bool cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.sin_port);
}

TEST(NetSocketFlags, ConnectedAndAcceptedSocketsAreCloseOnExec) {
  asio::io_context ctx(1);
  auto bound = bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(bound);
  const int port = port_of(*bound);
  tcp::acceptor listener(ctx, tcp::v4(), *bound);

  std::optional<std::tuple<std::error_code, tcp::socket>> accepted;
  std::optional<Result<tcp::socket, std::error_code>> connected;
  core::FdTable table(4);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto accepting = accept_cloexec(listener, ctx.get_executor());
        accepted.emplace(co_await std::move(accepting));
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto connecting = connect_tcp("127.0.0.1:" + std::to_string(port), &table);
        connected.emplace(co_await std::move(connecting));
      },
      asio::detached);
  ctx.run();

  ASSERT_TRUE(accepted && connected);
  ASSERT_FALSE(std::get<0>(*accepted)) << std::get<0>(*accepted).message();
  ASSERT_TRUE(*connected) << connected->error().message();
  const int in = std::get<1>(*accepted).native_handle();
  const int out = (*connected)->native_handle();
  EXPECT_TRUE(cloexec(*bound));
  EXPECT_TRUE(cloexec(in));
  EXPECT_TRUE(cloexec(out));
  // The connected socket stays recorded: its owner untracks it before closing.
  EXPECT_EQ(table.snapshot(), std::vector<int>{out});
  EXPECT_TRUE(table.untrack(out));
}

// A listener whose accept queue is full drops new connection requests, so
// a connect to it stays in flight: the window in which a forked child must
// already find the socket in the table.
TEST(NetSocketFlags, ConnectingSocketIsRecordedBeforeItConnectsAndUnrecordedWhenDropped) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // room for one queued connection
  const int port = port_of(listener);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // fills the queue

  core::FdTable table(4);
  bool finished = false;
  int seen = -1;
  {
    asio::io_context ctx(1);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto connecting = connect_tcp("127.0.0.1:" + std::to_string(port), &table);
          (void)co_await std::move(connecting);
          finished = true;
        },
        asio::detached);
    // Runs until the connect waits for the kernel: the socket is recorded.
    for (int k = 0; k < 100 && table.snapshot().empty(); ++k) ctx.poll();
    const std::vector<int> recorded = table.snapshot();
    ASSERT_EQ(recorded.size(), 1u);
    seen = recorded[0];
    EXPECT_FALSE(finished);
    EXPECT_TRUE(cloexec(seen));
    // Destroying the context destroys the attempt in flight.
  }
  EXPECT_TRUE(table.snapshot().empty());
  EXPECT_FALSE(is_open(seen));
  ::close(queued);
  ::close(listener);
}

// close_all racing an owner: whoever empties the slot closes the
// descriptor, so an owner whose slot close_all took lets it go unclosed.
TEST(NetSocketFlags, AnAttemptWhoseSlotWasClosedDoesNotCloseTheNumberAgain) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  const int port = port_of(listener);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  core::FdTable table(4);
  int reused = -1;
  {
    asio::io_context ctx(1);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto connecting = connect_tcp("127.0.0.1:" + std::to_string(port), &table);
          (void)co_await std::move(connecting);
        },
        asio::detached);
    for (int k = 0; k < 100 && table.snapshot().empty(); ++k) ctx.poll();
    ASSERT_EQ(table.snapshot().size(), 1u);
    const int fd = table.snapshot()[0];
    table.close_all();
    // The number is handed out again, to something that is not ours.
    reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, fd);
  }
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
  ::close(queued);
  ::close(listener);
}

}  // namespace
}  // namespace corvane::net
