/*
 * Destroys the owned runtime, never from one of that runtime's own worker threads.
 */
#include "transport/runtime_owner.h"

#include <thread>

namespace corvane::transport {

RuntimeOwner::~RuntimeOwner() {
  std::unique_ptr<core::Runtime> runtime = std::move(runtime_);
  if (!runtime) return;
  if (core::Runtime::in_worker_thread()) {
    // A detached thread destroys it instead; this destructor returns without waiting.
    std::thread([r = std::move(runtime)]() mutable { r.reset(); }).detach();
    return;
  }
  runtime.reset();
}

}  // namespace corvane::transport
