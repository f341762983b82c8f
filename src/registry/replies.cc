#include "registry/replies.h"

#include "core/deadline.h"
#include "proto/wire_io.h"

namespace corvane::registry::server {

namespace {

// Code points the debug form writes as \u{hex} besides the control
// characters: the soft hyphen, combining marks (which would otherwise join
// the quote before them) and the invisible format characters.
bool invisible(std::uint32_t cp) {
  return cp == 0xad || (cp >= 0x300 && cp <= 0x36f) || (cp >= 0x600 && cp <= 0x605) || cp == 0x61c ||
         cp == 0x6dd || cp == 0x70f || cp == 0x180e || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb) || (cp >= 0xe000 && cp <= 0xf8ff) || cp >= 0xf0000;
}

}  // namespace

asio::awaitable<bool> TimedStream::wait_ready(bool read) {
  if (Clock::now() >= deadline_) {
    timed_out_ = true;
    co_return false;
  }
  auto wait = read ? core::wait_readable(socket_) : core::wait_writable(socket_);
  auto raced = core::with_deadline(socket_.get_executor(), deadline_, std::move(wait));
  const std::optional<std::error_code> ready = co_await std::move(raced);
  if (!ready) {
    timed_out_ = true;
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TimedStream::read_once(asio::mutable_buffer buffer) {
  for (;;) {
    std::error_code ec;
    const std::size_t n = socket_.read_some(buffer, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::tuple{ec, n};
    if (!co_await wait_ready(true)) co_return std::tuple{deadline_error(), std::size_t{0}};
  }
}

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  auto hex_escape = [&](std::uint32_t cp) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned digit = (cp >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    out.push_back('}');
  };
  std::size_t k = 0;
  while (k < s.size()) {
    const auto lead = static_cast<unsigned char>(s[k]);
    // Decode one code point; the input is valid UTF-8.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (k + len > s.size()) len = s.size() - k;
    std::uint32_t cp = len == 1 ? lead : lead & (0x7f >> len);
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[k + j]) & 0x3f);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || invisible(cp)) {
          hex_escape(cp);
        } else {
          out.append(s.substr(k, len));
        }
    }
    k += len;
  }
  out.push_back('"');
  return out;
}

namespace detail {

namespace {

struct Written {
  Status<proto::wire::FrameError> status;
  bool timed_out;
};

// One frame written under its own deadline.
asio::awaitable<Written> write_body(Socket& writer, proto::ByteView body, TimePoint deadline,
                                    std::uint64_t limit) {
  TimedStream stream(writer, deadline);
  auto status = co_await proto::wire::write_frame_bytes(stream, body, limit);
  co_return Written{std::move(status), stream.timed_out()};
}

}  // namespace

asio::awaitable<SendResult> write_reply(Socket& writer, std::string operation,
                                        Result<proto::Bytes, proto::wire::FrameError> body,
                                        std::uint64_t request_id, TimePoint started, Limits limits) {
  using proto::wire::FrameError;
  const auto deadline_ms = std::to_string(limits.write_deadline.count());
  if (body) {
    auto written = co_await write_body(writer, proto::ByteView(*body),
                                       core::saturating_add(started, limits.write_deadline), limits.reply_limit);
    if (written.status) co_return Unit{};
    if (written.timed_out) co_return err(operation + " reply exceeded its " + deadline_ms + "ms write deadline");
    co_return err("cannot write " + operation + " reply: " + written.status.error().display());
  }
  FrameError failure = std::move(body).error();
  if (failure.kind() != FrameError::Kind::TooLarge || operation == "error") {
    co_return err("cannot write " + operation + " reply: " + failure.display());
  }
  // The reply was encoded in full and never begun: answer with an error in
  // its place, under a deadline of its own.
  const TimePoint again = Clock::now();
  proto::wire::RegistryProtocolError replacement{"response_too_large", failure.display()};
  auto error_body = encode_reply("error", replacement, request_id, limits.reply_limit);
  if (!error_body) co_return err("cannot write protocol error reply: " + error_body.error().display());
  auto written = co_await write_body(writer, proto::ByteView(*error_body),
                                     core::saturating_add(again, limits.write_deadline), limits.reply_limit);
  if (written.status) co_return Unit{};
  if (written.timed_out) co_return err(std::string("protocol error reply exceeded its write deadline"));
  co_return err("cannot write protocol error reply: " + written.status.error().display());
}

}  // namespace detail

asio::awaitable<SendResult> send_error(Socket& writer, std::string code, std::string message,
                                       std::uint64_t request_id, const Limits& limits) {
  const TimePoint started = Clock::now();
  proto::wire::RegistryProtocolError payload{std::move(code), std::move(message)};
  auto body = detail::encode_reply("error", payload, request_id, limits.reply_limit);
  return detail::write_reply(writer, "error", std::move(body), request_id, started, limits);
}

}  // namespace corvane::registry::server
