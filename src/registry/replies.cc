#include "registry/replies.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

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

std::error_code os_error(std::error_code ec) {
  if (ec.category() == asio::error::get_system_category()) return {ec.value(), std::system_category()};
  return ec;
}

struct Connection::State {
  explicit State(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  Socket socket;
  asio::steady_timer timer;
  // Of the wait in progress; max when none is.
  TimePoint deadline = TimePoint::max();
  // The timer's expiry while a wait of it is pending; max when none is.
  TimePoint armed = TimePoint::max();
  // Set by the watchdog when it cancelled the wait in progress.
  bool fired = false;
  bool closed = false;
};

namespace {

void arm(const std::shared_ptr<Connection::State>& state, TimePoint at);

// Runs on the connection's strand (the timer's executor).
void on_watchdog(const std::shared_ptr<Connection::State>& state, std::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed earlier, or closed
  state->armed = TimePoint::max();
  if (state->closed || state->deadline == TimePoint::max()) return;  // no wait: stay disarmed
  if (Clock::now() >= state->deadline) {
    state->fired = true;
    std::error_code ignored;
    state->socket.cancel(ignored);
    return;
  }
  arm(state, state->deadline);
}

void arm(const std::shared_ptr<Connection::State>& state, TimePoint at) {
  state->armed = at;
  state->timer.expires_at(at);
  state->timer.async_wait([state](std::error_code ec) { on_watchdog(state, ec); });
}

}  // namespace

Connection::Connection(Socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

Connection::~Connection() { close(); }

Socket& Connection::socket() { return state_->socket; }

asio::awaitable<bool> Connection::wait_ready(bool read, TimePoint deadline) {
  State& s = *state_;
  if (s.closed || Clock::now() >= deadline) co_return false;
  s.deadline = deadline;
  s.fired = false;
  // An earlier expiry already pending re-arms itself when it fires.
  if (s.armed > deadline) arm(state_, deadline);
  auto wait = s.socket.async_wait(read ? Socket::wait_read : Socket::wait_write,
                                  asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(wait);
  s.deadline = TimePoint::max();
  // Readiness that arrived in the same step as the deadline still counts.
  co_return !(ec == asio::error::operation_aborted && s.fired);
}

void Connection::close() {
  State& s = *state_;
  if (s.closed) return;
  s.closed = true;
  std::error_code ignored;
  s.timer.cancel();
  s.socket.shutdown(Socket::shutdown_send, ignored);
  s.socket.close(ignored);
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
asio::awaitable<Written> write_body(Connection& writer, proto::ByteView body, TimePoint deadline,
                                    std::uint64_t limit) {
  TimedStream stream(writer, deadline);
  auto write = proto::wire::write_frame_bytes(stream, body, limit);
  Status<proto::wire::FrameError> status = co_await std::move(write);
  Written written{std::move(status), stream.timed_out()};
  co_return written;
}

}  // namespace

asio::awaitable<SendResult> write_reply(Connection& writer, std::string operation,
                                        Result<proto::Bytes, proto::wire::FrameError> body,
                                        std::uint64_t request_id, TimePoint started, Limits limits) {
  using proto::wire::FrameError;
  const auto deadline_ms = std::to_string(limits.write_deadline.count());
  if (body) {
    auto write = write_body(writer, proto::ByteView(*body), core::saturating_add(started, limits.write_deadline),
                            limits.reply_limit);
    Written written = co_await std::move(write);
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
  auto write = write_body(writer, proto::ByteView(*error_body), core::saturating_add(again, limits.write_deadline),
                          limits.reply_limit);
  Written written = co_await std::move(write);
  if (written.status) co_return Unit{};
  if (written.timed_out) co_return err(std::string("protocol error reply exceeded its write deadline"));
  co_return err("cannot write protocol error reply: " + written.status.error().display());
}

}  // namespace detail

asio::awaitable<SendResult> send_error(Connection& writer, std::string code, std::string message,
                                       std::uint64_t request_id, const Limits& limits) {
  const TimePoint started = Clock::now();
  proto::wire::RegistryProtocolError payload{std::move(code), std::move(message)};
  auto body = detail::encode_reply("error", payload, request_id, limits.reply_limit);
  return detail::write_reply(writer, "error", std::move(body), request_id, started, limits);
}

}  // namespace corvane::registry::server
