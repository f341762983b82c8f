// corvane._corvane: importing it creates no thread, socket or runtime; every
// runtime is created on first use by the call that needs it.
#include "python/module.h"

#include <cstring>

#include "proto/envelope.h"
#include "python/barrier.h"
#include "python/fault.h"
#include "python/interpreter_lock.h"
#include "python/module_state.h"
#include "python/pyref.h"

namespace corvane::python {

ModuleState& module_state() {
  static ModuleState state;
  return state;
}

int add_export(PyObject* module, const char* name, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  if (!owned) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");  // new reference, or nullptr
  PyRef all_ref;
  if (all == nullptr) {
    PyErr_Clear();
    all_ref = PyRef::steal(PyList_New(0));
    if (!all_ref || PyModule_AddObjectRef(module, "__all__", all_ref.get()) < 0) return -1;
  } else {
    all_ref = PyRef::steal(all);
  }
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all_ref.get(), key.get()) < 0) return -1;
  return PyModule_AddObjectRef(module, name, owned.get());
}

int add_type(PyObject* module, PyType_Spec* spec, const char* name, PyTypeObject** slot) {
  if (*slot == nullptr) {
    PyObject* type = PyType_FromSpec(spec);  // new reference, kept in *slot for the process
    if (type == nullptr) return -1;
    *slot = reinterpret_cast<PyTypeObject*>(type);
  }
  Py_INCREF(*slot);  // the reference add_export steals
  return add_export(module, name, reinterpret_cast<PyObject*>(*slot));
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  // tp_name is "corvane._corvane.<Name>": the message names the class only.
  const char* name = std::strrchr(type->tp_name, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name != nullptr ? name + 1 : type->tp_name);
  return nullptr;
}

namespace {

// Wait statuses shared by the client's waits and the cache waiters; each
// one's value is its index here.
constexpr const char* kWaitStatuses[] = {
    "WAIT_PENDING", "WAIT_READY", "WAIT_TIMEOUT", "WAIT_FENCED",
    "WAIT_CLOSED",  "WAIT_STALE", "WAIT_NO_SIZE", "WAIT_MISMATCH",
};

// The module function: every name, in the fixed order, stopping at the
// first failure.
int exec_module(PyObject* m) {
  if (add_export(m, "version", PyUnicode_FromStringAndSize(proto::wire::kVersion.data(),
                                                           static_cast<Py_ssize_t>(proto::wire::kVersion.size()))) < 0) {
    return -1;
  }
  if (install_client(m) < 0) return -1;
  if (install_native_member(m) < 0) return -1;
  if (install_native_snapshot(m) < 0) return -1;
  if (install_native_state_batch(m) < 0) return -1;
  if (install_native_wait(m) < 0) return -1;
  long value = 0;
  for (const char* name : kWaitStatuses) {
    if (add_export(m, name, PyLong_FromLong(value++)) < 0) return -1;
  }
  if (install_rpc(m) < 0) return -1;
  if (install_blob(m) < 0) return -1;
  return install_registry(m);
}

// m_size 0, not -1: with -1 CPython keeps a copy of the module's dict and
// answers a re-import (after `del sys.modules[...]`) or an import in
// another interpreter with a new module object filled from that copy,
// without asking us. With 0 it calls PyInit__corvane again, which hands
// back the one object or refuses.
PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_corvane", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The native state behind the module (types, runtimes, cached clients) is
// process-wide and tied to the interpreter that imported it first: a second
// interpreter cannot share it.
PyObject* init_module() {
  ModuleState& state = module_state();
  PyInterpreterState* interp = PyInterpreterState_Get();
  if (state.module != nullptr) {
    if (interp != state.interpreter) {
      PyErr_SetString(PyExc_ImportError, "corvane._corvane cannot be loaded in more than one interpreter");
      return nullptr;
    }
    return Py_NewRef(state.module);
  }
  PyRef m = PyRef::steal(PyModule_Create(&g_def));
  if (!m) return nullptr;
  if (exec_module(m.get()) < 0) return nullptr;
  // Runs before finalization begins: from then on no runtime or pool
  // thread enters Python.
  if (register_exit_hook() < 0) return nullptr;
  arm_faults_from_environment();
  state.module = Py_NewRef(m.get());
  state.interpreter = interp;
  return m.release();
}

}  // namespace

}  // namespace corvane::python

PyMODINIT_FUNC PyInit__corvane(void) { return corvane::python::entry<corvane::python::init_module>(); }
