#include "python/native_wait.h"

#include <new>
#include <optional>
#include <utility>

#include "python/args.h"
#include "python/barrier.h"
#include "python/fork_lock.h"
#include "python/module.h"
#include "python/module_state.h"
#include "python/pyref.h"
#include "python/sliced_wait.h"
#include "python/views.h"

namespace corvane::python {

namespace {

using membership::CacheWaiter;
using membership::Millis;
using membership::WaitResult;

struct WaitObject {
  PyObject_HEAD
  // Shared so that a wait() in progress keeps the waiter alive on its own,
  // whatever happens to the Python object while the lock is released.
  std::shared_ptr<CacheWaiter> waiter;
  PoolName pool;  // named in the snapshots of its results
  // The fork generation of the process that made it: in a forked child its
  // client's locks may be held for ever by threads that do not exist there
  // (see Client), so check, wait and close refuse to run.
  std::uint64_t generation;
};

WaitObject* as_wait(PyObject* self) { return reinterpret_cast<WaitObject*>(self); }

// True in the process that made the waiter; otherwise RuntimeError.
bool made_here(PyObject* self) {
  if (as_wait(self)->generation == fork_generation()) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "this NativeWait was inherited through fork(), where its client's locks may be held for ever by "
                  "threads that do not exist here: abandon() the inherited Client and build a new Client (and "
                  "waiter) in this process");
  return false;
}

void wait_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; released below
  WaitObject* w = as_wait(self);
  w->waiter.~shared_ptr<CacheWaiter>();
  w->pool.~PoolName();
  type->tp_free(self);
  Py_DECREF(type);
}

// (status, snapshot or None, condition-specific number, members in the
// cached pool, cached version).
PyObject* wait_result_to_py(const PoolName& pool, WaitResult result) {
  PyRef snapshot;
  if (result.snapshot) {
    snapshot = PyRef::steal(new_snapshot_view(*pool, std::move(*result.snapshot)));
    if (!snapshot) return nullptr;
  } else {
    snapshot = PyRef::borrow(Py_None);
  }
  return Py_BuildValue("(iOKKK)", static_cast<int>(result.status), snapshot.get(),
                       static_cast<unsigned long long>(result.observed),
                       static_cast<unsigned long long>(result.member_count),
                       static_cast<unsigned long long>(result.version));
}

PyObject* wait_check(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("check", {{"initial", Conv::flag, true, 0, true}});
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  if (!made_here(self)) return nullptr;
  WaitObject* w = as_wait(self);
  return wait_result_to_py(w->pool, w->waiter->check(a.get<bool>(0)));
}

PyObject* wait_wait(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("wait", {{"timeout_ms", Conv::opt_u64, true}, {"initial", Conv::flag, true, 0, false}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::optional<std::uint64_t> timeout_ms = a.get<std::optional<std::uint64_t>>(0);  // none: no deadline
  const bool initial = a.get<bool>(1);

  if (!made_here(self)) return nullptr;
  WaitObject* w = as_wait(self);
  std::shared_ptr<CacheWaiter> waiter = w->waiter;
  // Sliced so that signal handlers run (a wait without deadline could not
  // be interrupted otherwise). Only the first slice looks at the condition
  // before fencing; the later ones re-check closed, fenced, then the
  // condition, as one long wait does after each wake-up.
  WaitResult result;
  bool first = true;
  const SlicedWait end = wait_in_slices(timeout_ms, [&](Millis slice) {
    result = waiter->wait(slice, first ? initial : false);
    first = false;
    return result.status != membership::WaitStatus::timeout;
  });
  if (end == SlicedWait::interrupted) return nullptr;
  return wait_result_to_py(w->pool, std::move(result));
}

// The first close rings the client's bell (inside CacheWaiter::close), so
// every blocked wait re-checks and sees the waiter closed; later closes do
// nothing.
PyObject* wait_close(PyObject* self, PyObject*) {
  if (!made_here(self)) return nullptr;
  as_wait(self)->waiter->close();
  Py_RETURN_NONE;
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"check", method<wait_check>(), kArgs, "check($self, initial=True)\n--\n\n"
     "Look at the condition now, without blocking; returns (status, snapshot, value, members, "
     "version).\n\n"
     "status is WAIT_READY (the condition holds), WAIT_PENDING (not yet), WAIT_FENCED (the registry "
     "refused this member) or WAIT_CLOSED (after close()); with initial=True the condition is looked "
     "at before fencing. snapshot is a NativeSnapshot with WAIT_READY from a count or replacement "
     "waiter, else None. value is the condition's number (a count waiter: the matching ready "
     "members; a departure waiter: 0 once departed, 1 before). members and version are the cached "
     "pool's member count and revision (0 while it is not in the cache)."},
    {"wait", method<wait_wait>(), kArgs, "wait($self, timeout_ms=None, initial=False)\n--\n\n"
     "Wait until the condition holds, this member is fenced, the waiter is closed or timeout_ms "
     "milliseconds pass (None: no deadline); returns the 5-tuple of check() with WAIT_READY, "
     "WAIT_FENCED, WAIT_CLOSED or WAIT_TIMEOUT.\n\n"
     "With initial=False fencing and the deadline are checked before the condition, so "
     "wait(0) never looks at it. The interpreter lock is released while it waits; close() from "
     "another thread, or a signal handler's exception, ends the wait."},
    {"close", method<wait_close>(), METH_NOARGS, "close($self)\n--\n\n"
     "Close the waiter for good: a wait in progress and every later check() or wait() return "
     "WAIT_CLOSED. The first close rings the client's bell; later ones do nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, slot<no_constructor>()},
    {Py_tp_dealloc, slot<wait_dealloc>()},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "corvane._corvane.NativeWait", sizeof(WaitObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

PyObject* new_native_wait(std::shared_ptr<membership::Shared> shared, std::string pool,
                          membership::WaitCondition condition) {
  // Made before the object, so that an object exists only fully built.
  PoolName name = std::make_shared<const std::string>(pool);
  auto waiter = std::make_shared<CacheWaiter>(std::move(shared), std::move(pool), std::move(condition));
  PyTypeObject* type = module_state().native_wait;
  PyObject* self = type->tp_alloc(type, 0);  // new reference, or nullptr
  if (self == nullptr) return nullptr;
  WaitObject* w = as_wait(self);
  new (&w->pool) PoolName(std::move(name));
  new (&w->waiter) std::shared_ptr<CacheWaiter>(std::move(waiter));
  w->generation = fork_generation();
  return self;
}

int install_native_wait(PyObject* module) {
  return add_type(module, &g_spec, "NativeWait", &module_state().native_wait);
}

}  // namespace corvane::python
