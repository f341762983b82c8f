#include "transport/client/tasks.h"

#include <string>
#include <string_view>

#include <asio/this_coro.hpp>

#include "core/deadline.h"
#include "core/runtime.h"
#include "net/io_error.h"
#include "transport/client/connection.h"
#include "transport/client/limits.h"
#include "transport/client/text.h"

namespace corvane::transport::client {

namespace {

using net::WatchedSocket;

// The socket shared by the connection's tasks (all on its loop). The
// reader's end closes it once no calling thread can be using it. Tasks
// destroyed unfinished instead (the runtime ended under them) leave a
// thread outside the runtime that reads or writes it itself mid-call: the
// connection, which that thread holds, then keeps the descriptor and
// closes it when it ends, so that its number is never reused under the
// caller.
struct SocketBox {
  SocketBox(WatchedSocket s, std::shared_ptr<ClientConnection> c) : socket(std::move(s)), conn(std::move(c)) {}
  SocketBox(const SocketBox&) = delete;
  SocketBox& operator=(const SocketBox&) = delete;
  ~SocketBox() {
    if (socket.fd() >= 0) conn->keep_socket_to_its_end(socket.release());
  }
  WatchedSocket socket;
  // Held so that the hand-over above always finds it (the connection does
  // not hold the box: no cycle).
  const std::shared_ptr<ClientConnection> conn;
};

// A readiness wait that failed (the socket could not be armed): nothing
// would ever wake the task again, so the connection ends.
void poison_unwatchable(ClientConnection& conn, std::error_code error) {
  const std::string why = fill("cannot watch the connection to {}: {}", conn.endpoint(), net::io_error_text(error));
  conn.poison(CallError::not_delivered(why), CallError::outcome_unknown(why), false);
}

// The writer's end steps, also when its frame is destroyed unfinished.
// At its own end the connection is closed, and the peer is told that no
// more comes. A frame destroyed unfinished (the runtime ended under it)
// leaves the stream open: a calling thread may still be waiting for its
// reply on it, which a peer told of the end might never send.
struct WriterEnd {
  std::shared_ptr<ClientConnection> conn;
  std::shared_ptr<SocketBox> box;
  ~WriterEnd() {
    if (conn->closed()) box->socket.shutdown_write();
    conn->set_writer_done();
  }
};

// After a failed write: the peer is gone, but what it said before going
// (an id-less "Busy" refusal, which tells a call that was never read from
// the others) may still wait to be read. The reader reads it, or the end of
// the stream, and poisons; the writer poisons with its own errors only if
// the reader has not within the grace.
asio::awaitable<void> after_write_failure(std::shared_ptr<ClientConnection> conn) {
  const core::TimePoint grace = core::saturating_add(core::Clock::now(), kWriteFailureGrace);
  auto closed = conn->wait_closed(grace);
  if (co_await std::move(closed)) co_return;
  if (auto failure = conn->failure()) {
    conn->poison(std::move(failure->first), std::move(failure->second), false);
  }
}

asio::awaitable<void> client_writer(std::shared_ptr<ClientConnection> conn, std::shared_ptr<SocketBox> box) {
  WriterEnd end{conn, box};
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    WriterTake take = conn->take_write();
    if (take.kind == WriterTake::Kind::closed) co_return;
    if (take.kind == WriterTake::Kind::failed) {
      co_await after_write_failure(conn);
      co_return;
    }
    if (take.kind == WriterTake::Kind::empty) {
      // One stored permit: a command queued (or a poison) between the look
      // and this wait is not lost.
      (void)co_await conn->writer_wake().woken();
      continue;
    }
    WriteCommand& cmd = *take.command;  // resumes from cmd.done
    const int fd = box->socket.fd();
    for (;;) {
      // Frames queued behind cmd leave with it; what blocks or fails
      // becomes cmd.
      std::optional<WriteProgress> progress = conn->write_batch(fd, cmd);
      if (!progress) co_return;  // closed: not one more byte
      if (progress->complete) break;
      const std::string e = conn->endpoint();
      if (progress->error) {
        const std::string why = net::io_error_text(progress->error);
        conn->write_failed(cmd,
                           CallError::not_delivered(fill("the request was not completely written to {}: {}", e, why)),
                           CallError::outcome_unknown(fill("{} failed after a complete request was written: {}", e, why)));
        co_await after_write_failure(conn);
        co_return;
      }
      // Would block: wait for room, the deadline, or the connection's end
      // (client_idle ends the wait then, and the next attempt sees it).
      // The wait is pending before this task first suspends (run_unless
      // starts its branches at once), so a close after write_batch's look
      // finds it to cancel.
      auto writable = box->socket.wait(WatchedSocket::Want::write);
      auto in_time = co_await core::with_deadline(ex, cmd.deadline, std::move(writable));
      if (!in_time) {
        conn->poison(CallError::not_delivered(fill("the request was not completely written to {} before timeout", e)),
                     CallError::outcome_unknown(fill("{} failed after a complete request was written", e)), false);
        co_return;
      }
      if (*in_time && !conn->closed()) {
        poison_unwatchable(*conn, *in_time);
        co_return;
      }
    }
  }
}

// The reader's end steps, after the writer's end.
asio::awaitable<void> reader_end(std::shared_ptr<ClientConnection> conn, std::shared_ptr<SocketBox> box) {
  while (!conn->writer_done()) (void)co_await conn->writer_done_notify().woken();
  conn->pass_write_gate();  // a calling thread's write attempt is over
  // A calling thread reading the socket leaves it within one read slice of
  // the close; the role is then the loop's for good (reading has ended, so
  // no caller takes it again).
  while (conn->loop_take_read() == ClientConnection::ReadTake::busy) {
    (void)co_await conn->loop_read_wake().woken();
  }
  { auto tracked = conn->take_tracked(); }            // FdTable slot freed first
  { auto permit = conn->take_connection_permit(); }   // then the process permit
  box->socket.close();
}

// Reads whenever no calling thread does (the read gate, connection.h): a
// pass over what the socket holds, then a wait for readiness or the
// connection's end. A pass ends at a socket found empty, and the readiness
// wait re-arms a one-shot watch, which fires at once for bytes already
// there, so it misses no byte.
asio::awaitable<void> client_reader(std::shared_ptr<ClientConnection> conn, std::shared_ptr<SocketBox> box) {
  const int fd = box->socket.fd();
  bool hung_up = false;  // the peer ended the stream while callers read
  for (;;) {
    const ClientConnection::ReadTake take = conn->loop_take_read();
    if (take == ClientConnection::ReadTake::stopped) break;
    if (take == ClientConnection::ReadTake::busy) {
      // A caller reads. This task sleeps until it is wanted: the caller
      // leaving with calls left that it was not reading for, a call that
      // no caller reads for (want_loop_reader), or a poison. A caller back
      // at once with its next call costs no wake-up. Meanwhile it watches
      // for the peer's hang-up alone (replies wake nobody): callers may be
      // gone by then, and a close nobody reads would be found only by the
      // next call, sent into it.
      if (hung_up) {
        // Asked for again before each wait: a wake-up spent while another
        // caller took the role leaves no word behind otherwise, and nothing
        // else watches the socket now.
        conn->want_loop_reader();
        (void)co_await conn->loop_read_wake().woken();
      } else {
        auto hangup = box->socket.wait(WatchedSocket::Want::hangup);
        auto back = conn->loop_read_wake().woken();
        auto ended = co_await core::run_unless(std::move(hangup), std::move(back));
        if (conn->closed()) break;
        if (ended && *ended) {
          poison_unwatchable(*conn, *ended);
          break;
        }
        if (ended) {
          // Read to the end as soon as the role is free.
          hung_up = true;
          conn->want_loop_reader();
        }
      }
      if (conn->closed()) break;
      continue;
    }
    hung_up = false;
    bool stopped;
    {
      // The calls a pass answers are woken together: one post per loop
      // they wait on, at the end of the pass.
      core::WakeBatch wakes;
      stopped = conn->read_available(fd) == ClientConnection::ReadPass::stopped;
      conn->release_read(stopped);
    }
    // Closed by another thread during the pass: a wait now would only
    // wait for client_idle to end it.
    if (stopped || conn->closed()) break;
    // One wait, not a race against the connection's end: client_idle ends
    // it when the connection closes. (A race costs two spawned tasks and a
    // wait on the closing notification, every pass.)
    const std::error_code failed = co_await box->socket.wait(WatchedSocket::Want::read);
    if (conn->closed()) break;  // a frame being read is abandoned
    if (failed) {
      poison_unwatchable(*conn, failed);
      break;
    }
  }
  // Every way out of the loop has poisoned the connection (a frame that
  // stops reading poisons it where it is read, by whichever thread).
  co_await reader_end(conn, box);
}

// Expires the connection when idle, and, once it has closed, ends the
// reader's and the writer's readiness waits, which watch for nothing else.
asio::awaitable<void> client_idle(std::shared_ptr<ClientConnection> conn, std::shared_ptr<SocketBox> box) {
  for (;;) {
    IdleWatch watch = conn->idle_watch();  // armed before the look
    if (watch.closed) {
      box->socket.cancel_waits();
      co_return;
    }
    // Calls wake nothing here: busy, look again after one idle expiry;
    // idle, at the expiry, when the last activity is read again (a call
    // may have come and gone since).
    auto woken = conn->activity_notify().wait_until(watch.activity, watch.deadline.value_or(watch.recheck));
    if (co_await std::move(woken) == core::WaitEnd::woken) continue;  // poison wakes it too
    if (conn->idle_expired(core::Clock::now())) {
      conn->poison(CallError::not_delivered("idle connection expired"),
                   CallError::outcome_unknown("idle connection expired"), true);
    }
  }
}

}  // namespace

void start_connection_tasks(const std::shared_ptr<ClientConnection>& connection, WatchedSocket socket) {
  auto ex = socket.executor();
  connection->set_socket_fd(socket.fd());
  auto box = std::make_shared<SocketBox>(std::move(socket), connection);
  core::spawn(ex, client_writer(connection, box), "RPC client writer");
  core::spawn(ex, client_reader(connection, box), "RPC client reader");
  core::spawn(ex, client_idle(connection, box), "RPC client idle");
}

}  // namespace corvane::transport::client
