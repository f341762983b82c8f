/*
 * Destroys the owned runtime here, or on a new detached thread when dropped on a runtime worker
 * thread.
 */
#include "core/runtime_owner.h"

#include "core/thread_start.h"

namespace corvane::core {

RuntimeOwner::~RuntimeOwner() {
  // Moving the runtime out first leaves runtime_ empty before any destruction begins.
  std::unique_ptr<Runtime> runtime = std::move(runtime_);
  if (!runtime) return;
  if (Runtime::in_worker_thread()) {
    start_thread([r = std::move(runtime)]() mutable { r.reset(); }).detach();
    return;
  }
  runtime.reset();
}

}  // namespace corvane::core
