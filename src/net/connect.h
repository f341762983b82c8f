// Opening a TCP connection to an endpoint text ("host:port", parse_endpoint's
// rules), resolved again on every call.
//
// Concurrency: a coroutine on any executor; the socket it returns lives on
// that executor. A literal address is connected to at once, without a trip
// to the resolver's thread; a name is looked up with Asio's resolver (which
// runs getaddrinfo on a thread of its own) and its addresses are tried in
// the resolver's order. Nothing here has a deadline: the caller races the
// whole call against one (core::with_deadline), and a cancelled call closes
// whatever socket it had opened.
#pragma once

#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "proto/result.h"

namespace corvane::net {

// The connected socket, or the error: the endpoint text's (EndpointErrc),
// the resolver's, EndpointErrc::no_addresses for a name that resolved to
// nothing, or the connect error of the last address tried.
asio::awaitable<Result<asio::ip::tcp::socket, std::error_code>> connect_tcp(std::string endpoint);

}  // namespace corvane::net
