// The process-wide RPC state behind the module's RPC part: one runtime of
// four event loops named "corvane-rpc", the growable pool the Python
// handlers of RpcServer run on, and the RPC client every call of the
// module goes through.
//
// Built lazily by the first of the entry points that need it (the call
// functions, RpcServer(...), rpc_debug_state, rpc_debug_fds) and never torn
// down while the process lives: its threads run until exit, and no static
// destructor ever races them. A state inherited through fork() (its pid is
// not the process's) is abandoned on the next use: its client's recorded
// descriptors are closed, the inherited blob owners and reply budgets are
// reset, and a new state with the next generation is built.
//
// Every function here but python_signal_mask() (a read of a value set before
// any thread that reads it existed) runs with the interpreter lock held;
// none releases it. GLOBAL's mutex is taken only with the interpreter lock held and never
// kept across a release of it, so a forking thread (which holds the
// interpreter lock) never leaves it locked in the child. The one exception
// is CPython's last call at the end of finalization (the runtime's loops
// are stopped there), when no Python thread is left to hold either.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/blocking_pool.h"
#include "core/runtime.h"
#include "proto/result.h"
#include "python/compat.h"
#include "transport/client/client.h"

namespace corvane::python {

inline constexpr std::size_t kRpcWorkers = 4;
inline constexpr const char* kRpcThreadName = "corvane-rpc";
// Threads of the handler pool beyond the handlers the RPC servers may run
// at once (transport::kProcessServerRequests): the hand-over of
// asynchronous outcomes, of which one runs at a time, finds a thread even
// while every handler waits, and so does a handler that waits for such an
// outcome.
inline constexpr std::size_t kHandOverThreads = 1;

struct RpcGlobal {
  // Declared first so they outlive whatever the client's tasks hold: the
  // state is never destroyed, but a failed build drops these again.
  std::unique_ptr<core::Runtime> runtime;
  // The threads that run Python for the transport: the RpcServers' handler
  // queue drainers (each running every request queued under one take of
  // the interpreter lock, several at once when handlers block) and the
  // hand-over of asynchronous call outcomes to Python.
  std::shared_ptr<core::BlockingPool> handlers;
  transport::client::Client client{nullptr};  // set by the build, never empty afterwards
  std::uint64_t generation = 0;
  std::uint32_t pid = 0;
};

// The signal mask of the thread that started the RPC runtime (an
// application thread), as it was then: the threads of `handlers` take no
// signal while they wait, but run Python (handlers, the hand-over of
// outcomes) with this mask, which the processes and threads that Python
// starts inherit. (A hand-over the pool refused runs on a loop thread,
// with every signal blocked.)
const sigset_t& python_signal_mask();

// Delivery of asynchronous call outcomes to Python: true at load, false
// after rpc_shutdown(), true again after rpc_reset_after_fork(). Relaxed.
extern std::atomic<bool> g_python_alive;

// The current state, building it first when there is none or when it was
// inherited through fork(); the error text is for a RuntimeError.
Result<std::shared_ptr<RpcGlobal>, std::string> current_global();

// Registers the RPC part of the module in its fixed order.
int install_rpc(PyObject* module);

// Parts registered by install_rpc, each in its own file.
int install_rpc_server(PyObject* module);  // RpcServer (rpc_server.cc)

}  // namespace corvane::python
