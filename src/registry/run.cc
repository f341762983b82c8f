#include "registry/run.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime.h"
#include "core/stderr_line.h"
#include "net/listener.h"
#include "proto/wire.h"
#include "registry/server.h"

namespace corvane::registry {

namespace {

constexpr std::uint64_t kMinSweepMs = 50;
constexpr std::uint64_t kMaxSweepMs = 1000;

}  // namespace

std::chrono::milliseconds sweep_period(std::uint64_t ttl_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ttl_ms / 4, kMinSweepMs, kMaxSweepMs));
}

asio::awaitable<void> sweep_forever(std::shared_ptr<Registry> registry, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    (void)registry->sweep();
    (void)proto::wire::trim_after_frame_burst();
    next += period;
    timer.expires_at(next);
    auto tick = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)co_await std::move(tick);
  }
}

asio::awaitable<std::error_code> run(std::string listen, std::uint64_t ttl_ms,
                                     std::function<void(const std::string&)> on_bound) {
  auto running = run(std::move(listen), std::make_shared<Registry>(ttl_ms), std::move(on_bound));
  co_return co_await std::move(running);
}

asio::awaitable<std::error_code> run(std::string listen, std::shared_ptr<Registry> registry,
                                     std::function<void(const std::string&)> on_bound) {
  const std::uint64_t ttl_ms = registry->ttl_ms();
  const auto ex = co_await asio::this_coro::executor;
  auto& context = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));

  // The sweeper shares the accept loop's thread: both are light, and the
  // connections are spread over the loops (the accept loop's included).
  // Off a runtime loop, it gets a strand of its own.
  const asio::any_io_executor sweeper_home = core::Loop::current() != nullptr
                                                 ? asio::any_io_executor(ex)
                                                 : asio::any_io_executor(asio::make_strand(context.get_executor()));
  core::spawn(sweeper_home, sweep_forever(registry, sweep_period(ttl_ms)), "corvane registry sweeper");

  auto bound = net::bind_tcp_listener(listen);
  if (!bound) co_return bound.error();
  const int fd = *bound;

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    const std::error_code ec(errno, std::system_category());
    ::close(fd);
    co_return ec;
  }
  const auto protocol = local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  server::Acceptor listener(ex);
  std::error_code ec;
  listener.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    co_return ec;
  }
  // Once the listener is up (a registry that fails to start changes
  // nothing). Each connection is a descriptor: a soft limit left at the
  // usual 1024 would make accept fail from about a thousand members on.
  const net::OpenFileLimit files = net::raise_open_file_limit();
  if (files.soft < server::kConnectionPermits) {
    core::write_stderr_line("corvane registry: the open-file limit is " + std::to_string(files.soft) +
                            " (hard limit " + std::to_string(files.hard) + "), below the " +
                            std::to_string(server::kConnectionPermits) +
                            " connections the registry admits; raise the hard limit (ulimit -Hn, limits.conf "
                            "nofile, systemd LimitNOFILE) to serve more members");
  }

  const std::string address = net::format_socket_address(reinterpret_cast<const sockaddr*>(&local));
  on_bound(address);

  auto loop = server::serve(std::move(listener), std::move(registry));
  co_await std::move(loop);
  co_return std::error_code{};  // not reached: the accept loop never returns
}

}  // namespace corvane::registry
