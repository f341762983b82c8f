#include "net/connect.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/endpoint.h"

namespace corvane::net {

namespace {

using asio::ip::tcp;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<Result<tcp::socket, std::error_code>> connect_tcp(std::string endpoint) {
  auto ex = co_await asio::this_coro::executor;
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) co_return err(parsed.error());
  // A literal address needs no lookup (and no trip to the resolver's thread).
  std::error_code literal_ec;
  const asio::ip::address literal = asio::ip::make_address(parsed->host, literal_ec);
  if (!literal_ec) {
    tcp::socket socket(ex);
    const tcp::endpoint target(literal, parsed->port);
    auto [connect_ec] = co_await socket.async_connect(target, kAsTuple);
    if (connect_ec) co_return err(connect_ec);
    co_return std::move(socket);
  }
  tcp::resolver resolver(ex);
  const std::string service = std::to_string(parsed->port);
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(parsed->host, service, tcp::resolver::numeric_service, kAsTuple);
  if (resolve_ec) co_return err(resolve_ec);
  if (results.empty()) co_return err(make_error_code(EndpointErrc::no_addresses));
  tcp::socket socket(ex);
  auto [connect_ec, endpoint_used] = co_await asio::async_connect(socket, results, kAsTuple);
  (void)endpoint_used;
  if (connect_ec) co_return err(connect_ec);
  co_return std::move(socket);
}

}  // namespace corvane::net
