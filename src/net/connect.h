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
//
// Descriptors: every socket is opened here with SOCK_CLOEXEC (Asio 1.22
// opens its sockets without it, so a fork-and-exec on another thread could
// hand the new socket to the executed program), one per address tried. With
// a descriptor table, the socket is recorded in it as soon as it exists,
// before the connect starts, so a forked child finds it even while the
// connect is in flight; a failed or cancelled attempt takes it out of the
// table again before closing it (or leaves it unclosed when the table's
// close_all took it first: see core/fds.h).
#pragma once

#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/fds.h"
#include "proto/result.h"

namespace corvane::net {

// The connected socket, or the error: the endpoint text's (EndpointErrc),
// the resolver's, EndpointErrc::no_addresses for a name that resolved to
// nothing, the socket(2) error, or the connect error of the last address
// tried. With `table`, the returned socket's descriptor is recorded there,
// and the caller takes over removing it before the socket is closed; a
// socket the full table cannot record is closed and the attempt fails with
// std::errc::too_many_files_open (EMFILE).
asio::awaitable<Result<asio::ip::tcp::socket, std::error_code>> connect_tcp(std::string endpoint,
                                                                             core::FdTable* table = nullptr);

// A new, unconnected TCP socket of `protocol` on `ex`, opened with
// SOCK_CLOEXEC; the socket(2) error otherwise.
Result<asio::ip::tcp::socket, std::error_code> open_tcp_socket(const asio::any_io_executor& ex,
                                                               const asio::ip::tcp& protocol);

}  // namespace corvane::net
