/*
 * Implements TestService. start() answers a "echo" call inline and a "pooled" call on a shared
 * blocking pool, and passes every other request to Service::start, which per the header runs
 * dispatch as a task. dispatch picks the reply first by operation, then by method name. "sleep"
 * parks on the gate notification, raced against the request's cancellation. The gate flag and
 * notification, plus the sleeper count guarded by a mutex and condition variable, let test threads
 * open the gate and wait for sleepers to arrive.
 */
#include "support/test_service.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "core/blocking_pool.h"
#include "core/coroutine_warnings.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::transport {

using proto::rpc::RpcStatus;

TestService::TestService() : methods_{"echo", "awaited_echo", "sleep", "fail", "blobs", "grow", "pooled"} {}

namespace {

// The kind of pool the Python-backed service runs its handlers on. Never
// destroyed: a response handed over on a pool thread may drop the last
// owner of a TestService there, and a pool cannot join itself.
core::BlockingPool& handler_threads() {
  // Heap-allocated and never deleted, with up to 8 threads shared by every TestService.
  static auto* pool = new core::BlockingPool("test-handlers", 8);
  return *pool;
}

}  // namespace

void TestService::start(ServiceRequest request, const asio::any_io_executor& loop, Responder responder) {
  // Only call operations can take the two fast paths, so batch requests always reach dispatch.
  const bool call = request.operation == static_cast<std::uint8_t>(proto::rpc::RpcOperation::call);
  if (call && request.method == "echo") {
    // Answered before start returns, on the loop, with no task of its own.
    dispatched_.fetch_add(1, std::memory_order_acq_rel);
    ServiceResponse response;
    response.body = *request.body;
    responder.respond(std::move(response));
    return;
  }
  if (!call || request.method != "pooled") {
    Service::start(std::move(request), loop, std::move(responder));
    return;
  }
  dispatched_.fetch_add(1, std::memory_order_acq_rel);
  // The task captures only the body and the responder, so the response is delivered on a pool
  // thread, not the loop.
  handler_threads().submit([body = std::move(request.body), r = std::move(responder)]() mutable {
    ServiceResponse response;
    response.body = *body;
    r.respond(std::move(response));
  });
}

void TestService::release_sleepers() {
  // The release store pairs with the acquire load in sleep. The flag is set before notifying, so a
  // sleeper armed earlier is woken and a later one sees the gate open.
  gate_open_.store(true, std::memory_order_release);
  gate_.notify_waiters();
}

void TestService::set_reply_blobs(std::vector<blob::BlobRef> blobs) {
  std::lock_guard<std::mutex> lock(mutex_);
  blobs_ = std::move(blobs);
}

bool TestService::wait_sleepers(std::uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate absorbs spurious wakeups. The call returns false if fewer than n sleepers
  // arrived before the timeout.
  return sleepers_changed_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

asio::awaitable<ServiceResponse> TestService::dispatch(ServiceRequest request) {
  dispatched_.fetch_add(1, std::memory_order_acq_rel);
  ServiceResponse response;
  // Checked before the method, so a batch request's method is ignored.
  if (request.operation == static_cast<std::uint8_t>(proto::rpc::RpcOperation::batch)) {
    response.body = *request.body;
    response.batch_index = request.batch;
    response.completed = request.batch;
    co_return response;
  }
  const std::string method = request.method.value_or("");
  if (method == "sleep") co_return co_await sleep(std::move(request));
  if (method == "fail") {
    std::string text(request.body->begin(), request.body->end());
    co_return error_response(RpcStatus::remote_error,
                             ServiceError::remote("ValueError", std::move(text), "Traceback: test"));
  }
  if (method == "blobs") {
    std::lock_guard<std::mutex> lock(mutex_);
    response.blobs = blobs_;
    co_return response;
  }
  if (method == "grow") {
    const std::string count(request.body->begin(), request.body->end());
    // A body of "3" gives "ggg". Text that is not a number makes std::stoull throw out of the
    // coroutine.
    response.body.assign(std::stoull(count), 'g');
    co_return response;
  }
  // "echo" and "pooled" reach this point only when dispatch is called directly, bypassing start().
  if (method == "echo" || method == "awaited_echo" || method == "pooled") {
    response.body = *request.body;
    co_return response;
  }
  co_return error_response(RpcStatus::method_not_found, ServiceError::method_not_found("no method " + method));
}

asio::awaitable<ServiceResponse> TestService::sleep(ServiceRequest request) {
  using namespace asio::experimental::awaitable_operators;
  // Armed before the gate is read, so an opening in between is not missed.
  core::NotifyTicket ticket = gate_.arm();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The sleeper is counted under mutex_, and the notification is sent after the lock is
    // released, so wait_sleepers sees each arrival.
    ++sleepers_;
  }
  sleepers_changed_.notify_all();
  if (!gate_open_.load(std::memory_order_acquire)) {
    // Named locals: g++ 12 destroys temporaries built inside co_await twice.
    auto opened = gate_.wait(ticket);
    auto cancelled = request.context.cancellation.wait();
    auto first = co_await (std::move(opened) || std::move(cancelled));
    // Index 1 is the cancellation branch of the || race. If the gate opened first, the request
    // echoes below.
    if (first.index() == 1) {
      co_return error_response(RpcStatus::internal, ServiceError::cancelled());
    }
  }
  ServiceResponse response;
  response.body = *request.body;
  co_return response;
}

}  // namespace corvane::transport
