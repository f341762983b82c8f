#include "transport/server/connection.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "core/coroutine_warnings.h"
#include "core/stderr_line.h"
#include "net/io_error.h"
#include "net/read_away.h"
#include "proto/wire.h"
#include "transport/server/reply.h"
#include "transport/server/request.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::transport::server {

using proto::rpc::RpcOperation;
using proto::rpc::RpcReply;
using proto::rpc::RpcStatus;
using proto::wire::FrameError;

namespace {

ConnectionLimits limits_of(const ServerState& s) {
  ConnectionLimits l;
  l.reply = s.reply_limits;
  l.connection_max_refs = s.connection_max_refs;
  l.connection_max_bytes = s.connection_max_bytes;
  l.lease_timeout = s.timeouts.lease;
  return l;
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Bytes waiting in the socket's receive queue (none when it cannot say).
std::uint64_t queued_bytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

}  // namespace

ServerConnection::ServerConnection(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state)
    : state_(std::move(state)),
      shared_(state_->process_replies, state_->replies, limits_of(*state_)),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      executor_(socket_.get_executor()),
      loop_thread_(std::this_thread::get_id()),
      writer_(socket_, *this, state_->timeouts.write),
      read_wait_(executor_, *this),
      ends_(*this, executor_, loop_thread_, *this) {}

asio::awaitable<ServerConnection::Received> ServerConnection::receive_wait(std::error_code& ec, bool& kicked) {
  writer_.flush();  // replies held back while whole frames waited leave before any wait
  ends_.reap();
  kicked = read_wait_.take_kicked();
  if (kicked || core::Clock::now() >= read_wait_.deadline()) co_return Received::kWoken;
  std::uint8_t* space = input_.free_space();
  auto token = asio::bind_cancellation_slot(read_wait_.begin(), asio::experimental::as_tuple(asio::use_awaitable));
  auto receive = socket_.async_receive(asio::buffer(space, input_.free_bytes()), token);
  auto [error, n] = co_await std::move(receive);
  read_wait_.end();
  ends_.reap();  // before the caller looks at the running requests or reads a frame
  kicked = read_wait_.take_kicked();
  if (n > 0) {
    input_.commit(counted(static_cast<ssize_t>(n)));
    co_return Received::kBytes;
  }
  if (error == asio::error::eof) co_return Received::kEnd;
  if (error == asio::error::operation_aborted || !error) co_return Received::kWoken;
  ec = error;
  co_return Received::kError;
}

void ServerConnection::close() {
  shared_.close();
  kick();
}

void ServerConnection::task_ended(core::TimePoint at) {
  // Only the teardown waits for request ends, so an end does not interrupt
  // the reading loop's wait (one whose reply was not written closes the
  // connection, which kicks). The idle interval counts from when the reply
  // was written, not from when the loop came round to count it.
  --running_tasks_;
  last_task_end_ = std::max(last_task_end_, at);
  task_ended_.notify_one();
}

asio::awaitable<bool> ServerConnection::wait_readable() {
  writer_.flush();
  if (read_wait_.take_kicked()) co_return true;
  if (core::Clock::now() >= read_wait_.deadline()) co_return false;
  auto token = asio::bind_cancellation_slot(read_wait_.begin(), asio::experimental::as_tuple(asio::use_awaitable));
  auto wait = socket_.async_wait(asio::ip::tcp::socket::wait_read, token);
  (void)co_await std::move(wait);
  read_wait_.end();
  ends_.reap();
  co_return read_wait_.take_kicked();
}

asio::awaitable<bool> ServerConnection::write(RpcReply reply) {
  auto frame = encode_reply_frame(reply);
  if (!frame) co_return false;
  auto sent = writer_.write(std::move(*frame));
  co_return co_await std::move(sent);
}

void ServerConnection::release_socket() {
  // A request still running after a failed teardown must not write to a
  // number that may soon name another file.
  if (!writer_.close_writes()) {
    // Only after a teardown that failed half-way: a thread is in the
    // middle of a send on the descriptor. Try again from the loop; the
    // send ends at once or at its deadline.
    asio::post(executor_, [self = shared_from_this()] { self->release_socket(); });
    return;
  }
  read_wait_.stop();
  state_->forget_fd(fd_);
  net::read_away_unread(fd_);
  std::error_code ignored;
  socket_.close(ignored);
}

namespace {

// One running request, from its start on the loop to its end there: what
// it holds (its permits, its flight, its frame's bytes) and where its
// response goes. One allocation per request.
//
// Threads: built and ended on the loop; respond() and abandon() come from
// whichever thread finished the request, written() from whichever thread
// sent its reply. The fields below are handed from one to the next, each
// step happening after the one before (the gate's mutex, the ended list's
// release and acquire, or a post), never used by two threads at once.
//
// The frame's byte permits stay with the request until its reply was
// written: it held the request's body, and the byte budgets are what bound
// that memory. (Its frame-count permits were given back when it
// started: the count bounds frames being decoded, while running requests
// are bounded per connection and by the handler capacity.) The concurrency
// permit (in the Flight) is free before the reply is written; the handler
// permit as soon as the handler is done.
class RequestRun final : public Responder::Sink, public ReplyWriter::Written, public RequestEnds::Ended {
 public:
  RequestRun(std::shared_ptr<ServerConnection> conn, std::string id, std::optional<SemaphorePermit> permit,
             SemaphorePermit handler, FrameAdmission frame)
      : conn_(std::move(conn)),
        id_(std::move(id)),
        flight_(conn_->server().counters, std::move(permit)),
        handler_(std::move(handler)),
        frame_(std::move(frame)) {}

  // Set before the reply goes to the gate: the id is free again from then.
  std::atomic<bool> replied{false};

  // Any thread.
  void respond(ServiceResponse response) override {
    handler_.reset();  // the handler is done; its reply may still wait to be written
    if (response.blobs.empty()) {
      RpcReply reply = reply_for(id_, response.status, std::move(response.error), response.batch_index,
                                 response.completed, std::move(response.body));
      send(std::move(reply));
      return;
    }
    // The leases are the loop's: admitted there, before the reply is sent.
    if (conn_->on_loop()) {
      reply_on_loop(std::move(response));
      return;
    }
    struct OnLoop {
      RequestRun* run;
      ServiceResponse response;
      OnLoop(RequestRun* r, ServiceResponse resp) : run(r), response(std::move(resp)) {}
      OnLoop(OnLoop&& o) noexcept : run(std::exchange(o.run, nullptr)), response(std::move(o.response)) {}
      ~OnLoop() {
        if (run != nullptr) run->drop();  // never ran: the loop is gone
      }
      void operator()() { std::exchange(run, nullptr)->reply_on_loop(std::move(response)); }
    };
    asio::post(conn_->executor(), OnLoop(this, std::move(response)));
  }

  // Any thread: no response (the service failed or was torn down). Counted
  // as a failed request (by the Flight); the connection closes, as a
  // request that cannot answer must.
  void abandon() override {
    handler_.reset();
    conn_->replied();
    replied.store(true, std::memory_order_release);
    written(false);
  }

  // Any thread.
  void written(bool ok) override {
    written_ = ok;
    ended_at_ = core::Clock::now();
    // The body's bytes go back with the reply written, not when the loop
    // next counts the end.
    if (ok) {
      FrameAdmission spent = std::move(frame_);
    }
    auto conn = std::move(conn_);
    conn->ends().end_request(this, !ok);
  }

  // Loop.
  void end_on_loop(ServerConnection& conn) override {
    if (!written_) {
      if (leased_) conn.shared().drop_lease(id_);
      conn.close();
    }
    conn.shared().finish(id_, this);
    conn.task_ended(ended_at_);
    delete this;
  }

  void drop() override { delete this; }

 private:
  // Loop.
  void reply_on_loop(ServiceResponse response) {
    RpcReply reply = reply_for(id_, response.status, std::move(response.error), response.batch_index,
                               response.completed, std::move(response.body));
    conn_->shared().admit_blob_response(reply, std::move(response.blobs));
    conn_->kick();  // a lease may now bound the read deadline
    send(std::move(reply));
  }

  // Any thread; on the loop when the reply carries a lease.
  void send(RpcReply reply) {
    // A reply that cannot be one frame fails its own request only; the
    // connection carries other calls.
    if (reply_size_bound(reply) > kMaxReplyBytes) {
      if (const std::uint64_t size = encoded_reply_size(reply); size > kMaxReplyBytes) {
        if (reply.blobs) conn_->shared().drop_lease(reply.id);
        reply = reply_too_large(std::move(reply.id), size);
      }
    }
    leased_ = reply.blobs;
    flight_.complete(reply.status == RpcStatus::success);  // the permit is free before the write
    auto frame = encode_reply_frame(reply);
    std::shared_ptr<ServerConnection> conn = conn_;  // the write may end this request before submit returns
    conn->replied();
    replied.store(true, std::memory_order_release);
    if (!frame) {
      written(false);
      return;
    }
    conn->writer().submit(std::move(*frame), this);
  }

  std::shared_ptr<ServerConnection> conn_;
  const std::string id_;
  Flight flight_;
  SemaphorePermit handler_;
  FrameAdmission frame_;
  bool written_ = false;
  bool leased_ = false;
  core::TimePoint ended_at_{};
};

enum class Next : std::uint8_t { kContinue, kTeardown };

bool stopping(ServerConnection& conn) { return conn.server().closed.load(std::memory_order_acquire) || conn.shared().closed(); }

// Fills [buf+have, buf+len) under the connection's read deadline, charging
// `charge` for bytes before they are read: as many as the socket holds (so
// what is charged is what arrived), never more than the frame. Returns why
// it stopped short: end of stream, an error, the deadline, the
// connection/server closing, or the budgets refusing the bytes.
enum class Fill : std::uint8_t { kDone, kEnd, kError, kTimedOut, kStopped, kRefused };
asio::awaitable<Fill> fill(ServerConnection& conn, std::uint8_t* buf, std::size_t len, std::size_t& have,
                           FrameIntake& charge, std::error_code& ec) {
  while (have < len) {
    if (have == charge.charged()) {
      const std::uint64_t queued = queued_bytes(conn.fd());
      if (queued == 0) {
        // Nothing queued: the end of the stream, an error, or nothing yet.
        std::uint8_t probe = 0;
        const ssize_t n = ::recv(conn.fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) co_return Fill::kEnd;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = last_error();
          co_return Fill::kError;
        }
        if (stopping(conn)) co_return Fill::kStopped;
        if (core::Clock::now() >= conn.read_deadline()) co_return Fill::kTimedOut;
        (void)co_await conn.wait_readable();
        continue;
      }
      if (!charge.grow(queued)) co_return Fill::kRefused;
    }
    const ssize_t n =
        conn.counted(net::receive_some(conn.fd(), buf + have, static_cast<std::size_t>(charge.charged()) - have, ec));
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return Fill::kEnd;
    if (n == -2) co_return Fill::kError;
    if (stopping(conn)) co_return Fill::kStopped;
    if (core::Clock::now() >= conn.read_deadline()) co_return Fill::kTimedOut;
    (void)co_await conn.wait_readable();
  }
  co_return Fill::kDone;
}

// What the intake of a frame decided: whether the connection goes on, and
// the reply to write first, if any (a refusal or a fault; a request that
// started answers on its own).
struct Verdict {
  Next next = Next::kContinue;
  std::optional<RpcReply> reply;
};

// Writes a verdict's reply, if it has one, and says what follows.
asio::awaitable<Next> conclude(std::shared_ptr<ServerConnection> conn, Verdict verdict) {
  if (verdict.reply) (void)co_await conn->write(std::move(*verdict.reply));
  co_return verdict.next;
}

// Intake of one admitted frame, in the protocol's order. Nothing here
// waits, so it is a plain function: a request costs no coroutine frame of
// its own on the way to its service. A frame refused here gives its budget
// back as the verdict is made, before its reply is written: the request
// keeps none of its bytes.
Verdict intake(const std::shared_ptr<ServerConnection>& conn, proto::ByteView frame, FrameAdmission admission) {
  ServerState& state = conn->server();
  auto read = read_request(frame);
  if (!read) {
    return {Next::kTeardown, read.error().reply()};
  }
  IncomingRequest request = std::move(read).value();
  if (request.op == RpcOperation::blob_ack) {
    conn->shared().acknowledge_blobs(request.id);
    return {};
  }
  if (conn->shared().has_unacknowledged_blobs(request.id)) {
    return {Next::kTeardown, RpcReply::protocol_error(request.id, std::string(kLeaseStillHeldText))};
  }
  // The id first: a refusal is a reply under the request's id, and one
  // sent under the id of a request still running would be taken for that
  // request's answer, which then comes too.
  if (!conn->shared().try_start(request.id)) {
    return {Next::kTeardown, RpcReply::protocol_error(request.id, std::string(kDuplicateIdText))};
  }
  if (auto refusal = refusal_keeping_connection(request, state.identity, state.service->methods(), state.held.get())) {
    conn->shared().unstart(request.id);
    return {Next::kContinue, std::move(*refusal)};
  }
  // The concurrency limit, the connection's share, then the handler pool's
  // capacity: each refuses this request alone, so other calls go on.
  std::optional<SemaphorePermit> permit;
  std::optional<SemaphorePermit> handler;
  std::string_view busy_text;
  if (state.concurrency && !(permit = SemaphorePermit::try_acquire(state.concurrency, 1))) {
    busy_text = kConcurrencyLimitText;
  } else if (conn->unreplied() >= kConnectionRequests) {
    busy_text = kConnectionRequestLimitText;
  } else if (!(handler = SemaphorePermit::try_acquire(state.process_requests, 1))) {
    busy_text = kHandlerCapacityText;
  }
  if (!busy_text.empty()) {
    conn->shared().unstart(request.id);
    state.counters->refused.fetch_add(1, std::memory_order_relaxed);
    return {Next::kContinue, busy_reply(request.id, busy_text)};
  }
  // The frame has been read: its count goes back, its bytes go with the
  // request they now hold.
  admission.wider_frame.reset();
  admission.narrower_frame.reset();
  auto* run = new RequestRun(conn, request.id, std::move(permit), std::move(*handler), std::move(admission));
  CancellationToken token = conn->shared().register_cancellation(request.id, run, &run->replied);
  conn->task_started();
  // Built whole, so that no default token is made only to be replaced.
  ServiceRequest sreq{std::move(request.method),
                      CallContext{std::move(request.from), std::move(request.id), std::move(request.to), std::move(token)},
                      std::move(request.body), request.batch, static_cast<std::uint8_t>(request.op)};
  // A service that answers at once has its reply written (or queued, while
  // another whole frame waits behind this one) before start returns. The
  // last whole frame of a read lets its reply take the gate and carry the
  // queue: the replies to one read leave in one send.
  const bool hold = conn->input().whole_frame_buffered();
  if (hold) conn->writer().set_holding_replies(true);
  state.service->start(std::move(sreq), conn->executor(), Responder(run));
  if (hold) conn->writer().set_holding_replies(false);
  return {};
}

// The frame at the front of the input buffer, if its prefix is there and
// either its length is a fault or its body is there whole: taken in at
// once, with no coroutine frame (the usual small request, read in one
// receive). Otherwise nothing is consumed and the caller waits for more.
std::optional<Verdict> take_buffered_frame(const std::shared_ptr<ServerConnection>& conn) {
  net::InputBuffer& input = conn->input();
  if (input.buffered() < proto::wire::kPrefixBytes) return std::nullopt;
  const std::uint32_t length = proto::wire::prefix_length(input.front());
  if (auto s = proto::wire::check_body_length(length, proto::rpc::kMaxFrameBytes); !s) {
    (void)input.consume(proto::wire::kPrefixBytes);
    return Verdict{Next::kTeardown, frame_error_reply(s.error())};
  }
  if (input.buffered() - proto::wire::kPrefixBytes < length) return std::nullopt;
  (void)input.consume(proto::wire::kPrefixBytes);
  // Admitted at once, then decoded where it lies (the request copies what
  // it keeps), with no body buffer of its own. The bytes stay put until
  // this loop reads again, after the intake.
  ServerState& state = conn->server();
  auto admission = try_admit_frame(*state.process_frames, *state.frames, length);
  if (!admission) return Verdict{Next::kTeardown, frame_refused_reply(length)};
  const std::uint8_t* in_place = input.consume(length);
  return intake(conn, proto::ByteView(in_place, length), std::move(*admission));
}

// One frame, whose first bytes are in the connection's input buffer.
asio::awaitable<Next> read_frame(std::shared_ptr<ServerConnection> conn) {
  ServerState& state = conn->server();
  std::error_code ec;
  Fill f = Fill::kDone;
  while (conn->input().buffered() < proto::wire::kPrefixBytes) {
    const ssize_t n = conn->receive_more(ec);
    if (n > 0) continue;
    if (n == 0) {
      f = Fill::kEnd;
    } else if (n == -2) {
      f = Fill::kError;
    } else if (stopping(*conn)) {
      f = Fill::kStopped;
    } else if (core::Clock::now() >= conn->read_deadline()) {
      f = Fill::kTimedOut;
    } else {
      (void)co_await conn->wait_readable();
      continue;
    }
    break;
  }
  if (f != Fill::kDone) {
    if (f == Fill::kEnd) {
      auto r = frame_error_reply(FrameError::truncated_length(conn->input().buffered()));
      (void)co_await conn->write(std::move(r));
    } else if (f == Fill::kError) {
      auto r = frame_error_reply(net::frame_io_error(ec));
      (void)co_await conn->write(std::move(r));
    }
    co_return Next::kTeardown;
  }
  if (auto verdict = take_buffered_frame(conn)) {
    auto done = conclude(conn, std::move(*verdict));
    co_return co_await std::move(done);
  }
  // A valid length whose body is still on its way.
  std::array<std::uint8_t, proto::wire::kPrefixBytes> prefix{};
  (void)conn->input().take(prefix.data(), prefix.size());
  const std::uint32_t length = proto::wire::prefix_length(prefix.data());
  // Allocated at the declared size and left uninitialised: only the pages
  // that arriving bytes fill are touched, and those bytes are charged to the
  // frame budgets as they arrive, so a peer that declares a large frame and
  // stalls costs address space, not memory or anyone else's budget. Bytes
  // it did send stay charged until the frame's deadline: peers that send
  // most of several frames of up to kSmallFrameBytes and stall can hold the
  // server's small-frame bytes that long, and other small frames are
  // refused meanwhile.
  FrameIntake charge(*state.process_frames, *state.frames, length);
  std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[length]);
  bool refused = !charge.grow(std::min<std::uint64_t>(conn->input().buffered(), length));
  std::size_t got = refused ? 0 : conn->input().take(body.get(), static_cast<std::size_t>(charge.charged()));
  if (!refused) {
    f = co_await fill(*conn, body.get(), length, got, charge, ec);
    refused = f == Fill::kRefused;
  }
  std::optional<FrameAdmission> admission;
  if (!refused && f == Fill::kDone) {
    admission = charge.complete();
    refused = !admission;
  }
  if (refused) {
    auto r = frame_refused_reply(length);
    (void)co_await conn->write(std::move(r));
    co_return Next::kTeardown;
  }
  if (f != Fill::kDone) {
    if (f == Fill::kEnd) {
      auto r = frame_error_reply(FrameError::truncated_body(length, got));
      (void)co_await conn->write(std::move(r));
    } else if (f == Fill::kError) {
      auto r = frame_error_reply(net::frame_io_error(ec));
      (void)co_await conn->write(std::move(r));
    }
    co_return Next::kTeardown;
  }
  // Bound to locals: g++ 12 destroys a temporary built inside a co_await
  // expression twice.
  Verdict verdict = intake(conn, proto::ByteView(body.get(), length), std::move(*admission));
  auto done = conclude(conn, std::move(verdict));
  co_return co_await std::move(done);
}

// Forgets and closes the connection's socket however the teardown ends.
struct SocketRelease {
  std::shared_ptr<ServerConnection> conn;
  ~SocketRelease() { conn->release_socket(); }
};

// Live-connection count of the server, given back however the task ends.
struct LiveConnection {
  std::shared_ptr<ServerState> state;
  ~LiveConnection() {
    if (state->live_connections.fetch_sub(1, std::memory_order_acq_rel) == 1) state->connection_ended.notify_waiters();
  }
};

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state,
                                       ConnectionAdmission admission) {
  LiveConnection live{state};
  auto conn = std::make_shared<ServerConnection>(std::move(socket), state);
  // Once a reply BlobRef lease's deadline has passed: the count of bytes
  // read at which what had arrived then is all read (see below).
  std::optional<std::uint64_t> overdue_until;
  try {
    bool open = true;
    while (open) {
      if (stopping(*conn)) break;
      if (conn->writer().blocked()) {
        // The peer is not reading its replies: read none of its requests
        // until they leave (or the write deadline closes the connection),
        // so that what it sent meanwhile holds no one else's budget. A
        // reply BlobRef's lease still ends at its deadline, which closes
        // the connection as it does one that sends nothing.
        auto lease = conn->shared().earliest_lease_deadline();
        auto unblocked = conn->writer().wait_unblocked(lease ? *lease : core::TimePoint::max());
        if (!co_await std::move(unblocked)) break;
        continue;
      }
      // One deadline per iteration: for the first bytes of a frame and the
      // whole frame. Recomputed only when something changed (a kick).
      auto lease = conn->shared().earliest_lease_deadline();
      conn->set_read_deadline(lease ? *lease : core::saturating_add(core::Clock::now(), state->timeouts.idle_read));
      const bool lease_bound = lease.has_value();
      if (!lease_bound || core::Clock::now() < *lease) overdue_until.reset();
      for (;;) {
        if (auto verdict = take_buffered_frame(conn)) {
          if (verdict->reply) (void)co_await conn->write(std::move(*verdict->reply));
          open = verdict->next == Next::kContinue;
          break;
        }
        // A reply BlobRef's lease ends the connection at its deadline however
        // busy the peer keeps it (a peer with a request always waiting would
        // otherwise never meet the deadline, and hold the blobs and their
        // budgets for as long as it kept calling). What had arrived when the
        // deadline was first seen passed is still read and taken in (an
        // acknowledgement sent in time may be among it); once it is all
        // read, no other read starts (the last one may have taken a little
        // more, at most a buffer's worth or the rest of one frame).
        if (lease_bound && core::Clock::now() >= conn->read_deadline()) {
          if (!overdue_until) overdue_until = conn->bytes_read() + queued_bytes(conn->fd());
          if (conn->bytes_read() >= *overdue_until) {
            open = false;
            break;
          }
        }
        if (conn->input().buffered() > 0) {
          auto frame = read_frame(conn);
          open = co_await std::move(frame) == Next::kContinue;
          break;
        }
        std::error_code ec;
        bool kicked = false;
        auto received = co_await conn->receive_wait(ec, kicked);
        if (received == ServerConnection::Received::kBytes) continue;
        if (received == ServerConnection::Received::kWoken) {
          if (kicked) break;  // look again from the top
          // The deadline: data that is there still wins over it.
          const ssize_t n = conn->receive_more(ec);
          if (n > 0) continue;
          if (n == -1) {
            const auto now = core::Clock::now();
            if (now < conn->read_deadline()) continue;
            if (!lease_bound) {
              // Idle means nothing to do for the idle interval: a request
              // still running is something (its reply must get out), and
              // the interval starts again when the last one ends.
              if (conn->running_tasks() > 0) {
                conn->set_read_deadline(core::saturating_add(now, state->timeouts.idle_read));
                continue;
              }
              const auto after_task = core::saturating_add(conn->last_task_end(), state->timeouts.idle_read);
              if (now < after_task) {
                conn->set_read_deadline(after_task);
                continue;
              }
            }
            open = false;  // no frame began in time: no reply
            break;
          }
          received = n == 0 ? ServerConnection::Received::kEnd : ServerConnection::Received::kError;
        }
        if (received == ServerConnection::Received::kError) {
          auto r = RpcReply::protocol_error("", net::io_error_text(ec));
          (void)co_await conn->write(std::move(r));
        }
        open = false;  // end of stream between frames (no reply), or the error
        break;
      }
    }
  } catch (const std::exception& e) {
    core::write_stderr_line(std::string("a connection of the RPC service failed: ") + e.what());
  }

  // Teardown, in order: close (tokens cancelled, leases dropped), the write
  // half shut once no reply is being written, every request task ended,
  // the descriptor forgotten, then the socket closed and the permits back.
  // The descriptor is forgotten and closed by a guard, so that a failure on
  // the way (the write half's shutdown, a wait) never leaves a closed number
  // recorded in the server's table, where close() could shut down whatever
  // file reuses it.
  {
    SocketRelease release{conn};
    conn->close();
    auto shut = conn->writer().shut_write_half();
    co_await std::move(shut);
    conn->ends().await();
    while (conn->running_tasks() > 0) co_await conn->wait_task_ended();
  }
  conn.reset();
  { auto dropped = std::move(admission); }
  // The connection's replies are gone with it: a burst of them to peers
  // that did not read goes back to the system.
  (void)proto::wire::trim_after_frame_burst();
}

}  // namespace corvane::transport::server
