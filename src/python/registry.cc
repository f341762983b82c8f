// serve_registry(listen, ttl_ms): hosts the registry server in this process.
//
// The registry runs on a runtime of its own while the calling thread waits
// with the interpreter lock released, in slices of kWaitSliceMs: between
// slices it takes the lock back and runs the signal handlers, so Ctrl-C
// reaches a process that serves a registry. An exception from a handler
// (KeyboardInterrupt, say) stops the registry: the runtime is shut down and
// destroyed, which closes the listener and every connection, and then the
// exception propagates.
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <asio/co_spawn.hpp>

#include "core/runtime.h"
#include "net/io_error.h"
#include "python/args.h"
#include "python/barrier.h"
#include "python/gil.h"
#include "python/module.h"
#include "python/sliced_wait.h"
#include "registry/run.h"

namespace corvane::python {

namespace {

// Members beat at ttl/4 and no faster than every 50 ms, so a shorter lease
// would expire members between two of their beats.
constexpr std::uint64_t kMinTtlMs = 200;

// Prints the bound address as one line and flushes it at once: whoever
// started this process reads the line to learn the port.
void announce(const std::string& address) {
  std::fputs((address + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// How the runner's task ended, handed from the loop that ran it to the
// thread waiting in serve_registry.
struct Outcome {
  std::mutex mu;  // a leaf lock: guards the three fields below
  std::condition_variable cv;
  bool done = false;
  std::error_code result;
  std::exception_ptr failure;
};

// Waits at most one slice for the runner; true once it has ended.
bool wait_slice(Outcome& outcome) {
  std::unique_lock<std::mutex> lock(outcome.mu);
  return outcome.cv.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs), [&] { return outcome.done; });
}

// The failure text of an ended runner, or an empty string if it ended
// without an error. An exception that escaped it is rethrown.
std::string failure_text(Outcome& outcome) {
  std::lock_guard<std::mutex> lock(outcome.mu);
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return outcome.result ? net::io_error_text(outcome.result) : std::string();
}

PyObject* serve_registry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("serve_registry", {{"listen", Conv::str}, {"ttl_ms", Conv::u64}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::string& listen = a.get<std::string>(0);
  const std::uint64_t ttl_ms = a.get<std::uint64_t>(1);
  if (ttl_ms < kMinTtlMs) {
    const std::string text = "--ttl-ms " + std::to_string(ttl_ms) + " is below the " + std::to_string(kMinTtlMs) +
                             "ms floor: clients beat at ttl/4 and no faster than every 50ms, so members would "
                             "expire between heartbeats and the roster would flap";
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
  }

  auto outcome = std::make_shared<Outcome>();
  std::string build_failure;
  std::unique_ptr<core::Runtime> runtime = without_gil([&]() -> std::unique_ptr<core::Runtime> {
    try {
      auto built = std::make_unique<core::Runtime>("corvane-registry");
      auto task = registry::run(listen, ttl_ms, announce);
      asio::co_spawn(built->next_loop().executor(), std::move(task),
                     [outcome](std::exception_ptr e, std::error_code result) {
                       std::lock_guard<std::mutex> lock(outcome->mu);
                       outcome->done = true;
                       outcome->result = result;
                       outcome->failure = e;
                       outcome->cv.notify_all();
                     });
      return built;
    } catch (const std::system_error& e) {
      build_failure = net::io_error_text(e.code());
      return nullptr;
    }
  });
  if (!runtime) {
    PyErr_SetString(PyExc_RuntimeError, build_failure.c_str());
    return nullptr;
  }

  // `listen` stays alive (the argument storage) for the whole call; the
  // runner took its own copy anyway.
  bool interrupted = false;
  for (;;) {
    if (without_gil([&] { return wait_slice(*outcome); })) break;
    if (PyErr_CheckSignals() < 0) {
      interrupted = true;
      break;
    }
  }
  // Stops the loops, joins the threads and destroys every task: the
  // listener and each connection are closed before this returns. The
  // pending exception (if any) stays set across the released stretch.
  without_gil([&] { runtime.reset(); });
  if (interrupted) return nullptr;
  const std::string failure = failure_text(*outcome);
  if (!failure.empty()) {
    PyErr_SetString(PyExc_RuntimeError, failure.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_serve_registry = {
    "serve_registry", method<serve_registry>(), METH_VARARGS | METH_KEYWORDS,
    "serve_registry(listen, ttl_ms)\n--\n\nRun the registry in this process.\n\n"
    "Blocks until the registry fails to start (RuntimeError) or a signal handler raises: "
    "Ctrl-C (KeyboardInterrupt) stops the registry, closes its listener and every connection, "
    "and propagates. Signal handlers run in the main thread only, so call it there to stop it with Ctrl-C."};

}  // namespace

int install_registry(PyObject* module) {
  return add_export(module, "serve_registry", PyCFunction_NewEx(&g_serve_registry, nullptr, nullptr));
}

}  // namespace corvane::python
