#include "transport/server/server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <asio/ip/tcp.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/coroutine_warnings.h"
#include "core/deadline.h"
#include "core/stderr_line.h"
#include "net/accept.h"
#include "net/io_error.h"
#include "net/listener.h"
#include "net/read_away.h"
#include "net/timed_stream.h"
#include "transport/blob/blob.h"
#include "transport/server/connection.h"
#include "transport/server/reply.h"
#include "transport/server/request.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::transport::server {

void ServerState::record_fd(int fd) {
  std::lock_guard<std::mutex> lock(fds_mutex);
  fds.track(fd);
}

void ServerState::forget_fd(int fd) {
  std::lock_guard<std::mutex> lock(fds_mutex);
  fds.untrack(fd);
}

void ServerState::shutdown_fds() {
  std::lock_guard<std::mutex> lock(fds_mutex);
  for (int fd : fds.snapshot()) (void)::shutdown(fd, SHUT_RDWR);
}

void ServerState::mark_finished() {
  {
    std::lock_guard<std::mutex> lock(finished_mutex);
    finished = true;
  }
  finished_changed.notify_all();
}

void ServerState::wait_finished() {
  std::unique_lock<std::mutex> lock(finished_mutex);
  finished_changed.wait(lock, [&] { return finished; });
}

namespace {

// Best effort, without blocking: the one reply a socket refused at the
// connection cap gets, so that its caller knows nothing it sent was read.
// Then the sending direction is shut, what the peer already sent is read
// away and the socket closed.
void refuse_socket(const ServerState& state, int fd) {
  const proto::Bytes& frame = state.connection_refused_frame;
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)::shutdown(fd, SHUT_WR);
  net::read_away_unread(fd);
  ::close(fd);
}

// Hands one accepted socket to the next loop, or refuses it.
void admit_socket(core::Loop& here, const std::shared_ptr<ServerState>& state, int fd, bool v6) {
  auto admission = try_admit_connection(state->process_connections, state->connections);
  if (!admission) {
    state->counters->connections_refused.fetch_add(1, std::memory_order_relaxed);
    refuse_socket(*state, fd);
    return;
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Registered with the target loop's reactor from here, so the socket
  // belongs to that loop from its first operation.
  core::Loop& target = here.next_loop();
  asio::ip::tcp::socket socket(target.context());
  std::error_code ec;
  socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  state->record_fd(fd);
  state->live_connections.fetch_add(1, std::memory_order_acq_rel);
  target.spawn(serve_connection(std::move(socket), state, std::move(*admission)),
               "a connection of the RPC service");
}

// Waits `pause`, or less when the server closes meanwhile.
asio::awaitable<void> pause_unless_closed(ServerState& state, std::chrono::milliseconds pause) {
  auto ticket = state.shutdown.arm();
  if (state.closed.load(std::memory_order_acquire)) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(pause);
  auto elapsed = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto stop = state.shutdown.woken(ticket);
  auto raced = core::run_unless(std::move(elapsed), std::move(stop));
  (void)co_await std::move(raced);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<ServerState> state) {
  core::Loop* here = core::Loop::current();
  const int lfd = listener.native_handle();
  std::error_code local_error;
  const bool v6 = listener.local_endpoint(local_error).protocol() == asio::ip::tcp::v6();
  for (;;) {
    if (state->closed.load(std::memory_order_acquire)) break;
    auto ticket = state->shutdown.arm();
    if (state->closed.load(std::memory_order_acquire)) break;
    auto ready = net::wait_readable(listener);
    auto stop = state->shutdown.woken(ticket);
    auto raced = core::run_unless(std::move(ready), std::move(stop));
    auto outcome = co_await std::move(raced);
    if (!outcome) break;  // shutdown
    std::error_code ec = *outcome;
    while (!ec) {
      const net::AcceptStep step = net::accept_now(lfd, SOCK_NONBLOCK);
      if (step.fd >= 0) {
        admit_socket(*here, state, step.fd, v6);
        continue;
      }
      if (!step.error) break;  // nothing pending
      ec = step.error;
    }
    if (ec && net::accept_exhausted(ec) && !state->closed.load(std::memory_order_acquire)) {
      // Out of descriptors or memory: the listener is fine and the backlog
      // keeps the callers waiting; try again once something may have come
      // free. Repeats of the line are collapsed by write_stderr_line.
      core::write_stderr_line("the RPC service's accept failed, retrying: " + net::io_error_text(ec));
      auto pause = pause_unless_closed(*state, net::kAcceptRetryPause);
      co_await std::move(pause);
      continue;
    }
    if (ec) {
      if (!state->closed.load(std::memory_order_acquire)) {
        core::write_stderr_line("the RPC service's accept failed: " + net::io_error_text(ec));
      }
      break;
    }
  }
  // Drain: every connection task sees `closed` (or its socket shut down by
  // close()) and tears down.
  state->closed.store(true, std::memory_order_release);
  state->shutdown.notify_waiters();
  state->shutdown_fds();
  for (;;) {
    auto ticket = state->connection_ended.arm();
    if (state->live_connections.load(std::memory_order_acquire) == 0) break;
    co_await state->connection_ended.wait(ticket);
  }
  state->forget_fd(lfd);
  std::error_code ignored;
  listener.close(ignored);
  state->mark_finished();
}

}  // namespace

Result<std::unique_ptr<RpcServer>, CallError> RpcServer::start(ServerConfig config, std::shared_ptr<Service> service,
                                                               core::Runtime& runtime,
                                                               std::shared_ptr<core::RuntimeOwner> owner,
                                                               ServerTimeouts timeouts) {
  if (auto s = check_server_config(config); !s) return err(CallError::not_delivered(std::move(s).error()));
  // A server holds a descriptor per connection and per reply lease: its own
  // budgets exceed the usual soft limit of 1024.
  (void)net::raise_open_file_limit();
  auto bound = net::bind_tcp_listener(config.listen_address);
  if (!bound) return err(CallError::not_delivered(net::io_error_text(bound.error())));
  const int fd = *bound;
  auto local = net::local_address_text(fd);
  if (!local) {
    ::close(fd);
    return err(CallError::not_delivered(net::io_error_text(local.error())));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  core::Loop& loop = runtime.next_loop();
  asio::ip::tcp::acceptor listener(loop.context());
  std::error_code ec;
  listener.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return err(CallError::not_delivered(net::io_error_text(ec)));
  }

  auto state = std::make_shared<ServerState>();
  state->identity = std::move(config.identity);
  state->service = std::move(service);
  state->connections = Semaphore::create(kServerConnections);
  state->process_connections = server_global_connections();
  state->frames = FrameBudgets::create(kServerFrames, kServerSmallBytes, kServerBulkBytes);
  state->process_frames = server_global_frames();
  state->process_requests = server_global_requests();
  state->replies = BlobReplyBudget::create(config.server_max_refs, config.server_max_bytes);
  state->process_replies = server_global_blob_replies();
  state->held = std::move(config.held);
  state->concurrency = concurrency_limit(config);
  state->reply_limits = ReplyBlobLimits{config.reply_max_refs, config.reply_max_bytes};
  state->connection_max_refs = config.connection_max_refs;
  state->connection_max_bytes = config.connection_max_bytes;
  state->timeouts = timeouts;
  state->connection_refused_frame = encode_reply_frame(connection_refused_reply()).value();
  // Recorded before the accept task exists: a close() or a fork that comes
  // before the task's first step still finds the listener.
  state->record_fd(fd);

  loop.spawn(accept_loop(std::move(listener), state), "the RPC service's accept task");
  return std::unique_ptr<RpcServer>(new RpcServer(std::move(local).value(), std::move(state), std::move(owner)));
}

RpcServer::~RpcServer() {
  if (!abandoned_) close();
}

void RpcServer::close() {
  if (!started_in_this_process()) {
    if (!abandoned_) abandon();
    return;
  }
  if (!state_->closed.exchange(true, std::memory_order_acq_rel)) {
    state_->shutdown.notify_waiters();
    state_->shutdown_fds();
  }
  state_->wait_finished();
  // Every task is done with the service; it goes here, on the closing
  // thread, not with the last task's frame, which a loop may destroy after
  // close() returns: a caller knows the service is gone once close() is
  // (the Python binding then hands the service's callables back at once).
  state_->service.reset();
  owner_.reset();
}

ServerStats RpcServer::stats() const {
  return read_stats(*state_->counters, *state_->connections, kServerConnections, *state_->frames, *state_->replies);
}

void RpcServer::abandon() {
  // In the process that started the server its loops and handlers run:
  // descriptors closed under them would have their numbers taken by
  // whatever opens next, which they would then read, write and close, and
  // the process-wide budgets reset under live calls. There, abandoning is
  // closing.
  if (started_in_this_process()) {
    close();
    return;
  }
  abandoned_ = true;
  state_->close_fds_after_fork();
  blob::clear_inherited_rpc_blob_owners();
  reset_blob_reply_budgets_after_fork();
  // Forgotten, not dropped: the runtime's loops share the parent's epoll
  // sets.
  new std::shared_ptr<core::RuntimeOwner>(std::move(owner_));
}

}  // namespace corvane::transport::server
