// Endpoint text: "host:port", where the host is an IPv4 literal, a name, or
// an IPv6 literal in brackets ("[::1]:7000", with an optional "%scope"), and
// the port a decimal number. The registry's listen address, the membership
// client's registry endpoint and the RPC transport's endpoints are all
// parsed here, by one set of rules.
//
// Pure functions: any thread. The errors are in net/io_error.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "net/io_error.h"
#include "proto/result.h"

namespace corvane::net {

struct HostPort {
  std::string host;         // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  bool bracketed = false;   // the host was written in brackets: an IPv6 literal, never a name
};

// Splits "host:port" at its last ':'. The port is one or more decimal digits
// (leading zeros allowed) with a value of at most 65535. The host may hold
// no NUL, and no ':' outside brackets (an IPv6 address is written in
// brackets, or the split could read part of it as the port); nothing else
// is checked here (an empty or unknown host is the resolver's to refuse).
// Errors: EndpointErrc::missing_port, EndpointErrc::invalid_port,
// EndpointErrc::nul_in_host, EndpointErrc::unbracketed_ipv6.
Result<HostPort, std::error_code> parse_endpoint(std::string_view text);

}  // namespace corvane::net
