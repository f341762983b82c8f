#include "transport/server/connection.h"

#include <errno.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/coroutine_warnings.h"
#include "core/deadline.h"
#include "core/stderr_line.h"
#include "net/io_error.h"
#include "net/timed_stream.h"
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

}  // namespace

ServerConnection::ServerConnection(asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state)
    : state_(std::move(state)),
      shared_(state_->process_replies, state_->replies, limits_of(*state_)),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      watchdog_(socket_.get_executor()),
      in_(new std::uint8_t[kInputBufferBytes]) {}

std::size_t ServerConnection::take(std::uint8_t* out, std::size_t n) {
  const std::size_t k = std::min(n, buffered());
  std::memcpy(out, in_.get() + in_begin_, k);
  in_begin_ += k;
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  return k;
}

const std::uint8_t* ServerConnection::consume(std::size_t n) {
  const std::uint8_t* p = in_.get() + in_begin_;
  in_begin_ += n;
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;  // the bytes stay until the next receive
  return p;
}

namespace {
void compact(std::uint8_t* buf, std::size_t& begin, std::size_t& end) {
  if (begin == 0) return;
  std::memmove(buf, buf + begin, end - begin);
  end -= begin;
  begin = 0;
}
}  // namespace

ssize_t ServerConnection::receive_more(std::error_code& ec) {
  compact(in_.get(), in_begin_, in_end_);
  for (;;) {
    const ssize_t n = ::recv(fd_, in_.get() + in_end_, kInputBufferBytes - in_end_, 0);
    if (n > 0) {
      in_end_ += static_cast<std::size_t>(n);
      return n;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    ec = last_error();
    return -2;
  }
}

asio::awaitable<ServerConnection::Received> ServerConnection::receive_wait(std::error_code& ec, bool& kicked) {
  flush();  // replies held back while whole frames waited leave before any wait
  kicked = std::exchange(kicked_, false);
  if (kicked || core::Clock::now() >= read_deadline_) co_return Received::kWoken;
  compact(in_.get(), in_begin_, in_end_);
  arm_watchdog();
  waiting_ = true;
  auto token = asio::bind_cancellation_slot(kick_signal_.slot(), asio::experimental::as_tuple(asio::use_awaitable));
  auto receive = socket_.async_receive(asio::buffer(in_.get() + in_end_, kInputBufferBytes - in_end_), token);
  auto [error, n] = co_await std::move(receive);
  waiting_ = false;
  kicked = std::exchange(kicked_, false);
  if (n > 0) {
    in_end_ += n;
    co_return Received::kBytes;
  }
  if (error == asio::error::eof) co_return Received::kEnd;
  if (error == asio::error::operation_aborted || !error) co_return Received::kWoken;
  ec = error;
  co_return Received::kError;
}

void ServerConnection::kick() {
  kicked_ = true;
  if (waiting_) kick_signal_.emit(asio::cancellation_type::all);
}

void ServerConnection::close() {
  shared_.close();
  kick();
}

void ServerConnection::task_ended() {
  // Only the teardown waits for tasks; the reading loop has nothing to reap
  // (a task that fails closes the connection itself, which kicks), so an
  // ending task does not interrupt its wait.
  --running_tasks_;
  last_task_end_ = core::Clock::now();
  task_ended_.notify_one();
}

void ServerConnection::arm_watchdog() {
  // A timer that fires no later than the deadline re-arms itself then.
  if (watchdog_pending_ && watchdog_at_ <= read_deadline_) return;
  watchdog_pending_ = true;
  watchdog_at_ = read_deadline_;
  const std::uint64_t generation = ++watchdog_generation_;
  watchdog_.expires_at(read_deadline_);  // cancels the pending wait, now stale
  watchdog_.async_wait([self = shared_from_this(), generation](std::error_code ec) {
    self->on_watchdog(generation, ec);
  });
}

void ServerConnection::on_watchdog(std::uint64_t generation, std::error_code ec) {
  if (generation != watchdog_generation_) return;
  watchdog_pending_ = false;
  if (ec || !waiting_) return;
  if (core::Clock::now() >= read_deadline_) {
    kick_signal_.emit(asio::cancellation_type::all);
  } else {
    arm_watchdog();
  }
}

asio::awaitable<bool> ServerConnection::wait_readable() {
  flush();
  if (std::exchange(kicked_, false)) co_return true;
  if (core::Clock::now() >= read_deadline_) co_return false;
  arm_watchdog();
  waiting_ = true;
  auto token = asio::bind_cancellation_slot(kick_signal_.slot(), asio::experimental::as_tuple(asio::use_awaitable));
  auto wait = socket_.async_wait(asio::ip::tcp::socket::wait_read, token);
  (void)co_await std::move(wait);
  waiting_ = false;
  co_return std::exchange(kicked_, false);
}

bool ServerConnection::whole_frame_buffered() const {
  if (buffered() < proto::wire::kPrefixBytes) return false;
  const std::uint64_t length = proto::wire::prefix_length(in_.get() + in_begin_);
  return buffered() - proto::wire::kPrefixBytes >= length;
}

template <class Token>
auto ServerConnection::async_join(proto::Bytes document, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [this](auto handler, proto::Bytes doc) {
        using H = decltype(handler);
        struct Resume final : Completion {
          explicit Resume(H h) : h_(std::move(h)) {}
          // Resumes the joined writer at once when the sender runs on its
          // loop (it always does), so that its request ends, and its id
          // leaves the flight, before the reading loop reads again.
          void complete(bool written) override {
            auto ex = asio::get_associated_executor(h_);
            asio::dispatch(ex, [h = std::move(h_), written]() mutable { std::move(h)(written); });
          }
          H h_;
        };
        pending_.push_back(Pending{std::move(doc), std::make_unique<Resume>(std::move(handler))});
      },
      token, std::move(document));
}

void ServerConnection::gather(const std::vector<Pending>& batch) {
  // The prefixes live beside the documents; each document leaves from its
  // own buffer, uncopied. The vectors keep their capacity between sends.
  prefixes_.clear();
  iov_.clear();
  prefixes_.reserve(batch.size());
  iov_.reserve(batch.size() * 2);
  for (const auto& p : batch) {
    prefixes_.push_back(proto::wire::length_prefix(static_cast<std::uint32_t>(p.document.size())));
    iov_.push_back({prefixes_.back().data(), prefixes_.back().size()});
    iov_.push_back({const_cast<std::uint8_t*>(p.document.data()), p.document.size()});
  }
  iov_first_ = 0;
}

ServerConnection::Sent ServerConnection::send_gathered() {
  while (iov_first_ < iov_.size()) {
    msghdr msg{};
    msg.msg_iov = iov_.data() + iov_first_;
    msg.msg_iovlen = std::min<std::size_t>(iov_.size() - iov_first_, IOV_MAX);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      auto left = static_cast<std::size_t>(n);
      while (iov_first_ < iov_.size() && left >= iov_[iov_first_].iov_len) left -= iov_[iov_first_++].iov_len;
      if (left > 0) {
        iov_[iov_first_].iov_base = static_cast<std::uint8_t*>(iov_[iov_first_].iov_base) + left;
        iov_[iov_first_].iov_len -= left;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kBlocked;
    return Sent::kFailed;  // an I/O error (or a zero-byte send)
  }
  return Sent::kDone;
}

asio::awaitable<bool> ServerConnection::send_rest(core::TimePoint deadline) {
  for (;;) {
    if (core::Clock::now() >= deadline) co_return false;
    auto wait = net::wait_writable(socket_);
    auto ex = co_await asio::this_coro::executor;
    auto raced = core::with_deadline(ex, deadline, std::move(wait));
    auto ready = co_await std::move(raced);
    if (!ready) co_return false;  // the deadline passed first
    const Sent sent = send_gathered();
    if (sent != Sent::kBlocked) co_return sent == Sent::kDone;
  }
}

asio::awaitable<bool> ServerConnection::write_locked(std::optional<proto::Bytes> own) {
  writing_ = true;
  bool own_written = false;
  try {
    while (!pending_.empty() || own) {
      sending_.clear();
      sending_.swap(pending_);
      const bool carries_own = own.has_value();
      if (carries_own) {
        sending_.push_back(Pending{std::move(*own), nullptr});
        own.reset();
      }
      bool sent = false;
      if (!write_failed_ && write_open_) {
        // The deadline starts now, with the lock held. Most sends complete
        // at once, without a coroutine of their own.
        const core::TimePoint deadline = core::saturating_add(core::Clock::now(), state_->timeouts.write);
        gather(sending_);
        const Sent first = send_gathered();
        if (first == Sent::kBlocked) {
          auto rest = send_rest(deadline);
          sent = co_await std::move(rest);
        } else {
          sent = first == Sent::kDone;
        }
        if (!sent) write_failed_ = true;
      }
      if (carries_own) own_written = sent;
      for (auto& p : sending_) {
        if (p.completion) std::exchange(p.completion, nullptr)->complete(sent);
      }
    }
  } catch (...) {
    // Only the writability wait can throw (out of memory); the joined
    // writers are told, the lock is let go.
    write_failed_ = true;
    for (auto& p : sending_) {
      if (p.completion) std::exchange(p.completion, nullptr)->complete(false);
    }
    for (auto& p : std::exchange(pending_, {})) p.completion->complete(false);
    writing_ = false;
    if (writer_waiters_ > 0) writer_free_.notify_one();
    throw;
  }
  sending_.clear();
  writing_ = false;
  if (writer_waiters_ > 0) writer_free_.notify_one();
  co_return own_written;
}

asio::awaitable<bool> ServerConnection::write(RpcReply reply) {
  auto document = encode_reply(reply);
  bool written = false;
  if (document && !document->empty() && write_open_ && !write_failed_) {
    if (writing_ || holding_) {
      auto joined = async_join(std::move(*document), asio::use_awaitable);
      written = co_await std::move(joined);
    } else {
      std::optional<proto::Bytes> own(std::move(*document));
      auto locked = write_locked(std::move(own));
      written = co_await std::move(locked);
    }
  }
  if (!written) shared_.drop_lease(reply.id);
  co_return written;
}

namespace {
asio::awaitable<void> send_pending(std::shared_ptr<ServerConnection> conn, asio::awaitable<bool> send) {
  (void)co_await std::move(send);
  conn.reset();
}
}  // namespace

void ServerConnection::flush() {
  if (pending_.empty() || writing_) return;
  // A task of its own, which runs at once and mostly ends at once; when the
  // socket is full it holds the lock until the batch is out, while the
  // reading loop goes on to its wait (its deadline and kicks still count).
  core::spawn(socket_.get_executor(), send_pending(shared_from_this(), write_locked(std::nullopt)),
              "an RPC reply send");
}

asio::awaitable<void> ServerConnection::shut_write_half() {
  holding_ = false;
  while (writing_) {
    ++writer_waiters_;
    auto freed = writer_free_.wait();
    co_await std::move(freed);
    --writer_waiters_;
  }
  if (!pending_.empty()) {
    auto locked = write_locked(std::nullopt);
    (void)co_await std::move(locked);
  }
  if (write_open_) {
    write_open_ = false;
    (void)::shutdown(fd_, SHUT_WR);
  }
}

void ServerConnection::release_socket() {
  // A request task still running after a failed teardown must not write to
  // a number that may soon name another file.
  write_open_ = false;
  write_failed_ = true;
  ++watchdog_generation_;
  watchdog_.cancel();
  state_->forget_fd(fd_);
  std::error_code ignored;
  socket_.close(ignored);
}

namespace {

// Ends one request task's presence on its connection, however the task
// ends (returned, threw, or destroyed with its loop): its token, then its
// id, then the connection's count of running tasks.
struct TaskEnd {
  std::shared_ptr<ServerConnection> conn;
  std::string id;
  ~TaskEnd() {
    conn->shared().finish(id);
    conn->task_ended();
  }
};

asio::awaitable<void> run_request(std::shared_ptr<ServerConnection> conn, IncomingRequest request,
                                  CancellationToken token, std::optional<SemaphorePermit> permit,
                                  SemaphorePermit handler) {
  ServerState& state = conn->server();
  Flight flight(state.counters, std::move(permit));
  ServiceRequest sreq;
  sreq.method = std::move(request.method);
  sreq.context = CallContext{std::move(request.from), request.id, std::move(request.to), std::move(token)};
  sreq.body = std::move(request.body);
  sreq.batch = request.batch;
  sreq.operation = static_cast<std::uint8_t>(request.op);
  auto dispatched = state.service->dispatch(std::move(sreq));
  ServiceResponse response = co_await std::move(dispatched);
  handler.reset();  // the handler is done; its reply may still wait to be written

  RpcReply reply = reply_for(request.id, response.status, std::move(response.error), response.batch_index,
                             response.completed, std::move(response.body));
  if (!response.blobs.empty()) {
    conn->shared().admit_blob_response(reply, std::move(response.blobs));
    conn->kick();  // a lease may now bound the read deadline
  }
  // A reply that cannot be one frame fails its own request only; the
  // connection carries other calls.
  if (const std::uint64_t size = encoded_reply_size(reply); size > kMaxReplyBytes) {
    if (reply.blobs) conn->shared().drop_lease(reply.id);
    reply = reply_too_large(std::move(reply.id), size);
  }
  flight.complete(reply.status == RpcStatus::success);  // the permit is free before the write
  auto write = conn->write(std::move(reply));
  if (!co_await std::move(write)) conn->close();
}

// A request task: the request, then its end. An exception escaping the
// service or the write is counted as a failed request (by the Flight) and
// closes the connection, as a task that cannot answer must.
// The frame's byte permits stay with the task until it ends, after its
// reply was written: the task holds the request's body, and the byte
// budgets are what bound that memory. (Its frame-count permits were given
// back when it started: the count bounds frames being read, while running
// requests are bounded per connection and by the handler capacity.)
asio::awaitable<void> request_task(std::shared_ptr<ServerConnection> conn, IncomingRequest request,
                                   CancellationToken token, std::optional<SemaphorePermit> permit,
                                   SemaphorePermit handler, FrameAdmission frame) {
  TaskEnd end{conn, request.id};
  FrameAdmission held = std::move(frame);
  try {
    auto run = run_request(conn, std::move(request), std::move(token), std::move(permit), std::move(handler));
    co_await std::move(run);
  } catch (const std::exception& e) {
    core::write_stderr_line(std::string("an RPC request task failed: ") + e.what());
    conn->close();
  } catch (...) {
    core::write_stderr_line("an RPC request task failed: unknown exception");
    conn->close();
  }
}

enum class Next : std::uint8_t { kContinue, kTeardown };

// Reads without blocking into [buf, buf+len): >0 bytes, 0 end of stream,
// -1 would block, -2 an error (in `ec`).
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t len, std::error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    ec = last_error();
    return -2;
  }
}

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
      int queued = 0;
      if (::ioctl(conn.fd(), FIONREAD, &queued) != 0) queued = 0;
      if (queued <= 0) {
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
      if (!charge.grow(static_cast<std::uint64_t>(queued))) co_return Fill::kRefused;
    }
    const ssize_t n = read_some(conn.fd(), buf + have, static_cast<std::size_t>(charge.charged()) - have, ec);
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

// Intake of one admitted frame, in the protocol's order.
asio::awaitable<Next> intake(std::shared_ptr<ServerConnection> conn, proto::ByteView frame,
                             FrameAdmission admission) {
  ServerState& state = conn->server();
  auto read = read_request(frame);
  if (!read) {
    auto refusal = read.error().reply();
    (void)co_await conn->write(std::move(refusal));
    co_return Next::kTeardown;
  }
  IncomingRequest request = std::move(read).value();
  if (request.op == RpcOperation::blob_ack) {
    conn->shared().acknowledge_blobs(request.id);
    co_return Next::kContinue;
  }
  if (conn->shared().has_unacknowledged_blobs(request.id)) {
    auto r = RpcReply::protocol_error(request.id, std::string(kLeaseStillHeldText));
    (void)co_await conn->write(std::move(r));
    co_return Next::kTeardown;
  }
  if (auto refusal = refusal_keeping_connection(request, state.identity, state.service->methods(), state.held.get())) {
    (void)co_await conn->write(std::move(*refusal));
    co_return Next::kContinue;
  }
  if (!conn->shared().try_start(request.id)) {
    auto r = RpcReply::protocol_error(request.id, std::string(kDuplicateIdText));
    (void)co_await conn->write(std::move(r));
    co_return Next::kTeardown;
  }
  std::optional<SemaphorePermit> permit;
  if (state.concurrency) {
    permit = SemaphorePermit::try_acquire(state.concurrency, 1);
    if (!permit) {
      conn->shared().unstart(request.id);
      state.counters->refused.fetch_add(1, std::memory_order_relaxed);
      auto r = concurrency_refused_reply(request.id);
      (void)co_await conn->write(std::move(r));
      co_return Next::kContinue;
    }
  }
  // The connection's share, then the handler pool's capacity: refused on
  // their own, like the concurrency limit, so other calls go on.
  std::optional<SemaphorePermit> handler;
  std::string_view busy_text;
  if (conn->running_tasks() >= kConnectionRequests) {
    busy_text = kConnectionRequestLimitText;
  } else if (handler = SemaphorePermit::try_acquire(state.process_requests, 1); !handler) {
    busy_text = kHandlerCapacityText;
  }
  if (!busy_text.empty()) {
    conn->shared().unstart(request.id);
    state.counters->refused.fetch_add(1, std::memory_order_relaxed);
    auto r = busy_reply(request.id, busy_text);
    (void)co_await conn->write(std::move(r));
    co_return Next::kContinue;
  }
  CancellationToken token = conn->shared().register_cancellation(request.id);
  conn->task_started();
  // The frame has been read: its count goes back, its bytes go with the
  // request they now hold.
  admission.wider_frame.reset();
  admission.narrower_frame.reset();
  auto ex = co_await asio::this_coro::executor;
  // The spawn runs the task at once, on this thread, up to its first wait:
  // a service that answers at once has its reply written (or joined to the
  // pending batch, while another whole frame waits behind this one) before
  // the spawn returns. The last whole frame of a read lets its reply take
  // the lock and carry the batch: the replies to one read leave in one send.
  conn->set_holding_replies(conn->whole_frame_buffered());
  core::spawn(ex,
              request_task(conn, std::move(request), std::move(token), std::move(permit), std::move(*handler),
                           std::move(admission)),
              "an RPC request task");
  conn->set_holding_replies(false);
  co_return Next::kContinue;
}

// One frame, whose first bytes are in the connection's input buffer.
asio::awaitable<Next> read_frame(std::shared_ptr<ServerConnection> conn) {
  ServerState& state = conn->server();
  std::error_code ec;
  Fill f = Fill::kDone;
  while (conn->buffered() < proto::wire::kPrefixBytes) {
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
      auto r = frame_error_reply(FrameError::truncated_length(conn->buffered()));
      (void)co_await conn->write(std::move(r));
    } else if (f == Fill::kError) {
      auto r = frame_error_reply(net::frame_io_error(ec));
      (void)co_await conn->write(std::move(r));
    }
    co_return Next::kTeardown;
  }
  std::array<std::uint8_t, proto::wire::kPrefixBytes> prefix{};
  (void)conn->take(prefix.data(), prefix.size());
  const std::uint32_t length = proto::wire::prefix_length(prefix.data());
  if (auto s = proto::wire::check_body_length(length, proto::rpc::kMaxFrameBytes); !s) {
    auto r = frame_error_reply(s.error());
    (void)co_await conn->write(std::move(r));
    co_return Next::kTeardown;
  }
  if (conn->buffered() >= length) {
    // The whole frame is in the input buffer: admitted at once, then
    // decoded where it lies (the request copies what it keeps), with no
    // body buffer of its own. The bytes stay put until this loop reads
    // again, after the intake.
    auto admission = try_admit_frame(*state.process_frames, *state.frames, length);
    if (!admission) {
      auto r = frame_refused_reply(length);
      (void)co_await conn->write(std::move(r));
      co_return Next::kTeardown;
    }
    const std::uint8_t* in_place = conn->consume(length);
    auto next = intake(conn, proto::ByteView(in_place, length), std::move(*admission));
    co_return co_await std::move(next);
  }
  // Allocated at the declared size and left uninitialised: only the pages
  // that arriving bytes fill are touched, and those bytes are charged to the
  // frame budgets as they arrive, so a peer that declares a large frame and
  // stalls costs address space, not memory or anyone else's budget.
  FrameIntake charge(*state.process_frames, *state.frames, length);
  std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[length]);
  bool refused = !charge.grow(std::min<std::uint64_t>(conn->buffered(), length));
  std::size_t got = refused ? 0 : conn->take(body.get(), static_cast<std::size_t>(charge.charged()));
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
  auto next = intake(conn, proto::ByteView(body.get(), length), std::move(*admission));
  co_return co_await std::move(next);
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
  try {
    bool open = true;
    while (open) {
      if (stopping(*conn)) break;
      // One deadline per iteration: for the first bytes of a frame and the
      // whole frame. Recomputed only when something changed (a kick).
      auto lease = conn->shared().earliest_lease_deadline();
      conn->set_read_deadline(lease ? *lease : core::saturating_add(core::Clock::now(), state->timeouts.idle_read));
      const bool lease_bound = lease.has_value();
      for (;;) {
        if (conn->buffered() > 0) {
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
    auto shut = conn->shut_write_half();
    co_await std::move(shut);
    while (conn->running_tasks() > 0) co_await conn->wait_task_ended();
  }
  conn.reset();
  { auto dropped = std::move(admission); }
}

}  // namespace corvane::transport::server
