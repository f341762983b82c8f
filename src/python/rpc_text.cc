/*
 * Turns a Python exception into the one-line text the RPC layer carries: the type's qualified
 * name, ": ", then its str(), each step falling back rather than leaving a new error set.
 */
#include "python/rpc_text.h"

#include "python/pyref.h"

namespace corvane::python {

namespace {

// The UTF-8 text of a str object, or nullopt (error cleared).
bool utf8_of(PyObject* s, std::string& out) {
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &len);
  if (p == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(p, static_cast<std::size_t>(len));
  return true;
}

}  // namespace

std::string exception_text(PyObject* exc) {
  std::string text;
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
  // A failed name lookup clears its error and falls back to tp_name, which can carry a module
  // prefix.
  if (!name || !utf8_of(name.get(), text)) {
    PyErr_Clear();
    text = Py_TYPE(exc)->tp_name;
  }
  text += ": ";
  PyRef str = PyRef::steal(PyObject_Str(exc));
  std::string body;
  if (!str || !utf8_of(str.get(), body)) {
    PyErr_Clear();
    body = "<exception str() failed>";
  }
  return text + body;
}

std::string take_exception_text() {
  PyRef exc = PyRef::steal(PyErr_GetRaisedException());
  if (!exc) return {};
  return exception_text(exc.get());
}

}  // namespace corvane::python
