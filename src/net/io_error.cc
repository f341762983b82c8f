/*
 * Defines the two error categories behind the network layer's codes and the helpers that turn a
 * code into display text and into a frame error. NetCategory gives each IoErrc and EndpointErrc
 * value a fixed text, which works because the two enumerations keep disjoint values;
 * ResolverCategory hands its codes to gai_strerror. Each category is a single function-local
 * static object, which error_code equality relies on, since it compares categories by identity.
 */
#include "net/io_error.h"

#include <netdb.h>

#include <asio/error.hpp>

namespace corvane::net {

namespace {

class NetCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane.net"; }
  std::string message(int e) const override {
    switch (e) {
      case static_cast<int>(IoErrc::write_zero):
        return "failed to write the complete frame";
      case static_cast<int>(IoErrc::address_not_available):
        return "the listener address resolved to no socket addresses";
      case static_cast<int>(EndpointErrc::missing_port):
        return "invalid socket address";
      case static_cast<int>(EndpointErrc::invalid_port):
        return "invalid port value";
      case static_cast<int>(EndpointErrc::no_addresses):
        return "could not resolve to any address";
      case static_cast<int>(EndpointErrc::nul_in_host):
        return "the host name contains a NUL character";
      case static_cast<int>(EndpointErrc::unbracketed_ipv6):
        return "an IPv6 address needs square brackets: [address]:port";
      // Any value outside both enumerations, for instance an error_code built by hand in this
      // category.
      default:
        return "unknown network error";
    }
  }
};

class ResolverCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane.resolver"; }
  std::string message(int e) const override { return ::gai_strerror(e); }
};

}  // namespace

const std::error_category& net_category() {
  // Initialised once, on first use, even under concurrent calls, and never destroyed before its
  // users' codes are compared.
  static const NetCategory category;
  return category;
}

const std::error_category& resolver_category() {
  static const ResolverCategory category;
  return category;
}

std::error_code resolver_error(int eai, int saved_errno) {
  // EAI_SYSTEM means the cause is in errno; with saved_errno 0 there is no errno to give, so the
  // resolver code itself is kept.
  if (eai == EAI_SYSTEM && saved_errno != 0) return {saved_errno, std::system_category()};
  return {eai, resolver_category()};
}

std::string io_error_text(const std::error_code& ec) {
  // Asio's system category carries the same errno values as the standard one.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::error::get_system_category()) {
    // An operating-system error reads as its description followed by " (os error N)", with N its
    // errno value.
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

proto::wire::FrameError frame_io_error(const std::error_code& ec) {
  // The text is computed here once and travels with the code in the frame error.
  return proto::wire::FrameError::io(ec, io_error_text(ec));
}

}  // namespace corvane::net
