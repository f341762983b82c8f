// RpcServer: an RPC server on a runtime of one event loop per worker thread.
//
// Tasks, all on the runtime's loops:
//   - one accept task, on the loop chosen at start: it waits for the
//     listener, accepts every pending socket (close-on-exec, non-blocking),
//     takes a process-wide and a server connection permit without waiting
//     (none: the socket is closed unanswered), records the socket in the
//     server's FdTable and hands it to the next loop in turn;
//   - one connection task per admitted socket, on that loop from accept to
//     close (connection.h): the only reader of the socket;
//   - each admitted request starts on its connection's loop (Service::start)
//     and ends there; its reply is written by the thread that finishes it
//     when the socket takes it at once, else by the loop (reply_writer.h).
//
// Contract (which threads may call what): start, close, stats and abandon
// are the owner's, called from a thread that is not one of the runtime's
// workers (close waits for the accept task's drain). stats may be called
// at any time, also after close. The runtime must outlive close() unless a
// RuntimeOwner holding it was passed to start.
//
// Locks: ServerState::fds_mutex guards the set of recorded descriptors
// against the close sweep (so a descriptor is never shut down after its
// connection forgot and closed it, when its number may name another file);
// ServerState::finished_mutex is the monitor close waits on. Both are leaves
// and never held across a wait. A forked child takes neither: abandon()
// closes what the lock-free FdTable records.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/fds.h"
#include "core/notification.h"
#include "core/runtime.h"
#include "proto/msgpack.h"
#include "proto/result.h"
#include "transport/budget.h"
#include "transport/call_error.h"
#include "core/pid.h"
#include "core/runtime_owner.h"
#include "transport/service.h"
#include "transport/server/config.h"
#include "transport/server/counters.h"
#include "transport/server/lease.h"

namespace corvane::transport::server {

// The write deadline of one reply, counted from when the writer lock is
// held.
inline constexpr std::chrono::seconds kWriteTimeout{15};

// Durations the tests shorten; the defaults are the protocol's.
struct ServerTimeouts {
  std::chrono::steady_clock::duration idle_read = kIdleReadTimeout;
  std::chrono::steady_clock::duration lease = kLeaseTimeout;
  std::chrono::steady_clock::duration write = kWriteTimeout;
};

// What every task of one server shares.
struct ServerState {
  std::string identity;
  std::shared_ptr<Service> service;
  std::shared_ptr<Semaphore> connections;          // kServerConnections permits
  std::shared_ptr<Semaphore> process_connections;  // server_global_connections()
  std::shared_ptr<FrameBudgets> frames;            // the server's own
  std::shared_ptr<FrameBudgets> process_frames;    // server_global_frames()
  std::shared_ptr<Semaphore> process_requests;     // server_global_requests()
  std::shared_ptr<BlobReplyBudget> replies;        // the server-wide reply budget
  std::shared_ptr<BlobReplyBudget> process_replies;
  std::shared_ptr<ServerCounters> counters = std::make_shared<ServerCounters>();
  std::shared_ptr<std::atomic<bool>> held;  // null: never refuses on tenure
  std::shared_ptr<Semaphore> concurrency;   // null: no limit
  ReplyBlobLimits reply_limits;
  std::uint64_t connection_max_refs = 0;
  std::uint64_t connection_max_bytes = 0;
  ServerTimeouts timeouts;
  // The whole frame (prefix and document) written to a socket refused at
  // the connection cap: "Busy" with an empty id.
  proto::Bytes connection_refused_frame;

  // Set by the first close() and by the accept task's exit; read at the
  // head of every loop iteration of the accept and connection tasks.
  std::atomic<bool> closed{false};
  // Wakes the accept task (close()).
  core::Notification shutdown;

  // Connection tasks not yet ended; the accept task's drain waits for 0.
  std::atomic<std::uint64_t> live_connections{0};
  core::Notification connection_ended;

  // Records every open socket of the server (the listener and each
  // connection) for close() to shut down and a forked child to close.
  void record_fd(int fd);
  // Forgets `fd`; its owner closes it afterwards.
  void forget_fd(int fd);
  // Shuts both directions of every recorded socket down (close()).
  void shutdown_fds();
  // Closes every recorded descriptor without a lock (a forked child).
  void close_fds_after_fork() { fds.close_all(); }
  std::vector<int> recorded_fds() const { return fds.snapshot(); }

  void mark_finished();
  void wait_finished();

 private:
  // Guards the sweep in shutdown_fds against record_fd/forget_fd. Leaf.
  std::mutex fds_mutex;
  core::FdTable fds{2 * kServerConnections};

  // Monitor: `finished` is set once the accept task has drained.
  std::mutex finished_mutex;
  std::condition_variable finished_changed;
  bool finished = false;
};

class RpcServer {
 public:
  // The start checks in order (config.h), then bind, the listener's local
  // address, registration with the runtime; the first failure is a
  // not-delivered CallError carrying its text, and nothing is left running.
  // The accept task runs on runtime.next_loop().
  static Result<std::unique_ptr<RpcServer>, CallError> start(ServerConfig config, std::shared_ptr<Service> service,
                                                             core::Runtime& runtime,
                                                             std::shared_ptr<core::RuntimeOwner> owner = nullptr,
                                                             ServerTimeouts timeouts = {});
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;
  // close(), unless abandoned.
  ~RpcServer();

  // "host:port" as bound (an IPv6 host in brackets).
  const std::string& address() const { return address_; }

  // The first call wakes the accept task and shuts every recorded socket
  // down; every call then waits until the accept task has drained (every
  // connection torn down). Drops the runtime owner. In a process other than
  // the one that started the server (a forked child) the sockets and loops
  // are the parent's: it abandons the server instead.
  void close();

  ServerStats stats() const;

  // For a forked child that inherited this server: closes the recorded
  // descriptors, gives back the parent's parked reply BlobRefs, zeroes the
  // process-wide reply budget and forgets the runtime owner without
  // dropping it. Inherited Asio objects are never touched. In the process
  // that started the server it closes it instead, waiting as close() does
  // (so, like close(), never from one of the server's own loops or handler
  // threads).
  void abandon();
  bool started_in_this_process() const { return core::this_pid() == pid_; }

  // The descriptors recorded now (tests).
  std::vector<int> recorded_fds() const { return state_->recorded_fds(); }

 private:
  RpcServer(std::string address, std::shared_ptr<ServerState> state, std::shared_ptr<core::RuntimeOwner> owner)
      : address_(std::move(address)), state_(std::move(state)), owner_(std::move(owner)), pid_(core::this_pid()) {}

  const std::string address_;
  const std::shared_ptr<ServerState> state_;
  std::shared_ptr<core::RuntimeOwner> owner_;
  const std::uint32_t pid_;
  bool abandoned_ = false;
};

}  // namespace corvane::transport::server
