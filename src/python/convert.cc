#include "python/convert.h"


namespace corvane::python {

namespace {

void type_error(const char* name, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name,
               Py_TYPE(got)->tp_name, expected);
}

}  // namespace

std::optional<std::string> arg_str(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    type_error(name, "str", o);
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) {
    // A str holding lone surrogates: report it as this argument's fault.
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    PyRef text = PyRef::steal(exc ? PyObject_Str(exc.get()) : nullptr);
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, text ? PyUnicode_AsUTF8(text.get()) : "invalid str");
    return std::nullopt;
  }
  return std::string(s, static_cast<std::size_t>(len));
}

std::optional<std::uint64_t> arg_u64(PyObject* o, const char* name) {
  if (!PyLong_Check(o)) {
    type_error(name, "int", o);
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace corvane::python
