// The RPC server's statistics counters and the in-flight guard of one
// request task.
//
// Contract: counters are atomics, updated with atomic additions from any
// thread and read without a lock; a snapshot across counters is not atomic.
// A Flight belongs to one request task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "transport/budget.h"

namespace corvane::transport::server {

struct ServerCounters {
  std::atomic<std::uint64_t> calls{0};                // finished requests
  std::atomic<std::uint64_t> refused{0};              // refused alone: concurrency, connection or handler cap
  std::atomic<std::uint64_t> connections_refused{0};  // sockets that found no connection permit
  std::atomic<std::uint64_t> failed{0};               // finished requests whose reply status is not 0
  std::atomic<std::uint64_t> in_flight{0};            // request tasks running
  std::atomic<std::uint64_t> peak_in_flight{0};       // the highest in_flight seen
  std::atomic<std::uint64_t> busy_nanos{0};           // request tasks' running time, summed
};

// What Server::stats reports, for this server only (the process-wide
// budgets are not included).
struct ServerStats {
  std::uint64_t calls = 0;
  std::uint64_t refused = 0;
  std::uint64_t connections_refused = 0;
  std::uint64_t failed = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t peak_in_flight = 0;
  std::uint64_t busy_ms = 0;              // busy_nanos in whole milliseconds, rounded down
  std::uint64_t connections = 0;          // connection permits in use
  std::uint64_t frames_in_flight = 0;
  std::uint64_t small_frame_bytes = 0;
  std::uint64_t bulk_frame_bytes = 0;
  std::uint64_t unacked_blob_refs = 0;
  std::uint64_t unacked_blob_bytes = 0;
};

// Reads the counters and budgets as they stand; not atomic across them.
// `connections` is the server's own connection semaphore of
// `connection_capacity` permits.
ServerStats read_stats(const ServerCounters& counters, const Semaphore& connections,
                       std::uint64_t connection_capacity, const FrameBudgets& frames,
                       const BlobReplyBudget& replies);

// Counts one request task from its start until it is dropped. The task
// calls complete() once it has counted the request itself (one call, and a
// failure when the reply status is not 0); a Flight dropped before that (the
// task ended by an exception or was destroyed) counts one call and one
// failure. Dropping it also takes the request out of in_flight, adds its
// running time to busy_nanos and gives the concurrency permit back.
class Flight {
 public:
  Flight(std::shared_ptr<ServerCounters> counters, std::optional<SemaphorePermit> permit);
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;
  ~Flight();

  // Counts the finished request (failed when `ok` is false) and ends the
  // flight at once: the concurrency permit is free before the reply is
  // written.
  void complete(bool ok);

 private:
  void finish();

  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<ServerCounters> counters_;
  std::optional<SemaphorePermit> permit_;
  bool counted_ = false;
  bool finished_ = false;
};

}  // namespace corvane::transport::server
