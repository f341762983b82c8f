// RuntimeOwner: the holder of an asynchronous runtime that may be dropped
// from anywhere, including from one of that runtime's own tasks.
//
// A server (or client) started on a runtime it owns keeps the runtime in a
// RuntimeOwner. Dropping the owner shuts the runtime down; when that happens
// on a worker thread of any runtime (the last reference let go inside a
// task), waiting for the runtime's threads there could wait for the calling
// thread itself, so the runtime is handed to a new detached thread that
// destroys it. Anywhere else the drop waits for the runtime's threads.
//
// Contract: one owner per runtime; the destructor may run on any thread.
#pragma once

#include <memory>

#include "core/runtime.h"

namespace corvane::core {

class RuntimeOwner {
 public:
  explicit RuntimeOwner(std::unique_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
  RuntimeOwner(const RuntimeOwner&) = delete;
  RuntimeOwner& operator=(const RuntimeOwner&) = delete;
  // Disposes of the runtime as the header says. Failing to start the
  // disposing thread ends the process (std::terminate): the runtime could
  // neither be waited for here nor elsewhere.
  ~RuntimeOwner();

  Runtime* get() const { return runtime_.get(); }

 private:
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace corvane::core
