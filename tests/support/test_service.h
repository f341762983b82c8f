// TestService: a C++ Service for the RPC server's tests and benchmarks.
//
//   "echo"   replies status 0 with the request body, from start() on the
//            loop before it returns (no task: the kind of service that needs
//            no waiting, and the server's own cost in the benchmarks).
//   "awaited_echo" the same from dispatch(), a task on the loop (the default
//            start()).
//   "sleep"  waits until release_sleepers() opens the gate, then echoes;
//            when the request is cancelled first (its connection closed), it
//            replies status 7 with the "Cancelled" error record.
//   "fail"   replies status 5 (remote_error) with the error record
//            {"ValueError", the body as text, "Traceback: test"}.
//   "blobs"  replies status 0 with an empty body and the BlobRefs set by
//            set_reply_blobs() (copied into every reply).
//   "grow"   replies status 0 with a body of N bytes 'g', N the body's
//            decimal text.
//   "pooled" echoes from a thread of a blocking pool (up to 8 threads, shared
//            by every TestService), the kind the Python-backed service runs
//            its handlers on: the response is handed over on that thread.
//   batch    (operation 1) replies status 0 with the body, batch_index = the
//            batch length and completed = the batch length.
//
// Contract: dispatch may run on any number of threads at once. A "sleep"
// request races the gate against its cancellation with ||, so it must be
// awaited on a single-threaded event loop or a strand. The observers and
// release_sleepers() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/notification.h"
#include "transport/service.h"

namespace corvane::transport {

class TestService final : public Service {
 public:
  TestService();

  const std::vector<std::string>& methods() const override { return methods_; }
  asio::awaitable<ServiceResponse> dispatch(ServiceRequest request) override;
  void start(ServiceRequest request, const asio::any_io_executor& loop, Responder responder) override;

  // Opens the gate for good: every "sleep" request waiting now or later
  // goes on.
  void release_sleepers();
  void set_reply_blobs(std::vector<blob::BlobRef> blobs);

  std::uint64_t dispatched() const { return dispatched_.load(std::memory_order_acquire); }
  // Blocks until at least `n` "sleep" requests have started waiting (in
  // total since construction), or `timeout` passes; returns whether they did.
  bool wait_sleepers(std::uint64_t n, std::chrono::milliseconds timeout);

 private:
  asio::awaitable<ServiceResponse> sleep(ServiceRequest request);

  const std::vector<std::string> methods_;
  std::atomic<std::uint64_t> dispatched_{0};
  std::atomic<bool> gate_open_{false};
  core::Notification gate_;

  // Guards sleepers_ and blobs_.
  std::mutex mutex_;
  std::condition_variable sleepers_changed_;
  std::uint64_t sleepers_ = 0;
  std::vector<blob::BlobRef> blobs_;
};

}  // namespace corvane::transport
