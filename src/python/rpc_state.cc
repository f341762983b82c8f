#include "python/rpc_state.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/pid.h"
#include "python/args.h"
#include "python/barrier.h"
#include "python/deferred_release.h"
#include "python/module.h"
#include "python/pyref.h"
#include "python/rpc_call.h"
#include "transport/blob/blob.h"
#include "transport/budget.h"

namespace corvane::python {

std::atomic<bool> g_python_alive{true};

namespace {

// Numbers of the states built in this process; a forked child continues
// from its parent's count.
std::atomic<std::uint64_t> g_next_generation{1};

// GLOBAL: the current state. The mutex is the first lock of the RPC part,
// before any lock of the client. Both are leaked on purpose: no static
// destructor may run while the runtime's threads live.
std::mutex& global_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<RpcGlobal>& global_slot() {
  static auto* slot = new std::shared_ptr<RpcGlobal>;
  return *slot;
}

std::uint32_t current_pid() { return core::this_pid(); }

// A state built by another process (the parent of this one): its threads
// do not exist here, and its Asio objects share the parent's epoll sets.
// It is leaked, its client's descriptors closed without any lock, and the
// inherited blob owners and reply budgets given back.
void abandon_inherited(std::shared_ptr<RpcGlobal> state) {
  state->client.inner()->fds().close_all();
  new std::shared_ptr<RpcGlobal>(std::move(state));  // never released
  transport::blob::clear_inherited_rpc_blob_owners();
  transport::reset_blob_reply_budgets_after_fork();
}

// Called by CPython at the very end of finalization, when no Python runs
// any more and before exit() destroys the process's static objects: the
// loops stop, so that none of them is still running a handler that uses
// one of those objects (an error category, say) while it is destroyed.
// Only this process's own state; an inherited one's loops are the parent's.
void stop_runtime_at_exit() {
  std::shared_ptr<RpcGlobal> state;
  {
    std::lock_guard<std::mutex> lock(global_mutex());
    state = global_slot();
  }
  if (state && state->pid == current_pid()) state->runtime->shutdown_background();
}

asio::awaitable<Result<transport::client::Client, transport::CallError>> make_client() {
  co_return transport::client::Client::from_current();
}

sigset_t g_python_signal_mask;

Result<std::shared_ptr<RpcGlobal>, std::string> build_state() {
  // Before any thread of the state exists: none reads it before then.
  (void)::pthread_sigmask(SIG_BLOCK, nullptr, &g_python_signal_mask);
  auto state = std::make_shared<RpcGlobal>();
  try {
    state->runtime = std::make_unique<core::Runtime>(kRpcThreadName, kRpcWorkers);
  } catch (const std::system_error& e) {
    return err(std::string("cannot start the native RPC runtime: ") + e.code().message());
  }
  state->handlers =
      std::make_shared<core::BlockingPool>(kRpcThreadName, transport::kProcessServerRequests + kHandOverThreads);
  // The client belongs to the runtime it is made on: made on one of its
  // loops.
  auto made = state->runtime->block_on(state->runtime->loop(0), make_client());
  if (!made) {
    state->runtime->shutdown();
    return err(std::string(transport::client::kRuntimeStoppedText));
  }
  if (!*made) {
    std::string text = made->error().display();
    state->runtime->shutdown();
    return err(std::move(text));
  }
  state->client = std::move(*made).value();
  state->pid = current_pid();
  state->generation = g_next_generation.fetch_add(1, std::memory_order_relaxed);
  return state;
}

}  // namespace

const sigset_t& python_signal_mask() { return g_python_signal_mask; }

Result<std::shared_ptr<RpcGlobal>, std::string> current_global() {
  const std::uint32_t pid = current_pid();
  std::lock_guard<std::mutex> lock(global_mutex());
  std::shared_ptr<RpcGlobal>& slot = global_slot();
  if (slot && slot->pid == pid) return slot;
  if (slot) abandon_inherited(std::move(slot));
  slot.reset();
  auto built = build_state();
  if (!built) return built;
  slot = built.value();
  return built;
}

namespace {

// The state when there is one built by this process; never builds one. An
// inherited state is left for current_global to abandon: its client's
// locks may have been held by parent threads at fork().
std::shared_ptr<RpcGlobal> own_state_locked() {
  std::shared_ptr<RpcGlobal>& slot = global_slot();
  if (slot && slot->pid == current_pid()) return slot;
  return nullptr;
}

PyObject* rpc_shutdown(PyObject*, PyObject*) {
  drain_deferred_releases();
  g_python_alive.store(false, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(global_mutex());
  if (auto state = own_state_locked()) state->client.clear_pools();
  Py_RETURN_NONE;
}

// The child-side fork hook. In the process that built the live state (whose
// threads still serve its connections) it only turns delivery back on:
// closing descriptors under running loops could close a number another
// file has reused by then.
PyObject* rpc_reset_after_fork(PyObject*, PyObject*) {
  drain_deferred_releases();
  g_python_alive.store(true, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(global_mutex());
  std::shared_ptr<RpcGlobal>& slot = global_slot();
  if (slot && slot->pid == current_pid()) Py_RETURN_NONE;
  if (slot) abandon_inherited(std::move(slot));
  slot.reset();
  Py_RETURN_NONE;
}

PyObject* rpc_drop_endpoint(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("rpc_drop_endpoint", {{"endpoint", Conv::str}});
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  drain_deferred_releases();
  std::lock_guard<std::mutex> lock(global_mutex());
  if (auto state = own_state_locked()) state->client.drop_endpoint(a.get<std::string>(0));
  Py_RETURN_NONE;
}

PyObject* rpc_debug_clear_pools(PyObject*, PyObject*) {
  drain_deferred_releases();
  std::lock_guard<std::mutex> lock(global_mutex());
  if (auto state = own_state_locked()) state->client.clear_pools();
  Py_RETURN_NONE;
}

int set_u64(PyObject* dict, const char* key, std::uint64_t value) {
  PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
  if (!v) return -1;
  return PyDict_SetItemString(dict, key, v.get());
}

PyObject* rpc_debug_state(PyObject*, PyObject*) {
  drain_deferred_releases();
  auto got = current_global();
  if (!got) {
    PyErr_SetString(PyExc_RuntimeError, got.error().c_str());
    return nullptr;
  }
  const std::shared_ptr<RpcGlobal> state = std::move(got).value();
  // Taken after GLOBAL's mutex was released, holding only the reference.
  const transport::client::ClientStats s = state->client.stats();
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, std::uint64_t> fields[] = {
      {"pid", state->pid},
      {"generation", state->generation},
      {"pools", s.pools},
      {"idle_connections", s.idle_connections},
      {"connections", s.connections},
      {"tracked_connections", s.tracked_connections},
      {"in_flight", s.in_flight},
      {"connections_opened", s.connections_opened},
      {"connection_limit", s.connection_limit},
      {"endpoint_connection_limit", s.endpoint_connection_limit},
      {"connection_in_flight_limit", s.connection_in_flight_limit},
      {"endpoint_in_flight_limit", s.endpoint_in_flight_limit},
      {"process_in_flight_limit", s.process_in_flight_limit},
  };
  for (const auto& [key, value] : fields) {
    if (set_u64(dict.get(), key, value) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* rpc_debug_fds(PyObject*, PyObject*) {
  drain_deferred_releases();
  auto got = current_global();
  if (!got) {
    PyErr_SetString(PyExc_RuntimeError, got.error().c_str());
    return nullptr;
  }
  const std::vector<int> fds = got.value()->client.inner()->fds().snapshot();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(fds.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    PyObject* v = PyLong_FromLong(fds[i]);  // new reference, stolen by the list
    if (v == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// Each function's whole documentation is its text signature.
PyMethodDef g_shutdown = {"rpc_shutdown", method<rpc_shutdown>(), METH_NOARGS, "rpc_shutdown()\n--\n\n"};
PyMethodDef g_reset = {"rpc_reset_after_fork", method<rpc_reset_after_fork>(), METH_NOARGS,
                       "rpc_reset_after_fork()\n--\n\n"};
PyMethodDef g_drop = {"rpc_drop_endpoint", method<rpc_drop_endpoint>(), METH_VARARGS | METH_KEYWORDS,
                      "rpc_drop_endpoint(endpoint)\n--\n\n"};
PyMethodDef g_clear = {"rpc_debug_clear_pools", method<rpc_debug_clear_pools>(), METH_NOARGS,
                       "rpc_debug_clear_pools()\n--\n\n"};
PyMethodDef g_state = {"rpc_debug_state", method<rpc_debug_state>(), METH_NOARGS, "rpc_debug_state()\n--\n\n"};
PyMethodDef g_fds = {"rpc_debug_fds", method<rpc_debug_fds>(), METH_NOARGS, "rpc_debug_fds()\n--\n\n"};

int add_function(PyObject* module, PyMethodDef* def) {
  return add_export(module, def->ml_name, PyCFunction_NewEx(def, nullptr, nullptr));
}

}  // namespace

int install_rpc(PyObject* m) {
  static bool exit_registered = false;
  if (!exit_registered) {
    exit_registered = true;
    // Refused only past CPython's 32 registrations; the runtime then runs
    // until exit, as it would without this.
    (void)Py_AtExit(stop_runtime_at_exit);
  }
  constexpr std::pair<const char*, long> kConstants[] = {
      {"RPC_OUTCOME_REPLY", 0},
      {"RPC_OUTCOME_NOT_DELIVERED", 1},
      {"RPC_OUTCOME_UNKNOWN", 2},
      {"RPC_OUTCOME_CANCELLED", 3},
      {"RPC_STATUS_SUCCESS", 0},
      {"RPC_STATUS_METHOD_NOT_FOUND", 1},
      {"RPC_STATUS_FENCED", 2},
      {"RPC_STATUS_CALLER_FAULT", 3},
      {"RPC_STATUS_CONCURRENCY_REFUSED", 4},
      {"RPC_STATUS_REMOTE_ERROR", 5},
      {"RPC_STATUS_MALFORMED_PROTOCOL", 6},
      {"RPC_STATUS_INTERNAL", 7},
      {"RPC_PROTOCOL", 1},
      {"RPC_MAX_FRAME_BYTES", proto::rpc::kMaxFrameBytes},
  };
  for (const auto& [name, value] : kConstants) {
    if (add_export(m, name, PyLong_FromLong(value)) < 0) return -1;
  }
  if (install_rpc_outcome_types(m) < 0) return -1;
  if (install_rpc_server(m) < 0) return -1;
  if (install_rpc_calls(m) < 0) return -1;
  for (PyMethodDef* def : {&g_reset, &g_shutdown, &g_drop, &g_clear, &g_state, &g_fds}) {
    if (add_function(m, def) < 0) return -1;
  }
  return 0;
}

}  // namespace corvane::python
