/*
 * Tracks an RPC server's request statistics. A Flight raises in_flight and the peak when built. On
 * complete() or destruction it counts the call, lowers in_flight, adds the elapsed steady-clock
 * time to busy_nanos and drops its concurrency permit. The counted_ and finished_ flags make each
 * Flight count once, whichever of complete() and the destructor runs first. read_stats copies each
 * counter with a relaxed load.
 */
#include "transport/server/counters.h"

namespace corvane::transport::server {

Flight::Flight(std::shared_ptr<ServerCounters> counters, std::optional<SemaphorePermit> permit)
    : start_(std::chrono::steady_clock::now()), counters_(std::move(counters)), permit_(std::move(permit)) {
  // The peak is raised with a CAS loop. With in_flight going from 3 to 4 and peak at 3, the
  // exchange stores 4. If another task stored 5 first, the failed exchange reloads peak as 5 and
  // the loop stops, since 4 is not above it.
  std::uint64_t now = counters_->in_flight.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint64_t peak = counters_->peak_in_flight.load(std::memory_order_relaxed);
  while (now > peak && !counters_->peak_in_flight.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

Flight::~Flight() { finish(); }

void Flight::complete(bool ok) {
  if (!counted_) {
    counted_ = true;
    counters_->calls.fetch_add(1, std::memory_order_relaxed);
    // A repeated complete() counts nothing more.
    if (!ok) counters_->failed.fetch_add(1, std::memory_order_relaxed);
  }
  finish();
}

void Flight::finish() {
  if (finished_) return;
  finished_ = true;
  if (!counted_) {
    counted_ = true;
    counters_->calls.fetch_add(1, std::memory_order_relaxed);
    counters_->failed.fetch_add(1, std::memory_order_relaxed);
  }
  counters_->in_flight.fetch_sub(1, std::memory_order_relaxed);
  auto elapsed = std::chrono::steady_clock::now() - start_;
  std::uint64_t nanos = 0;
  // A zero or negative elapsed time adds nothing.
  if (elapsed.count() > 0) nanos = static_cast<std::uint64_t>(std::chrono::nanoseconds(elapsed).count());
  // Saturates rather than wraps when the sum would pass 2^64-1.
  std::uint64_t busy = counters_->busy_nanos.load(std::memory_order_relaxed);
  std::uint64_t sum;
  do {
    if (__builtin_add_overflow(busy, nanos, &sum)) sum = UINT64_MAX;
  } while (!counters_->busy_nanos.compare_exchange_weak(busy, sum, std::memory_order_relaxed));
  permit_.reset();
}

ServerStats read_stats(const ServerCounters& c, const Semaphore& connections, std::uint64_t connection_capacity,
                       const FrameBudgets& frames, const BlobReplyBudget& replies) {
  ServerStats s;
  s.calls = c.calls.load(std::memory_order_relaxed);
  s.refused = c.refused.load(std::memory_order_relaxed);
  s.connections_refused = c.connections_refused.load(std::memory_order_relaxed);
  s.failed = c.failed.load(std::memory_order_relaxed);
  s.in_flight = c.in_flight.load(std::memory_order_relaxed);
  s.peak_in_flight = c.peak_in_flight.load(std::memory_order_relaxed);
  s.busy_ms = c.busy_nanos.load(std::memory_order_relaxed) / 1000000;
  std::uint64_t free_connections = connections.available();
  // Free permits above the capacity give 0 rather than a wrapped difference.
  s.connections = connection_capacity > free_connections ? connection_capacity - free_connections : 0;
  s.frames_in_flight = frames.frames_in_use();
  s.small_frame_bytes = frames.small_bytes_in_use();
  s.bulk_frame_bytes = frames.bulk_bytes_in_use();
  auto usage = replies.usage();
  s.unacked_blob_refs = usage.references;
  s.unacked_blob_bytes = usage.bytes;
  return s;
}

}  // namespace corvane::transport::server
