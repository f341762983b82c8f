// NativeWait: the Python face of one membership CacheWaiter. Client makes
// them (count, departure and replacement waiters); Python cannot.
//
// A NativeWait may be used from several Python threads at once: wait()
// blocks with the interpreter lock released, while check() and close() run
// beside it; close() wakes every blocked wait() of the same object, which
// then returns WAIT_CLOSED. The object keeps its client's Shared alive.
//
// Every function here runs with the interpreter lock held.
#pragma once

#include <memory>
#include <string>

#include "membership/shared.h"
#include "membership/wait.h"
#include "python/compat.h"

namespace corvane::python {

// A new, open NativeWait over `condition` on pool `pool` of the client
// whose state is `shared`. Returns a new reference, or nullptr with an
// exception set.
// REQUIRES: the module function has run
PyObject* new_native_wait(std::shared_ptr<membership::Shared> shared, std::string pool,
                          membership::WaitCondition condition);

}  // namespace corvane::python
