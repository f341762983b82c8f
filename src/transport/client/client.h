// The RPC client's shared state (ClientInner) and its handle (Client): the
// process limits, the descriptor table of its sockets, the endpoint pools
// with their least-recently-used order, the counters behind stats(), the
// fork check, and the per-call deadline.
//
// Contract (which threads may call what): every operation may be called
// from any thread at any time. `pools_mutex_` guards the pools map and is
// the first lock of the client (before a pool's, before a connection's);
// it is held only for map operations and, in stats(), while the pools and
// their connections are counted. Pools removed from the map are released
// after the lock: the last reference to a pool poisons its connections.
// Counters are atomics read without locks; stats() is a snapshot taken
// piece by piece.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/adaptive_mutex.h"
#include "core/deadline.h"
#include "core/fds.h"
#include "proto/rpc.h"
#include "transport/blob/blob.h"
#include "transport/budget.h"
#include "transport/call_error.h"
#include "transport/client/cancellation.h"
#include "transport/client/connection.h"
#include "transport/client/limits.h"
#include "transport/client/pool.h"

namespace corvane::core {
class Loop;
}

namespace corvane::transport::client {

struct ClientStats {
  std::size_t pools = 0;
  std::size_t idle_connections = 0;
  std::size_t connections = 0;
  std::size_t tracked_connections = 0;
  std::size_t in_flight = 0;
  std::size_t connections_opened = 0;
  std::size_t connection_limit = 0;
  std::size_t endpoint_connection_limit = 0;
  std::size_t connection_in_flight_limit = 0;
  std::size_t endpoint_in_flight_limit = 0;
  std::size_t process_in_flight_limit = 0;
};

// The texts of the client's own failures that the facade produces.
inline constexpr std::string_view kForkedText =
    "the RPC client was created before fork(); create a new client in this process";
inline constexpr std::string_view kRuntimeStoppedText = "the RPC runtime stopped without an outcome";
inline constexpr std::string_view kCancelledText = "local call was cancelled";
inline constexpr std::string_view kOutsideRuntimeText =
    "Client::from_current() must be called from within the asynchronous runtime";

// The call's one deadline: `now` plus `timeout`, saturating at the clock's
// last instant (a timeout of 2^64-1 ms is "never"); a negative timeout
// counts as 0.
core::TimePoint call_deadline(core::TimePoint now, std::chrono::nanoseconds timeout);
core::TimePoint call_deadline_ms(core::TimePoint now, std::uint64_t timeout_ms);

class ClientInner : public std::enable_shared_from_this<ClientInner> {
 public:
  // A client of the current process with every budget full and no pool.
  static std::shared_ptr<ClientInner> create();
  explicit ClientInner(std::uint32_t pid);
  ClientInner(const ClientInner&) = delete;
  ClientInner& operator=(const ClientInner&) = delete;

  // Finds or creates the endpoint's pool, stamping it most recently used;
  // creating the 257th evicts the least recently used one from the map.
  std::shared_ptr<ConnectionPool> pool(std::string_view endpoint);

  ClientStats stats();
  // Removes every pool from the map (calls still running keep theirs).
  void clear_pools();
  // Removes the pool of `endpoint`, if any.
  void drop_endpoint(std::string_view endpoint);

  // The fork check every delivery makes first: nullopt in the process that
  // built the client. In a forked child: closes every descriptor of the
  // table, empties the RPC blob-owner slots, resets the process reply
  // budget, and returns the not-delivered error. Nothing else is touched
  // (the pid stays, so every later call does the same).
  std::optional<CallError> fork_check();
  std::uint32_t pid() const { return pid_; }

  const std::shared_ptr<Semaphore>& connection_permits() const { return connection_permits_; }
  const std::shared_ptr<Semaphore>& in_flight() const { return in_flight_; }
  const FrameBudgets& frames() const { return *frames_; }
  core::FdTable& fds() { return fds_; }

  // The loop the client was built on; its runtime's loops run the calls
  // of blocking deliveries (one per endpoint, chosen by the endpoint
  // text). Null for a client built by create().
  core::Loop* home() const { return home_; }
  void set_home(core::Loop* loop) { home_ = loop; }

  // How long a connection with nothing to do stays open (kIdleExpiry;
  // tests shorten it before the first call).
  std::chrono::nanoseconds idle_expiry() const {
    return std::chrono::nanoseconds(idle_expiry_ns_.load(std::memory_order_relaxed));
  }
  void set_idle_expiry(std::chrono::nanoseconds d) { idle_expiry_ns_.store(d.count(), std::memory_order_relaxed); }

  // Connections marked idle now (at most kMaxIdleConnections).
  std::atomic<std::size_t>& idle_connections() { return idle_connections_; }
  std::atomic<std::size_t>& tracked_connections() { return tracked_connections_; }
  std::atomic<std::size_t>& connections_opened() { return connections_opened_; }

 private:
  const std::uint32_t pid_;
  const std::shared_ptr<Semaphore> connection_permits_;
  const std::shared_ptr<Semaphore> in_flight_;
  const std::shared_ptr<FrameBudgets> frames_;
  core::FdTable fds_;
  core::Loop* home_ = nullptr;  // set once, before the client is shared
  std::atomic<std::int64_t> idle_expiry_ns_{std::chrono::nanoseconds(kIdleExpiry).count()};

  std::atomic<std::uint64_t> pool_tick_{1};
  std::atomic<std::size_t> idle_connections_{0};
  std::atomic<std::size_t> tracked_connections_{0};
  std::atomic<std::size_t> connections_opened_{0};

  // Guards pools_. The client's first lock; every call takes it, from any
  // loop: it spins before it sleeps.
  core::AdaptiveMutex pools_mutex_;
  // Looked up by the endpoint's text as given (string_view): no copy a call.
  struct EndpointHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnectionPool>, EndpointHash, std::equal_to<>> pools_;
};

// The handle through which calls are made; copies share the state.
//
// The two ways of delivering one call take the call's work (the exchange
// coroutine, not yet started) and decide where it runs and how its result
// reaches the caller; both make the fork check first, and a refused call's
// work is destroyed unstarted, which releases its request and blob owners.
class Client {
 public:
  explicit Client(std::shared_ptr<ClientInner> inner) : inner_(std::move(inner)) {}

  // A client of the runtime whose worker thread calls it; not delivered
  // (kOutsideRuntimeText) on any other thread.
  static Result<Client, CallError> from_current();

  // One call, blocking the calling thread until it has an outcome (about
  // one timeout at the latest). `blobs` are the BlobRefs the request's
  // payload refers to, kept alive until the call has left its connection.
  // `interrupted`, when given, is asked between slices of the wait and may
  // cancel the call (CallInterrupt, exchange_blocking).
  // REQUIRES: not called on a worker thread of the client's runtime, and
  // the runtime not destroyed yet (a call that must connect or wait runs
  // on one of its loops). A call already in flight when it is destroyed
  // ends as usual when this thread reads its own reply, at its deadline
  // when its frame was still to be written (nobody writes it any more), or
  // as "the RPC runtime stopped without an outcome" when it ran on a loop.
  CallResult request_delivery(proto::rpc::RpcRequest request, std::string endpoint, std::chrono::nanoseconds timeout,
                              std::vector<blob::BlobRef> blobs, const CallInterrupt& interrupted = {}) const;
  // One call, awaited in the caller's task (on a loop of the runtime).
  // Destroying the awaiting task mid-call cancels it through `token`. The
  // request is encoded and admitted, and the timeout starts, here; the
  // rest runs when the result is awaited.
  asio::awaitable<CallResult> request_delivery_cancellable_async(proto::rpc::RpcRequest request, std::string endpoint,
                                                                 std::chrono::nanoseconds timeout,
                                                                 std::vector<blob::BlobRef> blobs,
                                                                 std::shared_ptr<CallCancellation> token) const;
  asio::awaitable<CallResult> request_with_blob_owners_cancellable_async(proto::rpc::RpcRequest request,
                                                                         std::string endpoint,
                                                                         std::chrono::nanoseconds timeout,
                                                                         std::vector<blob::BlobRef> blobs,
                                                                         std::shared_ptr<CallCancellation> token) const {
    return request_delivery_cancellable_async(std::move(request), std::move(endpoint), timeout, std::move(blobs),
                                              std::move(token));
  }

  // Blocking delivery, for a thread outside the runtime: spawns `call` as a
  // task on `ex` and sleeps on a one-shot slot until
  // the task sends its result. The task's own deadline bounds the wait. A
  // task destroyed without a result (the runtime stopped) gives outcome
  // unknown "the RPC runtime stopped without an outcome".
  // With `cancellation` (the call's own), the wait is cut into slices and
  // `interrupted` asked between them; a true answer cancels the call and
  // returns at once: not delivered, "local call was cancelled", when the
  // peer cannot have the request (CallCancellation::Reach), and otherwise
  // outcome unknown (kEndedWithoutOutcomeText).
  // REQUIRES: not called on a thread that runs `ex`.
  CallResult deliver_blocking(const asio::any_io_executor& ex, asio::awaitable<CallResult> call,
                              const std::shared_ptr<CallCancellation>& cancellation = nullptr,
                              const CallInterrupt& interrupted = {}) const;

  const std::shared_ptr<ClientInner>& inner() const { return inner_; }
  ClientStats stats() const { return inner_->stats(); }
  void clear_pools() const { inner_->clear_pools(); }
  void drop_endpoint(std::string_view endpoint) const { inner_->drop_endpoint(endpoint); }

 private:
  std::shared_ptr<ClientInner> inner_;
};

}  // namespace corvane::transport::client
