// ConnectionPool: one endpoint's open connections, its own budgets, and the
// rule that chooses a connection for a call or decides to open one.
//
// The reuse rule (reserve_step): prune the closed connections; take them
// least loaded first (stable, so the oldest wins a tie). When the least
// loaded carries at most one call, or the endpoint already has 4
// connections, the first that grants a permit is the call's. Otherwise (or
// when none grants one while fewer than 4 are open) the call opens a new
// connection, unless another call of the endpoint is connecting: then it
// waits for the pool to change. With 4 open, none granting and nobody
// connecting, the call is refused at once ("endpoint multiplexing admission
// is full"). So a second connection appears only when every connection
// carries 2 or more calls, and there are never more than 4.
//
// One connect per endpoint at a time: reserve_step hands out at most one
// ConnectAttempt per pool; its end (finish with the new connection, or its
// drop, also when a call is dropped while connecting) clears the flag and
// wakes the waiters.
//
// Contract (which threads may call what): any thread, concurrently. The
// pool's mutex guards its connection list and the connecting flag; lock
// order: the client's pools map, then this mutex, then a connection's
// locks. `changed` wakes all waiters and stores nothing: a waiter arms it
// (reserve_step hands back the ticket armed before the look) and awaits
// the ticket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/adaptive_mutex.h"
#include "core/notification.h"
#include "transport/budget.h"
#include "transport/client/connection.h"
#include "transport/client/pool_waiters.h"

namespace corvane::transport::client {

class ConnectionPool;

// The right to open the endpoint's one connection in progress. Exactly one
// exists per pool while its `connecting` flag is set; finishing or
// dropping it clears the flag and wakes the pool's waiters.
class [[nodiscard]] ConnectAttempt {
 public:
  explicit ConnectAttempt(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}
  ConnectAttempt(ConnectAttempt&&) noexcept = default;
  ConnectAttempt& operator=(ConnectAttempt&&) = delete;
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;
  // Finishes without a connection if finish() was not called.
  ~ConnectAttempt();

  // Appends `connection` (when given) to the pool, clears the flag, wakes.
  void finish(std::shared_ptr<ClientConnection> connection);

 private:
  std::shared_ptr<ConnectionPool> pool_;
};

// One pass of the choice.
struct ReserveStep {
  enum class Kind : std::uint8_t {
    reserved,  // `reservation` is the call's
    connect,   // the call opens a connection: `attempt` is its right to
    wait,      // wait for `changed` (the ticket) or the deadline, then look again
    full,      // refused: "endpoint multiplexing admission is full"
  } kind = Kind::wait;
  std::optional<ClientConnection::Reservation> reservation;
  std::optional<ConnectAttempt> attempt;
  core::NotifyTicket ticket;
  // A wait step keeps its call counted among the pool's waiters until it
  // is dropped (PoolWaiters: a wake-up is sent only to counted calls).
  std::optional<PoolWaiters::Counted> counted;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::string endpoint, std::uint64_t stamp);
  // Poisons every connection still listed ("endpoint pool closed").
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::shared_ptr<Semaphore>& in_flight() const { return in_flight_; }
  const FrameBudgets& frames() const { return *frames_; }

  // One pass of the connection choice for request id `id` (see above).
  ReserveStep reserve_step(std::string_view id);
  // As reserve_step, for a caller that makes the chosen connection's own
  // checks itself, under the lock it takes to register the call
  // (ClientConnection::enter_call): its reservation holds the connection's
  // permit only. `passed_over`: connections that refused the id since,
  // skipped.
  ReserveStep reserve_permit_step(std::string_view id,
                                  std::span<const std::shared_ptr<ClientConnection>> passed_over);

  // Woken (all waiters) when connections may have changed or freed room.
  core::Notification& changed() { return waiters_->changed(); }
  // Shared with the pool's connections, which wake the waiters.
  const std::shared_ptr<PoolWaiters>& waiters() const { return waiters_; }

  // The connections that are not closed, in list order (stats, tests).
  std::vector<std::shared_ptr<ClientConnection>> open_connections();
  bool connecting();

  // Least-recently-used stamp: read and written under the client's pools lock.
  std::uint64_t last_used() const { return last_used_.load(std::memory_order_relaxed); }
  void set_last_used(std::uint64_t stamp) { last_used_.store(stamp, std::memory_order_relaxed); }

 private:
  friend class ConnectAttempt;
  ReserveStep look(std::string_view id, bool accept, std::span<const std::shared_ptr<ClientConnection>> passed_over);
  // The look, under the pool's lock: fills `step`.
  void choose(ReserveStep& step, std::string_view id, bool accept,
              std::span<const std::shared_ptr<ClientConnection>> passed_over);
  void finish_connect(std::shared_ptr<ClientConnection> connection);

  const std::string endpoint_;
  const std::shared_ptr<Semaphore> in_flight_;
  const std::shared_ptr<FrameBudgets> frames_;
  std::atomic<std::uint64_t> last_used_;
  const std::shared_ptr<PoolWaiters> waiters_ = std::make_shared<PoolWaiters>();

  // Guards connections_ and connecting_. Before any lock of a connection,
  // though the choice takes none under it (see reserve_step). Every call
  // to the endpoint takes it, from any loop: it spins before it sleeps.
  core::AdaptiveMutex mutex_;
  std::vector<std::shared_ptr<ClientConnection>> connections_;  // in the order added
  bool connecting_ = false;
};

}  // namespace corvane::transport::client
