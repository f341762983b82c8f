// Client: lifecycle (start, leave, abandon), the watch list, publication,
// the bell's wake descriptors, what the registry said, stats, the
// beat-based waits and the transport diagnostics. Every member runs with
// the interpreter lock held except inside without_gil (the shutdown of the
// runtime start() replaces, abandon(), the release of a runtime) and in
// the slices of the waits (the one beat of start(), the final beat of
// leave(), the three beat waits), between which the signal handlers run.
// The heartbeat runtime's threads never take the interpreter lock; even so
// a runtime is never finished with the lock held, since finishing one can
// wait for a host-name lookup in progress.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "membership/heartbeat.h"
#include "proto/text.h"
#include "proto/value.h"
#include "python/args.h"
#include "python/client.h"
#include "python/convert.h"
#include "python/fork_lock.h"
#include "python/gil.h"
#include "python/pyref.h"
#include "python/sliced_wait.h"

namespace corvane::python {

namespace {

using membership::Millis;
namespace heartbeat = membership::heartbeat;

// A budget in milliseconds as a steady-clock duration, saturating (a budget
// of 2^64-1 ms does not fit in signed nanoseconds): the saturating deadline
// counted from the clock's epoch.
heartbeat::Duration budget_duration(std::uint64_t ms) {
  return core::saturating_deadline(core::TimePoint{}, ms).time_since_epoch();
}

// Finishes a runtime taken out of a slot built by process `pid`, waiting for
// its worker threads; a runtime inherited through fork() is abandoned
// instead (its threads do not exist here and waiting for them would never
// end).
// REQUIRES: the interpreter lock is not held
void finish_runtime(std::shared_ptr<core::Runtime> runtime, pid_t pid) {
  if (!runtime) return;
  if (pid != getpid()) {
    runtime->abandon();
    return;
  }
  runtime->shutdown();
}

// What take_runtime() found in the slot.
struct Taken {
  std::shared_ptr<core::Runtime> runtime;
  pid_t pid = 0;
  bool start_in_flight = false;
};

// Takes the runtime (and the pid that built it) out of the slot. In a
// process forked from the client's builder the slot's mutex may be held for
// ever by a thread of the parent (a start() finishing an older runtime), so
// there it is only tried: when it is taken, the slot is left alone (the
// runtime is leaked, as an inherited one is anyway). `abandoning` counts an
// abandon() under the same lock.
Taken take_runtime(ClientObject* c, bool abandoning = false) {
  RuntimeSlot& slot = c->core.heartbeat;
  std::unique_lock<std::mutex> lock(slot.mu, std::defer_lock);
  if (c->core.owner_generation == fork_generation()) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return {};
  }
  if (abandoning) ++slot.abandons;
  return {std::move(slot.runtime), slot.pid, slot.starting != 0};
}

// One beat waited for in slices: how the wait ended, and when the beat
// ended, its result or what it threw. Ctrl-C ends the wait, not the beat.
struct BeatWait {
  SlicedWait waited = SlicedWait::done;
  bool result = false;
  std::exception_ptr failure;
};

// REQUIRES: the interpreter lock is held; `runtime` is the caller's own
// until the wait ends (BeatInFlight)
BeatWait wait_for_beat(core::Runtime& runtime, const std::shared_ptr<membership::Shared>& shared,
                       std::uint64_t budget_ms, bool first) {
  auto beat = heartbeat::BeatInFlight::start(runtime, shared, budget_duration(budget_ms), first);
  BeatWait wait;
  wait.waited = wait_in_slices(std::nullopt, [&](Millis slice) { return beat->wait_for(slice); }, false);
  if (wait.waited == SlicedWait::done) {
    try {
      wait.result = beat->take();
    } catch (...) {
      wait.failure = std::current_exception();
    }
  }
  return wait;
}

// Ends a heartbeat as leave() does: the final beat (it carries the leaving
// flag) when `final_beat` and the registry ever acknowledged one, waited for
// in slices (Ctrl-C ends the wait), then the runtime's shutdown without
// waiting for its threads. The runtime is let go of without the interpreter
// lock: the last reference finishes it, which may wait for a host-name
// lookup in progress.
// REQUIRES: the interpreter lock is held; `runtime` built by this process
BeatWait end_heartbeat(std::shared_ptr<core::Runtime> runtime, const std::shared_ptr<membership::Shared>& shared,
                       bool final_beat) {
  BeatWait end;
  if (final_beat && shared->beats_ok.load(std::memory_order_acquire) > 0) {
    end = wait_for_beat(*runtime, shared, heartbeat::kLeaveBudgetMs, false);
  }
  without_gil([&] {
    runtime->shutdown_background();
    runtime.reset();
  });
  return end;
}

}  // namespace

void drop_heartbeat(ClientObject* self) {
  without_gil([&] {
    Taken taken = take_runtime(self);
    finish_runtime(std::move(taken.runtime), taken.pid);
  });
}

// ---- lifecycle -------------------------------------------------------------------

PyObject* client_start(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("start", {{"budget_ms", Conv::u64, true, 5000}});
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::uint64_t budget_ms = std::max<std::uint64_t>(a.get<std::uint64_t>(0), 1);
  // This call's own reference: the object may lose its last other holder
  // while the lock is released.
  std::shared_ptr<membership::Shared> shared = shared_ptr_of(self);
  RuntimeSlot& slot = client_of(self)->core.heartbeat;

  const bool left_before = shared->leaving.load(std::memory_order_acquire);
  std::uint64_t abandons_before = 0;
  without_gil([&] {
    std::lock_guard<std::mutex> lock(slot.mu);
    abandons_before = slot.abandons;
    ++slot.starting;
  });
  std::shared_ptr<core::Runtime> runtime;
  try {
    runtime = heartbeat::spawn(shared);
  } catch (...) {
    without_gil([&] {
      std::lock_guard<std::mutex> lock(slot.mu);
      --slot.starting;
    });
    throw;
  }
  // Ctrl-C ends the wait for the beat, not the start: the runtime is kept
  // as below and the beat runs on to its end.
  const BeatWait first = wait_for_beat(*runtime, shared, budget_ms, true);
  // A leave() or abandon() that came while this beat was out found no
  // runtime of this call's to end, and the beat may have registered the
  // member after it. This call then carries it out instead of storing the
  // runtime, or the member would stay until its lease ran out, with a
  // heartbeat nobody stops.
  bool carry_leave = false;
  without_gil([&] {
    std::unique_lock<std::mutex> lock(slot.mu);
    --slot.starting;
    if (slot.abandons != abandons_before) {
      // abandon() left the registry descriptors open under this runtime
      // (closing them under its beat would have left the beat waiting out
      // its budget, or reading a number reused meanwhile).
      lock.unlock();
      finish_runtime(std::move(runtime), getpid());
      shared->registry_fds.close_all();
      return;
    }
    if (!left_before && shared->leaving.load(std::memory_order_acquire)) {
      carry_leave = true;
      return;
    }
    // The new runtime replaces the old one whatever the beat did. The old
    // one is finished under the slot's mutex, so that a concurrent leave()
    // or abandon() waits for it.
    std::shared_ptr<core::Runtime> old = std::exchange(slot.runtime, std::move(runtime));
    const pid_t old_pid = std::exchange(slot.pid, getpid());
    finish_runtime(std::move(old), old_pid);
  });
  if (carry_leave) {
    // As leave() does it, Ctrl-C included. start() still answers for its
    // own beat only: the final beat's result is the leave's, whose caller
    // has already returned, and is dropped. An interrupted start() sends
    // no final beat.
    const BeatWait end = end_heartbeat(std::move(runtime), shared, first.waited != SlicedWait::interrupted);
    if (end.waited == SlicedWait::interrupted) return nullptr;
  }
  if (first.waited == SlicedWait::interrupted) return nullptr;  // the signal handler's exception
  if (first.failure) std::rethrow_exception(first.failure);
  return PyBool_FromLong(first.result ? 1 : 0);
}

PyObject* client_leave(PyObject* self, PyObject*) {
  std::shared_ptr<membership::Shared> shared = shared_ptr_of(self);
  shared->leaving.store(true, std::memory_order_release);
  std::shared_ptr<core::Runtime> runtime;
  without_gil([&] { runtime = take_runtime(client_of(self)).runtime; });
  // With none, a start() still beating (if any) ends the heartbeat it
  // builds itself, once it sees the leaving flag.
  if (!runtime) Py_RETURN_NONE;
  // A forked child never gets here (leave() is refused there before any
  // lock is taken), so the runtime's threads are this process's own. The
  // runtime is shut down whatever becomes of the final beat: Ctrl-C ends
  // the wait for it, and the member may then stay until its lease runs out.
  const BeatWait end = end_heartbeat(std::move(runtime), shared, true);
  if (end.waited == SlicedWait::interrupted) return nullptr;
  if (end.failure) std::rethrow_exception(end.failure);
  Py_RETURN_NONE;
}

PyObject* client_abandon(PyObject* self, PyObject*) {
  ClientObject* c = client_of(self);
  without_gil([&] {
    auto [runtime, pid, start_in_flight] = take_runtime(c, true);
    if (runtime && pid == getpid()) {
      // The process that built the runtime: its threads are real, and a
      // handler running now may be releasing a registry connection, whose
      // descriptor a close here could close under it (or close after the
      // number was reused). So the runtime is finished first, as a release
      // would: stopped, its threads joined, its connections released
      // (untracked, then closed) as it is destroyed. No handler runs after
      // that, and close_all below finds only what a connection could not
      // untrack. (A connection released after close_all emptied its slot
      // leaves the descriptor alone: each is closed once.)
      finish_runtime(std::move(runtime), pid);
    } else if (runtime) {
      // A forked child: forgotten without joining or destroying anything,
      // since the io_context and its epoll set belong to the parent.
      runtime->abandon();
    }
    // A start() of this process still beating has a runtime that uses
    // some of these descriptors: it closes them once that runtime is
    // finished. In a forked child nothing of the parent's runs.
    if (!start_in_flight || c->core.owner_generation != fork_generation()) c->core.shared->registry_fds.close_all();
  });
  Py_RETURN_NONE;
}

// ---- the watch list ---------------------------------------------------------------

PyObject* client_watch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("watch", {{"pools", Conv::str_list}});
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  membership::Shared& shared = shared_of(self);
  bool appended = false;
  {
    auto watch = shared.watch.lock();
    for (auto& name : a.get<std::vector<std::string>>(0)) {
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

PyObject* client_set_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("set_state", {{"state_msgpack", Conv::bytes}, {"ready", Conv::flag}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  auto state = decode_value(a.get<proto::ByteView>(0), "state");
  if (!state) return nullptr;
  const bool changed = shared_of(self).set_state(std::move(*state), a.get<bool>(1));
  return PyBool_FromLong(changed ? 1 : 0);
}

PyObject* client_set_state_only(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("set_state_only", {{"state_msgpack", Conv::bytes}});
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  auto state = decode_value(a.get<proto::ByteView>(0), "state");
  if (!state) return nullptr;
  const bool changed = shared_of(self).set_state_only(std::move(*state));
  return PyBool_FromLong(changed ? 1 : 0);
}

PyObject* client_set_url(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("set_url", {{"url", Conv::opt_str, true}});
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  (void)shared_of(self).set_url(std::move(a.get<std::optional<std::string>>(0)));
  Py_RETURN_NONE;
}

PyObject* client_publish_versions(PyObject* self, PyObject*) {
  membership::Shared& shared = shared_of(self);
  std::uint64_t local = 0;
  std::uint64_t acked = 0;
  {
    auto published = shared.published.lock();
    local = published->publication;
    acked = shared.acked_publication.load(std::memory_order_acquire);
  }
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(local), static_cast<unsigned long long>(acked));
}

PyObject* client_is_ready(PyObject* self, PyObject*) {
  const bool ready = shared_of(self).published.lock()->ready;
  return PyBool_FromLong(ready ? 1 : 0);
}

// ---- what the registry said ------------------------------------------------------------

PyObject* client_registry(PyObject* self, PyObject*) {
  membership::Shared& shared = shared_of(self);
  const std::uint64_t protocol = shared.protocol.load(std::memory_order_acquire);
  const std::string version = shared.version.get();
  PyRef text = PyRef::steal(new_text(version));
  if (!text) return nullptr;
  return Py_BuildValue("(KO)", static_cast<unsigned long long>(protocol), text.get());
}

PyObject* client_refused(PyObject* self, PyObject*) { return new_text(shared_of(self).refused.get()); }

PyObject* client_last_error(PyObject* self, PyObject*) { return new_text(shared_of(self).last_error.get()); }

PyObject* client_get_accepted(PyObject* self, void*) {
  return PyBool_FromLong(shared_of(self).accepted.load(std::memory_order_acquire) ? 1 : 0);
}

PyObject* client_get_silence_ms(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(shared_of(self).silence_ms());
}

namespace {

// Sets dict[key] = value for an unsigned count; -1 with an exception set on failure.
int put_u64(PyObject* dict, const char* key, std::uint64_t value) {
  PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
  if (!v) return -1;
  return PyDict_SetItemString(dict, key, v.get());
}

}  // namespace

PyObject* client_stats(PyObject* self, PyObject*) {
  membership::Shared& shared = shared_of(self);
  const std::uint64_t beats_ok = shared.beats_ok.load(std::memory_order_acquire);
  const std::uint64_t beats_failed = shared.beats_failed.load(std::memory_order_acquire);
  const std::uint64_t interval_ms = shared.interval_ms.load(std::memory_order_acquire);
  const std::uint64_t coalesce_ms = shared.coalesce_ms;
  const std::uint64_t effective = std::min({coalesce_ms, interval_ms, heartbeat::kMaxCoalesceMs});
  const std::uint64_t silence_ms = shared.silence_ms();
  const std::uint64_t short_polls = shared.short_polls.load(std::memory_order_acquire);
  const std::uint64_t wakeups = shared.watch_wakeups.load(std::memory_order_acquire);
  // The published state is measured under its own mutex, which is alone in
  // the lock order; then the pools read side and, after it, the watch list.
  const std::uint64_t state_bytes = proto::json_text_length(shared.published.lock()->state);
  std::uint64_t pool_revision = 0;
  std::uint64_t watched = 0;
  {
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

PyObject* client_add_wake_fd(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("add_wake_fd", {{"fd", Conv::i32}});
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  // A negative number is kept but never written (the bell skips it).
  shared_of(self).add_wake_fd(a.get<std::int32_t>(0));
  Py_RETURN_NONE;
}

PyObject* client_drop_wake_fd(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("drop_wake_fd", {{"fd", Conv::i32}});
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  shared_of(self).drop_wake_fd(a.get<std::int32_t>(0));
  Py_RETURN_NONE;
}

PyObject* client_wake(PyObject* self, PyObject*) {
  shared_of(self).ring();
  Py_RETURN_NONE;
}

// ---- beat waits -----------------------------------------------------------------------------

PyObject* client_wait_registered(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("wait_registered", {{"timeout_ms", Conv::u64}});
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  std::shared_ptr<membership::Shared> shared = shared_ptr_of(self);
  const SlicedWait r =
      wait_in_slices(a.get<std::uint64_t>(0), [&](Millis slice) { return shared->wait_registered(slice); });
  if (r == SlicedWait::interrupted) return nullptr;
  return PyBool_FromLong(r == SlicedWait::done ? 1 : 0);
}

PyObject* client_wait_publication(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("wait_publication", {{"wanted", Conv::u64}, {"timeout_ms", Conv::u64}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::uint64_t wanted = a.get<std::uint64_t>(0);
  std::shared_ptr<membership::Shared> shared = shared_ptr_of(self);
  const SlicedWait r = wait_in_slices(a.get<std::uint64_t>(1), [&](Millis slice) {
    shared->wait_publication(wanted, slice);
    return shared->acked_publication.load(std::memory_order_acquire) >= wanted ||
           !shared->accepted.load(std::memory_order_acquire);
  });
  if (r == SlicedWait::interrupted) return nullptr;
  const std::uint64_t acked = shared->acked_publication.load(std::memory_order_acquire);
  const bool admitted = shared->accepted.load(std::memory_order_acquire);
  return Py_BuildValue("(KO)", static_cast<unsigned long long>(acked), admitted ? Py_True : Py_False);
}

// ---- diagnostics ----------------------------------------------------------------------------

PyObject* client_debug_registry_fds(PyObject* self, PyObject*) {
  const std::vector<int> fds = shared_of(self).registry_fds.snapshot();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const int fd : fds) {
    PyRef item = PyRef::steal(PyLong_FromLong(fd));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* client_debug_registry_transport(PyObject* self, PyObject*) {
  membership::Shared& shared = shared_of(self);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (put_u64(dict.get(), "connections", shared.connections.load(std::memory_order_acquire)) < 0) return nullptr;
  if (put_u64(dict.get(), "reuses", shared.reuses.load(std::memory_order_acquire)) < 0) return nullptr;
  return dict.release();
}

PyObject* client_debug_beat_revision(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(shared_of(self).beat_revision());
}

PyObject* client_debug_wait_beat_revision(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("debug_wait_beat_revision", {{"since", Conv::u64}, {"timeout_ms", Conv::u64}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::uint64_t since = a.get<std::uint64_t>(0);
  std::shared_ptr<membership::Shared> shared = shared_ptr_of(self);
  std::uint64_t current = since;
  const SlicedWait r = wait_in_slices(a.get<std::uint64_t>(1), [&](Millis slice) {
    current = shared->wait_beat_revision(since, slice);
    return current != since;
  });
  if (r == SlicedWait::interrupted) return nullptr;
  return PyLong_FromUnsignedLongLong(current);
}

}  // namespace corvane::python
