// The few CPython 3.12/3.13 functions the binding uses, supplied when it is
// built against an older interpreter (Debian 12 ships 3.11).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#if PY_VERSION_HEX < 0x030C0000
// New reference to the exception being raised (and clears it), or nullptr.
inline PyObject* PyErr_GetRaisedException(void) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}
inline void PyErr_SetRaisedException(PyObject* exc) {
  if (exc == nullptr) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 1 when `str` holds exactly the UTF-8 bytes [s, s+size); 0 otherwise (also
// when it cannot be encoded). Never raises.
inline int PyUnicode_EqualToUTF8AndSize(PyObject* str, const char* s, Py_ssize_t size) {
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &len);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return 0;
  }
  return len == size && std::memcmp(utf8, s, static_cast<size_t>(size)) == 0;
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// True once the interpreter has begun finalizing.
inline int Py_IsFinalizing(void) { return _Py_IsFinalizing(); }
#endif

#if PY_VERSION_HEX < 0x030D0000
// The thread state the interpreter runs now (the lock holder's), or
// nullptr; never fails.
inline PyThreadState* PyThreadState_GetUnchecked(void) { return _PyThreadState_UncheckedGet(); }
#endif
