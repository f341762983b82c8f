// I/O errors as the system shows them, and the error codes the network
// layer raises itself.
//
// Every network failure the system reports (a registry connection that
// failed, a frame that broke off, a listener that could not bind) carries
// one of these texts: an operating-system error is its description followed
// by " (os error N)"; the network layer's own errors and the resolver's are
// their text alone.
//
// Pure functions and immutable categories: any thread.
#pragma once

#include <string>
#include <system_error>

#include "proto/wire.h"

namespace corvane::net {

// The errors the network layer raises itself (not the platform's), all in
// one category (net_category(), "corvane.net"); the two enumerations keep
// disjoint values.
//
// I/O errors of the frame operations and the listener:
enum class IoErrc {
  write_zero = 1,             // "failed to write the complete frame"
  address_not_available = 2,  // "the listener address resolved to no socket addresses"
};
// Endpoint text errors (net/endpoint.h), found before, or instead of, a
// resolver's answer:
enum class EndpointErrc {
  missing_port = 101,  // "invalid socket address": no ':' separating a port
  invalid_port = 102,  // "invalid port value": not a decimal number in 0..65535
  no_addresses = 103,  // "could not resolve to any address": a lookup found nothing
  nul_in_host = 104,   // "the host name contains a NUL character": the resolver would read it only up to the NUL
  unbracketed_ipv6 = 105,  // "an IPv6 address needs square brackets: [address]:port"
};
const std::error_category& net_category();
inline std::error_code make_error_code(IoErrc e) { return {static_cast<int>(e), net_category()}; }
inline std::error_code make_error_code(EndpointErrc e) { return {static_cast<int>(e), net_category()}; }

// The category of getaddrinfo's EAI_* codes; message(code) is gai_strerror.
const std::error_category& resolver_category();
// The error for a getaddrinfo result `eai` (non-zero); `saved_errno` is the
// errno observed right after the call, used for EAI_SYSTEM.
std::error_code resolver_error(int eai, int saved_errno);

// The text of `ec` as the system shows it (see above). Asio reports socket
// errors in a system category of its own; they show as the operating
// system's.
std::string io_error_text(const std::error_code& ec);

// The frame error of a failed read or write: FrameError::Io with `ec` and
// its io_error_text.
proto::wire::FrameError frame_io_error(const std::error_code& ec);

}  // namespace corvane::net

template <>
struct std::is_error_code_enum<corvane::net::IoErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<corvane::net::EndpointErrc> : std::true_type {};
