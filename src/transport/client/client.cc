#include "transport/client/client.h"


#include <limits>

#include "core/pid.h"
#include "core/runtime.h"

#include "transport/client/admission.h"
#include "transport/client/exchange.h"
#include "transport/client/limits.h"
#include "transport/client/tracked_fd.h"

namespace corvane::transport::client {

core::TimePoint call_deadline(core::TimePoint now, std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return now;
  return core::saturating_add(now, std::chrono::duration_cast<core::Clock::duration>(timeout));
}

core::TimePoint call_deadline_ms(core::TimePoint now, std::uint64_t timeout_ms) {
  return core::saturating_deadline(now, timeout_ms);
}

// ---- ClientTrackedFd ------------------------------------------------------------------

ClientTrackedFd ClientTrackedFd::from_registered(int fd, const std::shared_ptr<ClientInner>& client) {
  if (client) client->tracked_connections().fetch_add(1, std::memory_order_acq_rel);
  return ClientTrackedFd(client, fd);
}

ClientTrackedFd& ClientTrackedFd::operator=(ClientTrackedFd&& o) noexcept {
  if (this != &o) {
    (void)reset();
    client_ = std::move(o.client_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

bool ClientTrackedFd::reset() {
  if (fd_ < 0) return false;
  bool emptied = false;
  if (auto client = client_.lock()) {
    emptied = client->fds().untrack(fd_);
    client->tracked_connections().fetch_sub(1, std::memory_order_acq_rel);
  }
  fd_ = -1;
  client_.reset();
  return emptied;
}

// ---- ClientInner ----------------------------------------------------------------------

std::shared_ptr<ClientInner> ClientInner::create() {
  return std::make_shared<ClientInner>(core::this_pid());
}

ClientInner::ClientInner(std::uint32_t pid)
    : pid_(pid),
      connection_permits_(Semaphore::create(kProcessConnections)),
      in_flight_(Semaphore::create(kProcessInFlight)),
      frames_(FrameBudgets::create(kClientFrames, kClientSmallBytes, kClientBulkBytes)),
      fds_(kDescriptorSlots) {}

std::shared_ptr<ConnectionPool> ClientInner::pool(std::string_view endpoint) {
  std::shared_ptr<ConnectionPool> evicted;  // released after the lock
  std::lock_guard<core::AdaptiveMutex> lock(pools_mutex_);
  const std::uint64_t stamp = pool_tick_.fetch_add(1, std::memory_order_relaxed);
  if (auto it = pools_.find(endpoint); it != pools_.end()) {
    it->second->set_last_used(stamp);
    return it->second;
  }
  if (pools_.size() >= kMaxPools) {
    auto oldest = pools_.begin();
    for (auto it = pools_.begin(); it != pools_.end(); ++it) {
      if (it->second->last_used() < oldest->second->last_used()) oldest = it;
    }
    evicted = std::move(oldest->second);
    pools_.erase(oldest);
  }
  auto pool = std::make_shared<ConnectionPool>(std::string(endpoint), stamp);
  pools_.emplace(std::string(endpoint), pool);
  return pool;
}

ClientStats ClientInner::stats() {
  ClientStats s;
  {
    std::lock_guard<core::AdaptiveMutex> lock(pools_mutex_);
    s.pools = pools_.size();
    for (const auto& [endpoint, pool] : pools_) {
      for (const auto& conn : pool->open_connections()) {
        ++s.connections;
        s.in_flight += conn->pending_calls();
      }
    }
    s.idle_connections = idle_connections_.load(std::memory_order_acquire);
    s.tracked_connections = tracked_connections_.load(std::memory_order_acquire);
    s.connections_opened = connections_opened_.load(std::memory_order_acquire);
  }
  s.connection_limit = kProcessConnections;
  s.endpoint_connection_limit = kEndpointConnections;
  s.connection_in_flight_limit = kConnectionInFlight;
  s.endpoint_in_flight_limit = kEndpointInFlight;
  s.process_in_flight_limit = kProcessInFlight;
  return s;
}

void ClientInner::clear_pools() {
  std::unordered_map<std::string, std::shared_ptr<ConnectionPool>> taken;
  {
    std::lock_guard<core::AdaptiveMutex> lock(pools_mutex_);
    taken.reserve(pools_.size());
    for (auto& [endpoint, pool] : pools_) taken.emplace(endpoint, std::move(pool));
    pools_.clear();  // keeps its buckets
  }
  // The last reference to each pool goes here, outside the lock, and
  // poisons that pool's connections.
}

void ClientInner::drop_endpoint(std::string_view endpoint) {
  std::shared_ptr<ConnectionPool> taken;
  std::lock_guard<core::AdaptiveMutex> lock(pools_mutex_);
  if (auto it = pools_.find(endpoint); it != pools_.end()) {
    taken = std::move(it->second);
    pools_.erase(it);
  }
  // `taken` is declared before the lock, so it is released after it.
}

std::optional<CallError> ClientInner::fork_check() {
  if (pid_ == core::this_pid()) return std::nullopt;
  fds_.close_all();
  blob::clear_inherited_rpc_blob_owners();
  reset_blob_reply_budgets_after_fork();
  return CallError::not_delivered(std::string(kForkedText));
}

// ---- delivery -------------------------------------------------------------------------

namespace {

// The task of a blocking delivery: its arguments by value (a coroutine
// function, not a capturing lambda, so nothing dangles).
asio::awaitable<void> run_and_send(asio::awaitable<CallResult> call, OneShotSender<CallResult> tx) {
  CallResult result = co_await std::move(call);
  tx.send(std::move(result));
}

}  // namespace

CallResult Client::deliver_blocking(const asio::any_io_executor& ex, asio::awaitable<CallResult> call,
                                    const std::shared_ptr<CallCancellation>& cancellation,
                                    const CallInterrupt& interrupted) const {
  if (auto forked = inner_->fork_check()) return err(std::move(*forked));
  auto [tx, rx] = make_one_shot<CallResult>();
  // An exception escaping the call is reported on stderr by the spawner; the
  // caller then sees the slot end, as if the runtime had stopped.
  core::spawn(ex, run_and_send(std::move(call), std::move(tx)), "RPC call");
  if (cancellation && interrupted) {
    for (;;) {
      if (auto got = rx.receive_blocking_until(core::saturating_add(core::Clock::now(), kCallerInterruptSlice))) {
        if (!*got) return err(CallError::outcome_unknown(std::string(kRuntimeStoppedText)));
        return std::move(**got);
      }
      if (interrupted()) {
        // Not delivered only when the peer cannot have the request; the
        // call's own outcome is not waited for (it may be a connect's).
        if (cancellation->cancel() == CallCancellation::Reach::never) {
          return err(CallError::not_delivered(std::string(kCancelledText)));
        }
        return err(CallError::outcome_unknown(std::string(kEndedWithoutOutcomeText)));
      }
    }
  }
  std::optional<CallResult> got = rx.receive_blocking();
  if (!got) return err(CallError::outcome_unknown(std::string(kRuntimeStoppedText)));
  return std::move(*got);
}

Result<Client, CallError> Client::from_current() {
  core::Loop* loop = core::Loop::current();
  if (loop == nullptr) return err(CallError::not_delivered(std::string(kOutsideRuntimeText)));
  auto inner = ClientInner::create();
  inner->set_home(loop);
  return Client(std::move(inner));
}

CallResult Client::request_delivery(proto::rpc::RpcRequest request, std::string endpoint,
                                    std::chrono::nanoseconds timeout, std::vector<blob::BlobRef> blobs,
                                    const CallInterrupt& interrupted) const {
  core::Loop* home = inner_->home();
  if (home == nullptr) return err(CallError::not_delivered(std::string(kOutsideRuntimeText)));
  if (auto forked = inner_->fork_check()) return err(std::move(*forked));
  // With a connection ready, the calling thread writes the request and
  // waits for the reply itself; a connect runs on the loop.
  return exchange_blocking(
      inner_, request, std::move(endpoint), timeout, std::move(blobs),
      [&](std::string_view text, asio::awaitable<CallResult> rest,
          const std::shared_ptr<CallCancellation>& cancellation) {
        // A blocking call that must connect or wait for a connection does
        // so on one loop per endpoint, chosen by the endpoint text (where
        // the connections it opens run: placement in exchange.cc).
        core::Loop& loop = home->sibling(std::hash<std::string_view>{}(text) % home->loop_count());
        return deliver_blocking(loop.executor(), std::move(rest), cancellation, interrupted);
      },
      interrupted);
}

asio::awaitable<CallResult> Client::request_delivery_cancellable_async(proto::rpc::RpcRequest request,
                                                                       std::string endpoint,
                                                                       std::chrono::nanoseconds timeout,
                                                                       std::vector<blob::BlobRef> blobs,
                                                                       std::shared_ptr<CallCancellation> token) const {
  // exchange checks for a fork, and cancels `token` when dropped mid-call.
  return exchange(inner_, std::move(request), std::move(endpoint), timeout, std::move(blobs), std::move(token));
}

}  // namespace corvane::transport::client
