#include "net/endpoint.h"

namespace corvane::net {

namespace {

constexpr std::uint32_t kMaxPort = 65535;

}  // namespace

Result<HostPort, std::error_code> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return err(make_error_code(EndpointErrc::missing_port));
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty()) return err(make_error_code(EndpointErrc::invalid_port));
  std::uint32_t port = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return err(make_error_code(EndpointErrc::invalid_port));
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > kMaxPort) return err(make_error_code(EndpointErrc::invalid_port));
  }
  HostPort out;
  out.port = static_cast<std::uint16_t>(port);
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    out.bracketed = true;
  }
  // The resolver takes the host as a C string: it would read "a\0b" as "a".
  if (host.find('\0') != std::string_view::npos) return err(make_error_code(EndpointErrc::nul_in_host));
  // No name holds a colon, so an unbracketed host with one is an IPv6
  // address whose port may be missing: "1::2:3" is itself a complete
  // address, and split at its last colon it would reach 1::2 port 3.
  if (!out.bracketed && host.find(':') != std::string_view::npos) {
    return err(make_error_code(EndpointErrc::unbracketed_ipv6));
  }
  out.host = std::string(host);
  return out;
}

}  // namespace corvane::net
