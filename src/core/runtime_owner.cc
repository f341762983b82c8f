#include "core/runtime_owner.h"

#include <thread>

namespace corvane::core {

RuntimeOwner::~RuntimeOwner() {
  std::unique_ptr<Runtime> runtime = std::move(runtime_);
  if (!runtime) return;
  if (Runtime::in_worker_thread()) {
    std::thread([r = std::move(runtime)]() mutable { r.reset(); }).detach();
    return;
  }
  runtime.reset();
}

}  // namespace corvane::core
