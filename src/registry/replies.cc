#include "registry/replies.h"

#include "core/clock.h"
#include "net/wire_io.h"

namespace corvane::registry::server {

namespace detail {

namespace {

struct Written {
  Status<proto::wire::FrameError> status;
  bool timed_out;
};

// One frame written under its own deadline.
asio::awaitable<Written> write_body(Connection& writer, proto::ByteView body, TimePoint deadline,
                                    std::uint64_t limit) {
  net::TimedStream<Connection> stream(writer, deadline);
  auto write = net::write_frame_bytes(stream, body, limit);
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
    // Held until written or given up: a peer that does not read keeps it
    // for up to the write deadline, and the sweeper's trim gives a burst
    // of such replies back to the system once they are gone.
    const proto::wire::HeldBytes held(body->size());
    const proto::Bytes bytes = std::move(*body);  // freed before `held` goes
    auto write = write_body(writer, proto::ByteView(bytes), core::saturating_add(started, limits.write_deadline),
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
