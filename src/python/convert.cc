#include "python/convert.h"

#include <climits>
#include <cstdint>
#include <new>

#include "proto/wire.h"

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

std::optional<std::optional<std::uint64_t>> arg_opt_u64(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return std::optional<std::uint64_t>{};
  auto v = arg_u64(o, name);
  if (!v) return std::nullopt;
  return std::optional<std::uint64_t>{*v};
}

std::optional<std::optional<std::string>> arg_opt_str(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return std::optional<std::string>{};
  auto v = arg_str(o, name);
  if (!v) return std::nullopt;
  return std::optional<std::string>{std::move(*v)};
}

std::optional<bool> arg_bool(PyObject* o, const char* name) {
  if (!PyBool_Check(o)) {
    type_error(name, "bool", o);
    return std::nullopt;
  }
  return o == Py_True;
}

std::optional<std::int32_t> arg_i32(PyObject* o, const char* name) {
  if (!PyLong_Check(o)) {
    type_error(name, "int", o);
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow > 0 || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return std::nullopt;
  }
  if (overflow < 0 || v < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

std::optional<std::vector<std::string>> arg_str_list(PyObject* o, const char* name) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
    type_error(name, "Sequence[str]", o);
    return std::nullopt;
  }
  PyRef seq = PyRef::steal(PySequence_Fast(o, ""));
  if (!seq) {
    PyErr_Clear();
    type_error(name, "Sequence[str]", o);
    return std::nullopt;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);  // borrowed from seq
    auto s = arg_str(item, name);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<proto::ByteView> arg_bytes(PyObject* o, const char* name) {
  if (!PyBytes_Check(o)) {
    type_error(name, "bytes", o);
    return std::nullopt;
  }
  return proto::ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

PyObject* raise_impossible(const char* what) {
  PyErr_Format(PyExc_SystemError, "corvane: impossible state: %s", what);
  return nullptr;
}

PyObject* json_to_py(const proto::Value& v) {
  using T = proto::Value::value_t;
  switch (v.type()) {
    case T::null:
      Py_RETURN_NONE;
    case T::discarded:
    case T::binary:
      // The decoders never produce these kinds.
      return raise_impossible("a member-state value of a kind the protocol does not have");
    case T::boolean:
      return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    case T::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case T::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    case T::number_float:
      return PyFloat_FromDouble(v.get<double>());
    case T::string: {
      const auto& s = v.get_ref<const std::string&>();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case T::array: {
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
      if (!list) return nullptr;
      Py_ssize_t k = 0;
      for (const auto& el : v) {
        PyObject* item = json_to_py(el);  // new reference
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), k++, item);  // steals item
      }
      return list.release();
    }
    case T::object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, el] : v.get_ref<const proto::Value::object_t&>()) {
        PyRef item = PyRef::steal(json_to_py(el));
        if (!item) return nullptr;
        PyRef k = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!k || PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
  return raise_impossible("a member-state value of an unknown kind");
}

std::optional<proto::Value> decode_value(proto::ByteView bytes, const char* what) {
  auto v = proto::decode_value(bytes);
  if (!v.ok()) {
    auto e = proto::wire::FrameError::decode(v.error());
    PyErr_Format(PyExc_RuntimeError, "cannot decode %s MessagePack: %s", what, e.display().c_str());
    return std::nullopt;
  }
  if (!proto::value_within_depth_limit(*v)) {
    PyErr_Format(PyExc_RuntimeError, "cannot decode %s MessagePack: recursion limit exceeded", what);
    return std::nullopt;
  }
  return std::move(*v);
}

PyObject* encode_bytes(const proto::Member& m) {
  proto::Bytes out;
  try {
    out = proto::encode_member(m);
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_RuntimeError, "cannot encode MessagePack: memory allocation failed");
    return nullptr;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace corvane::python
