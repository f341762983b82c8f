// Endpoint text ("host:port") and the texts of I/O errors: one set of rules
// for the listener, the registry connection and the transport.
#include "net/endpoint.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "net/io_error.h"

namespace corvane::net {
namespace {

using namespace std::literals;

// Each row pairs a text with either the one error code it must give or the host, port and
// bracketed flag it must parse to; error rows leave the other fields unused. For example
// "[::1]:80" parses to host "::1", port 80, bracketed true, while "::1:80" is refused as
// unbracketed rather than split at its last colon into "::1" and 80.
TEST(Endpoint, HostAndPortOrTheFirstRuleBroken) {
  struct Case {
    std::string_view text;
    std::error_code error;  // empty: parses to host/port/bracketed
    const char* host;
    std::uint16_t port;
    bool bracketed;
  };
  const std::error_code missing = make_error_code(EndpointErrc::missing_port);
  const std::error_code invalid = make_error_code(EndpointErrc::invalid_port);
  const std::error_code nul = make_error_code(EndpointErrc::nul_in_host);
  const std::error_code bare = make_error_code(EndpointErrc::unbracketed_ipv6);
  // The rows with an embedded NUL use the sv literal so the view keeps every byte after the NUL;
  // built from a plain C string, the text would end at the NUL and parse as an ordinary host.
  const Case cases[] = {
      {"127.0.0.1:7000", {}, "127.0.0.1", 7000, false},
      {"localhost:0", {}, "localhost", 0, false},
      {"[::1]:80", {}, "::1", 80, true},
      {"[fe80::1%7]:9", {}, "fe80::1%7", 9, true},
      {"host:65535", {}, "host", 65535, false},
      {"host:00080", {}, "host", 80, false},  // leading zeros are digits too
      {":80", {}, "", 80, false},             // an empty host is the resolver's to refuse
      {"[a:b]:1", {}, "a:b", 1, true},        // split at the last colon
      {"::1:80", bare, "", 0, false},         // an address of its own, not [::1]:80
      {"1::2:3", bare, "", 0, false},
      {"a:b:1", bare, "", 0, false},
      {"localhost", missing, "", 0, false},
      {"", missing, "", 0, false},
      {"host:", invalid, "", 0, false},
      {"host:65536", invalid, "", 0, false},
      {"host:99999999999999999999", invalid, "", 0, false},
      {"host:http", invalid, "", 0, false},
      {"host:+80", invalid, "", 0, false},
      {"host:-1", invalid, "", 0, false},
      {"host: 80", invalid, "", 0, false},
      {"[::1]", invalid, "", 0, false},  // the last colon is inside the brackets
      {"127.0.0.1\0.invalid:80"sv, nul, "", 0, false},  // the resolver would read "127.0.0.1"
      {"[::1\0]:80"sv, nul, "", 0, false},
  };
  for (const Case& c : cases) {
    // Names the row's text in any failure message, since the loop gives no other way to tell which
    // case broke.
    SCOPED_TRACE(std::string(c.text));
    auto parsed = parse_endpoint(c.text);
    // An error row checks only the code: a failed parse has no host or port to compare.
    if (c.error) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    // ASSERT rather than EXPECT, because the checks below dereference the parsed value and need it
    // to exist.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->bracketed, c.bracketed);
  }
  // These pin the words users see for each endpoint error; missing_port reads as the general
  // "invalid socket address", not as a text about the port.
  EXPECT_EQ(missing.message(), "invalid socket address");
  EXPECT_EQ(invalid.message(), "invalid port value");
  EXPECT_EQ(make_error_code(EndpointErrc::no_addresses).message(), "could not resolve to any address");
  EXPECT_EQ(nul.message(), "the host name contains a NUL character");
  EXPECT_EQ(bare.message(), "an IPv6 address needs square brackets: [address]:port");
}

// io_error_text appends "(os error N)" to codes in the system or generic category, so both
// categories give the same text for ECONNRESET; codes from the library's own IoErrc and
// EndpointErrc categories give their message alone.
TEST(IoError, SystemErrorsCarryTheirNumberAndOurOwnDoNot) {
  const std::string reset = std::system_category().message(ECONNRESET) + " (os error 104)";
  EXPECT_EQ(io_error_text(std::error_code(ECONNRESET, std::system_category())), reset);
  EXPECT_EQ(io_error_text(std::error_code(ECONNRESET, std::generic_category())), reset);
  // An asio error code is held as the plain errno value, so it gets the numbered form too; this
  // line also assumes the host's English wording for the reset message.
  EXPECT_EQ(io_error_text(asio::error::connection_reset), "Connection reset by peer (os error 104)");
  EXPECT_EQ(io_error_text(make_error_code(IoErrc::write_zero)), "failed to write the complete frame");
  EXPECT_EQ(io_error_text(make_error_code(IoErrc::address_not_available)),
            "the listener address resolved to no socket addresses");
  EXPECT_EQ(io_error_text(make_error_code(EndpointErrc::no_addresses)), "could not resolve to any address");

  // frame_io_error wraps a code in a FrameError of kind Io that keeps the original code and
  // displays the same text io_error_text gives.
  const proto::wire::FrameError e = frame_io_error(asio::error::connection_reset);
  EXPECT_EQ(e.kind(), proto::wire::FrameError::Kind::Io);
  EXPECT_EQ(e.io_code(), std::error_code(asio::error::connection_reset));
  EXPECT_EQ(e.display(), "Connection reset by peer (os error 104)");
  EXPECT_EQ(frame_io_error(make_error_code(IoErrc::write_zero)).display(), "failed to write the complete frame");
}

}  // namespace
}  // namespace corvane::net
