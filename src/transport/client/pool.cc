#include "transport/client/pool.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "transport/client/limits.h"

namespace corvane::transport::client {

ConnectAttempt::~ConnectAttempt() {
  if (pool_) pool_->finish_connect(nullptr);
}

void ConnectAttempt::finish(std::shared_ptr<ClientConnection> connection) {
  if (!pool_) return;
  std::shared_ptr<ConnectionPool> pool = std::move(pool_);
  pool->finish_connect(std::move(connection));
}

ConnectionPool::ConnectionPool(std::string endpoint, std::uint64_t stamp)
    : endpoint_(std::move(endpoint)),
      in_flight_(Semaphore::create(kEndpointInFlight)),
      frames_(FrameBudgets::create(kEndpointFrames, kEndpointSmallBytes, kEndpointBulkBytes)),
      last_used_(stamp) {}

ConnectionPool::~ConnectionPool() {
  std::vector<std::shared_ptr<ClientConnection>> connections;
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& conn : connections) {
    conn->poison(CallError::not_delivered("endpoint pool closed"),
                 CallError::outcome_unknown("endpoint pool closed after delivery"), true);
  }
}

ReserveStep ConnectionPool::reserve_step(std::string_view id) { return look(id, true, {}); }

ReserveStep ConnectionPool::reserve_permit_step(std::string_view id,
                                                std::span<const std::shared_ptr<ClientConnection>> passed_over) {
  return look(id, false, passed_over);
}

ReserveStep ConnectionPool::look(std::string_view id, bool accept,
                                 std::span<const std::shared_ptr<ClientConnection>> passed_over) {
  ReserveStep step;
  choose(step, id, accept, passed_over);
  if (step.kind != ReserveStep::Kind::wait) return step;
  // A wait is decided by a look made once the call is counted among the
  // waiters and its ticket armed, so that a change after that look wakes
  // it (PoolWaiters); a call that finds room at once touches neither.
  // (A wait step holds nothing: the look below fills it afresh.)
  waiters_->enter();
  step.ticket = waiters_->changed().arm();
  choose(step, id, accept, passed_over);
  if (step.kind == ReserveStep::Kind::wait) {
    step.counted.emplace(waiters_);
  } else {
    waiters_->leave();
  }
  return step;
}

void ConnectionPool::choose(ReserveStep& step, std::string_view id, bool accept,
                            std::span<const std::shared_ptr<ClientConnection>> passed_over) {
  // Connections that granted a permit but then refused this id (it is in
  // flight there, or they failed since): passed over in the looks after,
  // with the caller's. Rare, so a vector that allocates only then.
  std::vector<std::shared_ptr<ClientConnection>> refused;
  const auto is_passed_over = [&](const ClientConnection* c) {
    const auto same = [c](const std::shared_ptr<ClientConnection>& r) { return r.get() == c; };
    return std::any_of(refused.begin(), refused.end(), same) ||
           std::any_of(passed_over.begin(), passed_over.end(), same);
  };
  for (;;) {
    std::shared_ptr<ClientConnection> chosen;
    std::optional<SemaphorePermit> permit;
    {
      // Held for the choice's atomics only: the chosen connection's own
      // checks (accept, under its lock) come after, so that callers on
      // other loops never wait here for a connection's lock.
      std::lock_guard<core::AdaptiveMutex> lock(mutex_);
      std::erase_if(connections_, [](const std::shared_ptr<ClientConnection>& c) { return c->closed(); });
      bool may_open = true;
      if (!connections_.empty()) {
        // No connect starts at the cap, so the open connections fit on the
        // stack: a call's choice allocates nothing.
        std::array<std::pair<std::uint64_t, ClientConnection*>, kEndpointConnections> slots;
        std::size_t n = 0;
        for (const auto& c : connections_) {
          if (n == slots.size()) break;
          slots[n++] = {c->calls_carried(), c.get()};
        }
        const std::span<std::pair<std::uint64_t, ClientConnection*>> by_load(slots.data(), n);
        // Least loaded first, the older first among equals. An insertion
        // sort: stable, and unlike std::stable_sort it takes no buffer from
        // the heap for its four entries.
        for (std::size_t i = 1; i < by_load.size(); ++i) {
          for (std::size_t j = i; j > 0 && by_load[j].first < by_load[j - 1].first; --j) {
            std::swap(by_load[j], by_load[j - 1]);
          }
        }
        const bool at_cap = connections_.size() >= kEndpointConnections;
        if (by_load.front().first <= kReuseBelowLoad || at_cap) {
          for (const auto& [load, conn] : by_load) {
            if (is_passed_over(conn)) continue;
            if ((permit = conn->take_permit())) {
              chosen = conn->shared_from_this();
              break;
            }
          }
          if (!chosen && at_cap) {
            may_open = false;
            step.kind = connecting_ ? ReserveStep::Kind::wait : ReserveStep::Kind::full;
          }
        }
      }
      if (!chosen) {
        if (may_open) {
          if (connecting_) {
            step.kind = ReserveStep::Kind::wait;
          } else {
            connecting_ = true;
            step.kind = ReserveStep::Kind::connect;
            step.attempt.emplace(shared_from_this());
          }
        }
        return;
      }
    }
    if (!accept) {
      step.kind = ReserveStep::Kind::reserved;
      step.reservation.emplace(ClientConnection::Reservation{std::move(chosen), std::move(*permit)});
      return;
    }
    if (auto r = chosen->accept(id, std::move(*permit))) {
      step.kind = ReserveStep::Kind::reserved;
      step.reservation.emplace(std::move(*r));
      return;
    }
    refused.push_back(std::move(chosen));
  }
}

void ConnectionPool::finish_connect(std::shared_ptr<ClientConnection> connection) {
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    connecting_ = false;
    if (connection) connections_.push_back(std::move(connection));
  }
  waiters_->changed().notify_waiters();
}

std::vector<std::shared_ptr<ClientConnection>> ConnectionPool::open_connections() {
  std::vector<std::shared_ptr<ClientConnection>> out;
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  for (const auto& c : connections_) {
    if (!c->closed()) out.push_back(c);
  }
  return out;
}

bool ConnectionPool::connecting() {
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  return connecting_;
}

}  // namespace corvane::transport::client
