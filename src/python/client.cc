// Client: construction, lifecycle (start, leave, abandon), the watch list,
// publication, the bell's wake descriptors, what the registry said, stats,
// and the beat-based waits. Every member runs with the interpreter lock
// held except where a comment says it is released: the one beat of
// start(), the final beat of leave(), and the three beat waits. The
// heartbeat runtime's threads never take the interpreter lock, which is
// what makes shutting a runtime down with the lock held safe.
#include "python/client.h"

#include <structmember.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "membership/heartbeat.h"
#include "membership/siphash.h"
#include "proto/text.h"
#include "proto/value.h"
#include "python/convert.h"
#include "python/module.h"
#include "python/pyref.h"
#include "python/sliced_wait.h"

namespace corvane::python {

namespace {

using membership::Millis;
namespace heartbeat = membership::heartbeat;

// Mixed into every selection seed; one value per constructor call in this
// process.
std::atomic<std::uint64_t> g_selection_nonce{0};

PyTypeObject* g_client_type = nullptr;  // strong reference, kept for the process

// The seed of a client's selection state: SipHash-1-3 (zero keys) over the
// process id, the member's id and incarnation, the monotonic clock's reading
// and a process-wide nonce, so that clients of one process (and processes of
// one host) draw different sequences.
std::uint64_t selection_seed(std::uint64_t id, std::uint64_t incarnation) {
  const std::uint64_t nonce = g_selection_nonce.fetch_add(1, std::memory_order_relaxed);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto pid = static_cast<std::int32_t>(getpid());
  const auto seconds = static_cast<std::int64_t>(now.tv_sec);
  const auto nanos = static_cast<std::uint32_t>(now.tv_nsec);

  std::uint8_t message[40];
  std::size_t at = 0;
  auto put = [&](std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) message[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(static_cast<std::uint32_t>(pid), 4);
  put(id, 8);
  put(incarnation, 8);
  put(static_cast<std::uint64_t>(seconds), 8);
  put(nanos, 4);
  put(nonce, 8);
  membership::SipHasher13 hasher;
  hasher.write(std::span<const std::uint8_t>(message, at));
  return hasher.finish();
}

// A budget in milliseconds as a steady-clock duration, saturating (a budget
// of 2^64-1 ms does not fit in signed nanoseconds).
heartbeat::Duration budget_duration(std::uint64_t ms) {
  using Ns = heartbeat::Duration;
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(Ns::max().count()) / static_cast<std::uint64_t>(std::nano::den / std::milli::den);
  if (ms >= kMaxMs) return Ns::max();
  return std::chrono::duration_cast<Ns>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

ClientObject* self_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self); }

PyObject* py_str(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Drops a runtime taken out of a slot built by process `pid`, waiting for its
// worker threads; a runtime inherited through fork() is abandoned instead
// (its threads do not exist here and waiting for them would never end).
void drop_runtime(std::shared_ptr<core::Runtime> runtime, pid_t pid) {
  if (!runtime) return;
  if (pid != getpid()) {
    runtime->abandon();
    return;
  }
  runtime->shutdown();
}

// ---- construction and destruction --------------------------------------------

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"endpoint", "pool", "id",      "incarnation", "policy",      "slot",
                                   "size",     "url",  "methods", "exclusive",   "coalesce_ms", nullptr};
  // All borrowed from the arguments.
  PyObject *endpoint_o = nullptr, *pool_o = nullptr, *id_o = nullptr, *incarnation_o = nullptr,
           *policy_o = nullptr, *slot_o = nullptr, *size_o = nullptr, *url_o = nullptr, *methods_o = nullptr,
           *exclusive_o = nullptr, *coalesce_o = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|OOOOOO:Client", const_cast<char**>(keywords), &endpoint_o,
                                   &pool_o, &id_o, &incarnation_o, &policy_o, &slot_o, &size_o, &url_o, &methods_o,
                                   &exclusive_o, &coalesce_o)) {
    return nullptr;
  }
  auto endpoint = arg_str(endpoint_o, "endpoint");
  if (!endpoint) return nullptr;
  auto pool = arg_str(pool_o, "pool");
  if (!pool) return nullptr;
  auto id = arg_u64(id_o, "id");
  if (!id) return nullptr;
  auto incarnation = arg_u64(incarnation_o, "incarnation");
  if (!incarnation) return nullptr;
  auto policy = arg_str(policy_o, "policy");
  if (!policy) return nullptr;
  auto slot = arg_opt_u64(slot_o, "slot");
  if (!slot) return nullptr;
  auto size = arg_opt_u64(size_o, "size");
  if (!size) return nullptr;
  auto url = arg_opt_str(url_o, "url");
  if (!url) return nullptr;
  std::vector<std::string> methods;
  if (methods_o != nullptr && methods_o != Py_None) {
    auto list = arg_str_list(methods_o, "methods");
    if (!list) return nullptr;
    methods = std::move(*list);
  }
  bool exclusive = false;
  if (exclusive_o != nullptr) {
    auto b = arg_bool(exclusive_o, "exclusive");
    if (!b) return nullptr;
    exclusive = *b;
  }
  std::uint64_t coalesce_ms = 50;
  if (coalesce_o != nullptr) {
    auto v = arg_u64(coalesce_o, "coalesce_ms");
    if (!v) return nullptr;
    coalesce_ms = *v;
  }

  std::shared_ptr<membership::Shared> shared;
  try {
    shared = membership::Shared::create(std::move(*endpoint), std::move(*pool), *id, *incarnation,
                                        std::move(*policy), *slot, *size, std::move(*url), std::move(methods),
                                        exclusive, coalesce_ms);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  const std::uint64_t seed = selection_seed(*id, *incarnation);

  PyObject* obj = type->tp_alloc(type, 0);  // new reference, or nullptr
  if (obj == nullptr) return nullptr;
  ClientObject* self = self_of(obj);
  new (&self->core) ClientCore();
  self->weakrefs = nullptr;
  self->core.shared = std::move(shared);
  self->core.selection.state = seed;
  return obj;
}

void client_dealloc(PyObject* obj) {
  ClientObject* self = self_of(obj);
  PyTypeObject* type = Py_TYPE(obj);  // borrowed; released last
  if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(obj);
  std::shared_ptr<core::Runtime> runtime;
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(self->core.heartbeat.mu);
    runtime = std::move(self->core.heartbeat.runtime);
    pid = self->core.heartbeat.pid;
  }
  // With the interpreter lock held, as the heartbeat threads never take it.
  drop_runtime(std::move(runtime), pid);
  self->core.~ClientCore();
  type->tp_free(obj);
  Py_DECREF(type);
}

// ---- lifecycle -------------------------------------------------------------------

PyObject* client_start(PyObject* self_o, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"budget_ms", nullptr};
  PyObject* budget_o = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:start", const_cast<char**>(keywords), &budget_o)) return nullptr;
  std::uint64_t budget_ms = 5000;
  if (budget_o != nullptr) {
    auto v = arg_u64(budget_o, "budget_ms");
    if (!v) return nullptr;
    budget_ms = *v;
  }
  if (budget_ms == 0) budget_ms = 1;
  ClientObject* self = self_of(self_o);
  // This call's own reference: the object may lose its last other holder
  // while the lock is released.
  std::shared_ptr<membership::Shared> shared = self->core.shared;

  std::shared_ptr<core::Runtime> runtime;
  try {
    runtime = heartbeat::spawn(shared);
  } catch (const std::exception& e) {
    return raise_impossible(e.what());
  }

  bool acknowledged = false;
  std::string failure;
  Py_BEGIN_ALLOW_THREADS try {
    acknowledged = heartbeat::beat_once(*runtime, shared, budget_duration(budget_ms), true);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  Py_END_ALLOW_THREADS

  std::shared_ptr<core::Runtime> old;
  pid_t old_pid = 0;
  {
    std::lock_guard<std::mutex> lock(self->core.heartbeat.mu);
    old = std::exchange(self->core.heartbeat.runtime, runtime);
    old_pid = std::exchange(self->core.heartbeat.pid, getpid());
    // Shut down under the slot's mutex, so that a concurrent leave() or
    // abandon() waits for it.
    drop_runtime(std::move(old), old_pid);
  }
  if (!failure.empty()) return raise_impossible(failure.c_str());
  return PyBool_FromLong(acknowledged ? 1 : 0);
}

PyObject* client_leave(PyObject* self_o, PyObject*) {
  ClientObject* self = self_of(self_o);
  std::shared_ptr<membership::Shared> shared = self->core.shared;
  shared->leaving.store(true, std::memory_order_release);
  std::shared_ptr<core::Runtime> runtime;
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(self->core.heartbeat.mu);
    runtime = std::move(self->core.heartbeat.runtime);
    pid = self->core.heartbeat.pid;
  }
  if (!runtime) Py_RETURN_NONE;
  if (pid != getpid()) {
    // Inherited through fork(): no thread would ever run the final beat.
    runtime->abandon();
    Py_RETURN_NONE;
  }
  if (shared->beats_ok.load(std::memory_order_acquire) > 0) {
    std::string failure;
    Py_BEGIN_ALLOW_THREADS try {
      (void)heartbeat::beat_once(*runtime, shared, budget_duration(heartbeat::kLeaveBudgetMs), false);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    Py_END_ALLOW_THREADS
    if (!failure.empty()) {
      runtime->shutdown_background();
      return raise_impossible(failure.c_str());
    }
  }
  runtime->shutdown_background();
  Py_RETURN_NONE;
}

PyObject* client_abandon(PyObject* self_o, PyObject*) {
  ClientObject* self = self_of(self_o);
  std::shared_ptr<core::Runtime> runtime;
  {
    std::lock_guard<std::mutex> lock(self->core.heartbeat.mu);
    runtime = std::move(self->core.heartbeat.runtime);
  }
  // Forgotten without joining or destroying anything: in a forked child the
  // io_context and its epoll set belong to the parent. Done before the
  // descriptors are closed, so that in the process that built it (where
  // abandoning also stops the threads) the loop stops using them first.
  if (runtime) runtime->abandon();
  self->core.shared->registry_fds.close_all();
  Py_RETURN_NONE;
}

// ---- the watch list ---------------------------------------------------------------

PyObject* client_watch(PyObject* self_o, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pools", nullptr};
  PyObject* pools_o = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:watch", const_cast<char**>(keywords), &pools_o)) return nullptr;
  auto pools = arg_str_list(pools_o, "pools");
  if (!pools) return nullptr;
  membership::Shared& shared = shared_of(self_of(self_o));
  bool appended = false;
  {
    auto watch = shared.watch.lock();
    for (auto& name : *pools) {
      if (std::find(watch->begin(), watch->end(), name) != watch->end()) continue;
      if (watch->size() >= membership::kMaxWatchedPools) {
        const std::string quoted = proto::debug_quoted(name);
        PyErr_Format(PyExc_RuntimeError,
                     "cannot watch %s: already subscribed to %zu pools, the limit is %zu including your own. "
                     "Look up fewer pool names, or split the work across processes.",
                     quoted.c_str(), watch->size(), membership::kMaxWatchedPools);
        return nullptr;
      }
      watch->push_back(std::move(name));
      appended = true;
    }
  }
  // Once, after the lock: the next beat carries the whole new list.
  if (appended) shared.heartbeat_wake.notify_one();
  Py_RETURN_NONE;
}

// ---- publication ----------------------------------------------------------------------

PyObject* client_set_state(PyObject* self_o, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"state_msgpack", "ready", nullptr};
  PyObject *state_o = nullptr, *ready_o = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_state", const_cast<char**>(keywords), &state_o, &ready_o)) {
    return nullptr;
  }
  auto bytes = arg_bytes(state_o, "state_msgpack");
  if (!bytes) return nullptr;
  auto ready = arg_bool(ready_o, "ready");
  if (!ready) return nullptr;
  auto state = decode_value(*bytes, "state");
  if (!state) return nullptr;
  const bool changed = shared_of(self_of(self_o)).set_state(std::move(*state), *ready);
  return PyBool_FromLong(changed ? 1 : 0);
}

PyObject* client_set_state_only(PyObject* self_o, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"state_msgpack", nullptr};
  PyObject* state_o = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_state_only", const_cast<char**>(keywords), &state_o)) {
    return nullptr;
  }
  auto bytes = arg_bytes(state_o, "state_msgpack");
  if (!bytes) return nullptr;
  auto state = decode_value(*bytes, "state");
  if (!state) return nullptr;
  const bool changed = shared_of(self_of(self_o)).set_state_only(std::move(*state));
  return PyBool_FromLong(changed ? 1 : 0);
}

PyObject* client_set_url(PyObject* self_o, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"url", nullptr};
  PyObject* url_o = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:set_url", const_cast<char**>(keywords), &url_o)) return nullptr;
  auto url = arg_opt_str(url_o, "url");
  if (!url) return nullptr;
  (void)shared_of(self_of(self_o)).set_url(std::move(*url));
  Py_RETURN_NONE;
}

PyObject* client_publish_versions(PyObject* self_o, PyObject*) {
  membership::Shared& shared = shared_of(self_of(self_o));
  std::uint64_t local = 0;
  std::uint64_t acked = 0;
  {
    auto published = shared.published.lock();
    local = published->publication;
    acked = shared.acked_publication.load(std::memory_order_acquire);
  }
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(local), static_cast<unsigned long long>(acked));
}

PyObject* client_is_ready(PyObject* self_o, PyObject*) {
  const bool ready = shared_of(self_of(self_o)).published.lock()->ready;
  return PyBool_FromLong(ready ? 1 : 0);
}

// ---- what the registry said ------------------------------------------------------------

PyObject* client_registry(PyObject* self_o, PyObject*) {
  membership::Shared& shared = shared_of(self_of(self_o));
  const std::uint64_t protocol = shared.protocol.load(std::memory_order_acquire);
  const std::string version = shared.version.get();
  PyRef text = PyRef::steal(py_str(version));
  if (!text) return nullptr;
  return Py_BuildValue("(KO)", static_cast<unsigned long long>(protocol), text.get());
}

PyObject* client_refused(PyObject* self_o, PyObject*) { return py_str(shared_of(self_of(self_o)).refused.get()); }

PyObject* client_last_error(PyObject* self_o, PyObject*) {
  return py_str(shared_of(self_of(self_o)).last_error.get());
}

PyObject* client_get_accepted(PyObject* self_o, void*) {
  return PyBool_FromLong(shared_of(self_of(self_o)).accepted.load(std::memory_order_acquire) ? 1 : 0);
}

PyObject* client_get_silence_ms(PyObject* self_o, void*) {
  return PyLong_FromUnsignedLongLong(shared_of(self_of(self_o)).silence_ms());
}

// Sets dict[key] = value for an unsigned count; -1 with an exception set on failure.
int put_u64(PyObject* dict, const char* key, std::uint64_t value) {
  PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
  if (!v) return -1;
  return PyDict_SetItemString(dict, key, v.get());
}

PyObject* client_stats(PyObject* self_o, PyObject*) {
  membership::Shared& shared = shared_of(self_of(self_o));
  const std::uint64_t beats_ok = shared.beats_ok.load(std::memory_order_acquire);
  const std::uint64_t beats_failed = shared.beats_failed.load(std::memory_order_acquire);
  const std::uint64_t interval_ms = shared.interval_ms.load(std::memory_order_acquire);
  const std::uint64_t coalesce_ms = shared.coalesce_ms;
  const std::uint64_t effective = std::min({coalesce_ms, interval_ms, heartbeat::kMaxCoalesceMs});
  const std::uint64_t silence_ms = shared.silence_ms();
  const std::uint64_t short_polls = shared.short_polls.load(std::memory_order_acquire);
  const std::uint64_t wakeups = shared.watch_wakeups.load(std::memory_order_acquire);
  std::uint64_t state_bytes = 0;
  std::uint64_t pool_revision = 0;
  std::uint64_t watched = 0;
  {
    // Published, then the pools read side, then the watch list.
    auto published = shared.published.lock();
    state_bytes = proto::json_text_length(published->state);
    auto pools = shared.read_pools();
    if (const membership::CachedPool* own = pools.find(shared.pool)) pool_revision = own->version();
    watched = shared.watch.lock()->size();
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, std::uint64_t> entries[] = {
      {"beats_ok", beats_ok},
      {"beats_failed", beats_failed},
      {"interval_ms", interval_ms},
      {"coalesce_ms", coalesce_ms},
      {"effective_coalesce_ms", effective},
      {"silence_ms", silence_ms},
      {"short_polls", short_polls},
      {"watch_wakeups", wakeups},
      {"state_bytes", state_bytes},
      {"pool_revision", pool_revision},
      {"watched_pools", watched},
  };
  for (const auto& [key, value] : entries) {
    if (put_u64(dict.get(), key, value) < 0) return nullptr;
  }
  return dict.release();
}

// ---- wake descriptors ----------------------------------------------------------------------

PyObject* client_add_wake_fd(PyObject* self_o, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fd", nullptr};
  PyObject* fd_o = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_wake_fd", const_cast<char**>(keywords), &fd_o)) return nullptr;
  auto fd = arg_i32(fd_o, "fd");
  if (!fd) return nullptr;
  // A negative number is kept but never written (the bell skips it).
  shared_of(self_of(self_o)).add_wake_fd(*fd);
  Py_RETURN_NONE;
}

PyObject* client_drop_wake_fd(PyObject* self_o, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fd", nullptr};
  PyObject* fd_o = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:drop_wake_fd", const_cast<char**>(keywords), &fd_o)) {
    return nullptr;
  }
  auto fd = arg_i32(fd_o, "fd");
  if (!fd) return nullptr;
  shared_of(self_of(self_o)).drop_wake_fd(*fd);
  Py_RETURN_NONE;
}

PyObject* client_wake(PyObject* self_o, PyObject*) {
  shared_of(self_of(self_o)).ring();
  Py_RETURN_NONE;
}

// ---- beat waits -----------------------------------------------------------------------------

PyObject* client_wait_registered(PyObject* self_o, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"timeout_ms", nullptr};
  PyObject* timeout_o = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:wait_registered", const_cast<char**>(keywords), &timeout_o)) {
    return nullptr;
  }
  auto timeout_ms = arg_u64(timeout_o, "timeout_ms");
  if (!timeout_ms) return nullptr;
  std::shared_ptr<membership::Shared> shared = self_of(self_o)->core.shared;
  const SlicedWait r = wait_in_slices(*timeout_ms, [&](Millis slice) { return shared->wait_registered(slice); });
  if (r == SlicedWait::interrupted) return nullptr;
  return PyBool_FromLong(r == SlicedWait::done ? 1 : 0);
}

PyObject* client_wait_publication(PyObject* self_o, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"wanted", "timeout_ms", nullptr};
  PyObject *wanted_o = nullptr, *timeout_o = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:wait_publication", const_cast<char**>(keywords), &wanted_o,
                                   &timeout_o)) {
    return nullptr;
  }
  auto wanted = arg_u64(wanted_o, "wanted");
  if (!wanted) return nullptr;
  auto timeout_ms = arg_u64(timeout_o, "timeout_ms");
  if (!timeout_ms) return nullptr;
  std::shared_ptr<membership::Shared> shared = self_of(self_o)->core.shared;
  const SlicedWait r = wait_in_slices(*timeout_ms, [&](Millis slice) {
    shared->wait_publication(*wanted, slice);
    return shared->acked_publication.load(std::memory_order_acquire) >= *wanted ||
           !shared->accepted.load(std::memory_order_acquire);
  });
  if (r == SlicedWait::interrupted) return nullptr;
  const std::uint64_t acked = shared->acked_publication.load(std::memory_order_acquire);
  const bool admitted = shared->accepted.load(std::memory_order_acquire);
  return Py_BuildValue("(KO)", static_cast<unsigned long long>(acked), admitted ? Py_True : Py_False);
}

// ---- diagnostics ----------------------------------------------------------------------------

PyObject* client_debug_registry_fds(PyObject* self_o, PyObject*) {
  const std::vector<int> fds = shared_of(self_of(self_o)).registry_fds.snapshot();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(fds.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    PyObject* item = PyLong_FromLong(fds[i]);  // new reference
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

PyObject* client_debug_registry_transport(PyObject* self_o, PyObject*) {
  membership::Shared& shared = shared_of(self_of(self_o));
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (put_u64(dict.get(), "connections", shared.connections.load(std::memory_order_acquire)) < 0) return nullptr;
  if (put_u64(dict.get(), "reuses", shared.reuses.load(std::memory_order_acquire)) < 0) return nullptr;
  return dict.release();
}

PyObject* client_debug_beat_revision(PyObject* self_o, PyObject*) {
  return PyLong_FromUnsignedLongLong(shared_of(self_of(self_o)).beat_revision());
}

PyObject* client_debug_wait_beat_revision(PyObject* self_o, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"since", "timeout_ms", nullptr};
  PyObject *since_o = nullptr, *timeout_o = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:debug_wait_beat_revision", const_cast<char**>(keywords),
                                   &since_o, &timeout_o)) {
    return nullptr;
  }
  auto since = arg_u64(since_o, "since");
  if (!since) return nullptr;
  auto timeout_ms = arg_u64(timeout_o, "timeout_ms");
  if (!timeout_ms) return nullptr;
  std::shared_ptr<membership::Shared> shared = self_of(self_o)->core.shared;
  std::uint64_t current = *since;
  const SlicedWait r = wait_in_slices(*timeout_ms, [&](Millis slice) {
    current = shared->wait_beat_revision(*since, slice);
    return current != *since;
  });
  if (r == SlicedWait::interrupted) return nullptr;
  return PyLong_FromUnsignedLongLong(current);
}

// ---- the type ---------------------------------------------------------------------------------

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

const PyMethodDef kLifecycleMethods[] = {
    {"start", as_cfunction(client_start), kArgs,
     "start($self, /, budget_ms=5000)\n--\n\nStart the heartbeat and send one beat; True once the registry answered."},
    {"leave", as_cfunction(client_leave), METH_NOARGS,
     "leave($self, /)\n--\n\nLeave the pool: one final beat when the registry ever answered, then stop."},
    {"abandon", as_cfunction(client_abandon), METH_NOARGS,
     "abandon($self, /)\n--\n\nIn a forked child: close the inherited registry sockets and forget the heartbeat."},
    {"watch", as_cfunction(client_watch), kArgs, "watch($self, /, pools)\n--\n\nAdd pools to the watch list."},
    {"set_state", as_cfunction(client_set_state), kArgs,
     "set_state($self, /, state_msgpack, ready)\n--\n\nPublish a state and the ready flag; True when it changed."},
    {"set_state_only", as_cfunction(client_set_state_only), kArgs,
     "set_state_only($self, /, state_msgpack)\n--\n\nPublish a state; True when it changed."},
    {"set_url", as_cfunction(client_set_url), kArgs, "set_url($self, /, url=None)\n--\n\nPublish a URL (or none)."},
    {"publish_versions", as_cfunction(client_publish_versions), METH_NOARGS,
     "publish_versions($self, /)\n--\n\n(local publication revision, revision the registry acknowledged)."},
    {"is_ready", as_cfunction(client_is_ready), METH_NOARGS, "is_ready($self, /)\n--\n\nThe published ready flag."},
    {"registry", as_cfunction(client_registry), METH_NOARGS,
     "registry($self, /)\n--\n\n(protocol number, version text) of the last acknowledgement."},
    {"add_wake_fd", as_cfunction(client_add_wake_fd), kArgs,
     "add_wake_fd($self, /, fd)\n--\n\nWrite one byte to fd on every ring of the bell."},
    {"drop_wake_fd", as_cfunction(client_drop_wake_fd), kArgs,
     "drop_wake_fd($self, /, fd)\n--\n\nStop writing to fd; call it before closing fd."},
    {"wake", as_cfunction(client_wake), METH_NOARGS, "wake($self, /)\n--\n\nRing the bell."},
    {"refused", as_cfunction(client_refused), METH_NOARGS,
     "refused($self, /)\n--\n\nThe registry's refusal text, or an empty string."},
    {"last_error", as_cfunction(client_last_error), METH_NOARGS,
     "last_error($self, /)\n--\n\nThe text of the last failed beat, or an empty string."},
    {"stats", as_cfunction(client_stats), METH_NOARGS, "stats($self, /)\n--\n\nThe heartbeat's counters."},
    {"wait_registered", as_cfunction(client_wait_registered), kArgs,
     "wait_registered($self, /, timeout_ms)\n--\n\nWait for the first acknowledgement; True once one arrived."},
    {"wait_publication", as_cfunction(client_wait_publication), kArgs,
     "wait_publication($self, /, wanted, timeout_ms)\n--\n\nWait until the registry acknowledged publication "
     "`wanted`; (acknowledged revision, admitted)."},
    {"debug_registry_fds", as_cfunction(client_debug_registry_fds), METH_NOARGS,
     "debug_registry_fds($self, /)\n--\n\nThe registry sockets currently open."},
    {"debug_registry_transport", as_cfunction(client_debug_registry_transport), METH_NOARGS,
     "debug_registry_transport($self, /)\n--\n\nRegistry connections opened and reused."},
    {"debug_beat_revision", as_cfunction(client_debug_beat_revision), METH_NOARGS,
     "debug_beat_revision($self, /)\n--\n\nThe number of beat rounds so far."},
    {"debug_wait_beat_revision", as_cfunction(client_debug_wait_beat_revision), kArgs,
     "debug_wait_beat_revision($self, /, since, timeout_ms)\n--\n\nWait for a beat round after `since`."},
};

const PyGetSetDef kLifecycleGetsets[] = {
    {"accepted", client_get_accepted, nullptr, "False once the registry refused this member.", nullptr},
    {"silence_ms", client_get_silence_ms, nullptr, "Milliseconds since the last acknowledgement.", nullptr},
};

PyMemberDef g_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ClientObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Both method tables joined, with the sentinel; built once, kept for the
// process (the type object points into them).
std::vector<PyMethodDef>& all_methods() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t(std::begin(kLifecycleMethods), std::end(kLifecycleMethods));
    for (const PyMethodDef& m : client_query_methods()) t.push_back(m);
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table;
}

std::vector<PyGetSetDef>& all_getsets() {
  static std::vector<PyGetSetDef> table = [] {
    std::vector<PyGetSetDef> t(std::begin(kLifecycleGetsets), std::end(kLifecycleGetsets));
    for (const PyGetSetDef& g : client_query_getsets()) t.push_back(g);
    t.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return t;
  }();
  return table;
}

}  // namespace

PyTypeObject* client_type() { return g_client_type; }

ClientObject* as_client(PyObject* o) {
  if (g_client_type == nullptr || !PyObject_TypeCheck(o, g_client_type)) return nullptr;
  return reinterpret_cast<ClientObject*>(o);
}

int install_client(PyObject* module) {
  if (g_client_type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(client_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
        {Py_tp_methods, all_methods().data()},
        {Py_tp_getset, all_getsets().data()},
        {Py_tp_members, g_members},
        {Py_tp_doc, const_cast<char*>(
                        "Client(endpoint, pool, id, incarnation, policy, slot=None, size=None, url=None, "
                        "methods=None, exclusive=False, coalesce_ms=50)\n--\n\n"
                        "One member of one registry pool.")},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "corvane._corvane.Client",
        static_cast<int>(sizeof(ClientObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    g_client_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));  // new reference, kept
    if (g_client_type == nullptr) return -1;
  }
  Py_INCREF(g_client_type);
  return add_export(module, "Client", reinterpret_cast<PyObject*>(g_client_type));
}

}  // namespace corvane::python
