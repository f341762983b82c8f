// corvane._corvane: importing it creates no thread, socket or runtime; every
// runtime is created on first use by the call that needs it.
#include "python/module.h"

#include "proto/envelope.h"
#include "python/client.h"
#include "python/pyref.h"

namespace corvane::python {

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

namespace {

// Wait statuses shared by the client's waits and the cache waiters; each
// one's value is its index here.
constexpr const char* kWaitStatuses[] = {
    "WAIT_PENDING", "WAIT_READY", "WAIT_TIMEOUT", "WAIT_FENCED",
    "WAIT_CLOSED",  "WAIT_STALE", "WAIT_NO_SIZE", "WAIT_MISMATCH",
};

int exec_module(PyObject* m) {
  if (add_export(m, "version", PyUnicode_FromStringAndSize(proto::wire::kVersion.data(),
                                                           static_cast<Py_ssize_t>(proto::wire::kVersion.size()))) < 0) {
    return -1;
  }
  if (install_client(m) < 0) return -1;
  if (install_views(m) < 0) return -1;
  long value = 0;
  for (const char* name : kWaitStatuses) {
    if (add_export(m, name, PyLong_FromLong(value++)) < 0) return -1;
  }
  return install_registry(m);
}

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_corvane", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module object is made once per process; a second interpreter cannot
// share it (the native state behind it is process-wide).
PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;

}  // namespace

}  // namespace corvane::python

PyMODINIT_FUNC PyInit__corvane(void) {
  using namespace corvane::python;
  PyInterpreterState* interp = PyInterpreterState_Get();
  if (g_module != nullptr) {
    if (interp != g_interpreter) {
      PyErr_SetString(PyExc_ImportError, "corvane._corvane cannot be loaded in more than one interpreter");
      return nullptr;
    }
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* m = PyModule_Create(&g_def);
  if (m == nullptr) return nullptr;
  if (exec_module(m) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  Py_INCREF(m);
  g_module = m;
  g_interpreter = interp;
  return m;
}
