#include "registry/replies.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/deadline.h"
#include "proto/wire_io.h"

namespace corvane::registry::server {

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
