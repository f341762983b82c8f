#include "net/connect.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/endpoint.h"

namespace corvane::net {

namespace {

using asio::ip::tcp;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One attempt's socket while it connects: recorded in the table (if any)
// from the moment it exists. Unless taken, the destructor takes it out of
// the table and then lets the socket close; when the table's close_all got
// to it first (a forked child, or an abandon), the descriptor is already
// closed and is let go unclosed, since its number may name something else
// by now.
class Attempt {
 public:
  // REQUIRES: `table`, if any, has recorded the socket's descriptor.
  Attempt(tcp::socket socket, core::FdTable* table) : socket_(std::move(socket)), table_(table) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() {
    if (table_ == nullptr || !socket_.is_open()) return;
    if (!table_->untrack(socket_.native_handle())) {
      std::error_code ignored;
      (void)socket_.release(ignored);
    }
  }

  tcp::socket& socket() { return socket_; }
  // The connected socket, still recorded in the table: the caller's now.
  tcp::socket take() {
    table_ = nullptr;
    return std::move(socket_);
  }

 private:
  tcp::socket socket_;
  core::FdTable* table_;
};

asio::awaitable<Result<tcp::socket, std::error_code>> connect_one(const tcp::endpoint& target,
                                                                    core::FdTable* table) {
  auto ex = co_await asio::this_coro::executor;
  auto opened = open_tcp_socket(ex, target.protocol());
  if (!opened) co_return err(opened.error());
  // A socket that a full table cannot record is not used: a forked child
  // could not find it, and its owner could not tell a close_all apart.
  if (table != nullptr && !table->track(opened->native_handle())) {
    co_return err(std::make_error_code(std::errc::too_many_files_open));
  }
  Attempt attempt(std::move(*opened), table);
  auto connecting = attempt.socket().async_connect(target, kAsTuple);
  auto [connect_ec] = co_await std::move(connecting);
  if (connect_ec) co_return err(connect_ec);
  co_return attempt.take();
}

}  // namespace

Result<tcp::socket, std::error_code> open_tcp_socket(const asio::any_io_executor& ex, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return err(std::error_code(errno, std::system_category()));
  tcp::socket socket(ex);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    (void)::close(fd);
    return err(ec);
  }
  return socket;
}

asio::awaitable<Result<tcp::socket, std::error_code>> connect_tcp(std::string endpoint, core::FdTable* table) {
  auto ex = co_await asio::this_coro::executor;
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) co_return err(parsed.error());
  // A literal address needs no lookup (and no trip to the resolver's thread).
  std::error_code literal_ec;
  const asio::ip::address literal = asio::ip::make_address(parsed->host, literal_ec);
  if (!literal_ec) {
    const tcp::endpoint target(literal, parsed->port);
    auto connecting = connect_one(target, table);
    co_return co_await std::move(connecting);
  }
  tcp::resolver resolver(ex);
  const std::string service = std::to_string(parsed->port);
  // Asio's resolver takes no per-operation cancellation, so a caller that
  // gives up (its deadline race cancels this coroutine) would wait for the
  // lookup anyway, and the lookup would keep its turn on the resolver's one
  // thread. Cancelling the resolver instead ends the wait at once and drops
  // the lookup if it has not started (a running one is let finish there).
  asio::cancellation_state cancel_state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cancel_state.slot();
  struct SlotGuard {
    asio::cancellation_slot& slot;
    ~SlotGuard() {
      if (slot.is_connected()) slot.clear();
    }
  } guard{slot};
  if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
  auto resolving = resolver.async_resolve(parsed->host, service, tcp::resolver::numeric_service, kAsTuple);
  auto [resolve_ec, results] = co_await std::move(resolving);
  if (slot.is_connected()) slot.clear();
  if (resolve_ec) co_return err(resolve_ec);
  if (results.empty()) co_return err(make_error_code(EndpointErrc::no_addresses));
  // Each address in turn on a socket of its own (Asio's range connect would
  // open its sockets without close-on-exec).
  std::error_code last;
  for (const auto& entry : results) {
    auto connecting = connect_one(entry.endpoint(), table);
    auto connected = co_await std::move(connecting);
    if (connected) co_return std::move(*connected);
    last = connected.error();
  }
  co_return err(last);
}

}  // namespace corvane::net
