/*
 * Converts between the protocol's member-state values and Python objects, with the interpreter
 * lock held. json_to_py walks a value recursively into new None, bool, int, float, str, list and
 * dict objects. decode_value turns argument bytes into a value and rejects values nested too
 * deeply. encode_bytes serializes one Member record into a bytes object. On failure each sets a
 * Python exception and returns nullptr or nullopt.
 */
#include "python/convert.h"

#include <cstdint>
#include <new>

#include "proto/wire.h"
#include "python/barrier.h"

namespace corvane::python {

// Recurses once per nesting level, so for values from decode_value the depth rule also bounds the
// C stack.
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
      return new_text(v.get_ref<const std::string&>());
    }
    case T::array: {
      // Appended, never presized: converting an element allocates tracked
      // objects, so the collector may run and must not find a list holding
      // unfilled slots.
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const auto& el : v) {
        PyRef item = PyRef::steal(json_to_py(el));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
      }
      return list.release();
    }
    case T::object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      // Each member value is converted before its key. If either step fails, PyRef drops the
      // half-built dict.
      for (const auto& [key, el] : v.get_ref<const proto::Value::object_t&>()) {
        PyRef item = PyRef::steal(json_to_py(el));
        if (!item) return nullptr;
        PyRef k = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!k || PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
  // Reached only for a type tag outside the cases above, since every case returns.
  return raise_impossible("a member-state value of an unknown kind");
}

std::optional<proto::Value> decode_value(proto::ByteView bytes, const char* what) {
  auto v = proto::decode_value(bytes);
  if (!v.ok()) {
    // The error code is rebuilt as a FrameError so its text goes into the message. With what =
    // "filter", the message starts "cannot decode filter MessagePack: ".
    auto e = proto::wire::FrameError::decode(v.error());
    PyErr_Format(PyExc_RuntimeError, "cannot decode %s MessagePack: %s", what, e.display().c_str());
    return std::nullopt;
  }
  // A value that decodes correctly can still be too deep, and it is refused here before anything
  // walks it.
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
