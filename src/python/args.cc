#include "python/args.h"

#include <climits>
#include <cstring>
#include <limits>
#include <string_view>
#include <stdexcept>
#include <utility>

#include "python/pyref.h"

namespace corvane::python {

namespace {

void type_error(const char* name, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name,
               Py_TYPE(got)->tp_name, expected);
}

// The UTF-8 text of a str, borrowed from `o` (CPython caches it there).
std::optional<std::string_view> to_str(PyObject* o, const char* name) {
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
  return std::string_view(s, static_cast<std::size_t>(len));
}

std::optional<std::uint64_t> to_u64(PyObject* o, const char* name) {
  if (!PyLong_Check(o)) {
    type_error(name, "int", o);
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::uint64_t> to_u16(PyObject* o, const char* name) {
  std::optional<std::uint64_t> v = to_u64(o, name);
  if (v && *v > 0xffff) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned short");
    return std::nullopt;
  }
  return v;
}

std::optional<std::int32_t> to_i32(PyObject* o, const char* name) {
  if (!PyLong_Check(o)) {
    type_error(name, "int", o);
    return std::nullopt;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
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

// An int in the signed 128-bit range.
std::optional<Int128> to_i128(PyObject* o, const char* name) {
  if (!PyLong_Check(o)) {
    type_error(name, "int", o);
    return std::nullopt;
  }
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (small == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow == 0) return static_cast<Int128>(small);
  // Wider than 64 bits: split into the (floored) high half and the low 64
  // bits; the value fits when the high half fits a signed 64-bit int.
  PyRef shift = PyRef::steal(PyLong_FromLong(64));
  if (!shift) return std::nullopt;
  PyRef high = PyRef::steal(PyNumber_Rshift(o, shift.get()));
  if (!high) return std::nullopt;
  const long long high_part = PyLong_AsLongLongAndOverflow(high.get(), &overflow);
  if (high_part == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert");
    return std::nullopt;
  }
  PyRef mask = PyRef::steal(PyLong_FromUnsignedLongLong(std::numeric_limits<unsigned long long>::max()));
  if (!mask) return std::nullopt;
  PyRef low = PyRef::steal(PyNumber_And(o, mask.get()));
  if (!low) return std::nullopt;
  const unsigned long long low_part = PyLong_AsUnsignedLongLong(low.get());
  if (low_part == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  const auto bits = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(high_part)) << 64) | low_part;
  return static_cast<Int128>(bits);
}

std::optional<bool> to_flag(PyObject* o, const char* name) {
  if (!PyBool_Check(o)) {
    type_error(name, "bool", o);
    return std::nullopt;
  }
  return o == Py_True;
}

std::optional<std::vector<std::string>> to_str_list(PyObject* o, const char* name) {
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
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);  // borrowed from seq
    auto s = to_str(item, name);
    if (!s) return std::nullopt;
    out.emplace_back(*s);
  }
  return out;
}

std::optional<proto::ByteView> to_bytes(PyObject* o, const char* name) {
  if (!PyBytes_Check(o)) {
    type_error(name, "bytes", o);
    return std::nullopt;
  }
  return proto::ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

std::optional<proto::ByteView> to_bytes_like(PyObject* o, const char* name) {
  if (PyByteArray_Check(o)) {
    return proto::ByteView(reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o)),
                           static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
  }
  if (!PyBytes_Check(o)) {
    type_error(name, "bytes or bytearray", o);
    return std::nullopt;
  }
  return to_bytes(o, name);
}

template <class T, class F>
bool store_opt(ArgValue& out, PyObject* o, const char* name, F convert) {
  if (o == nullptr || o == Py_None) {
    out.emplace<std::optional<T>>();
    return true;
  }
  std::optional<T> v = convert(o, name);
  if (!v) return false;
  out.emplace<std::optional<T>>(std::move(*v));
  return true;
}

template <class T, class F>
bool store_one(ArgValue& out, PyObject* o, const char* name, F convert) {
  std::optional<T> v = convert(o, name);
  if (!v) return false;
  out.emplace<T>(std::move(*v));
  return true;
}

// Converts one bound argument (nullptr: left out).
bool convert(const Param& p, PyObject* o, ArgValue& out) {
  switch (p.conv) {
    case Conv::object:
      out.emplace<PyObject*>(o);
      return true;
    case Conv::str: {
      if (o == nullptr) {
        out.emplace<std::string>(p.default_str);
        return true;
      }
      const std::optional<std::string_view> s = to_str(o, p.name);
      if (!s) return false;
      out.emplace<std::string>(*s);
      return true;
    }
    case Conv::opt_str: {
      if (o == nullptr || o == Py_None) {
        out.emplace<std::optional<std::string>>();
        return true;
      }
      const std::optional<std::string_view> s = to_str(o, p.name);
      if (!s) return false;
      out.emplace<std::optional<std::string>>(std::in_place, *s);
      return true;
    }
    case Conv::u64:
      if (o == nullptr) {
        out.emplace<std::uint64_t>(p.default_u64);
        return true;
      }
      return store_one<std::uint64_t>(out, o, p.name, to_u64);
    case Conv::opt_u64:
      return store_opt<std::uint64_t>(out, o, p.name, to_u64);
    case Conv::opt_u16:
      return store_opt<std::uint64_t>(out, o, p.name, to_u16);
    case Conv::i32:
      if (o == nullptr) {
        out.emplace<std::int32_t>(static_cast<std::int32_t>(p.default_u64));
        return true;
      }
      return store_one<std::int32_t>(out, o, p.name, to_i32);
    case Conv::i128:
      if (o == nullptr) {
        out.emplace<Int128>(static_cast<Int128>(p.default_u64));
        return true;
      }
      return store_one<Int128>(out, o, p.name, to_i128);
    case Conv::opt_i128:
      return store_opt<Int128>(out, o, p.name, to_i128);
    case Conv::flag:
      if (o == nullptr) {
        out.emplace<bool>(p.default_flag);
        return true;
      }
      return store_one<bool>(out, o, p.name, to_flag);
    case Conv::str_list:
      if (o == nullptr) {
        out.emplace<std::vector<std::string>>();
        return true;
      }
      return store_one<std::vector<std::string>>(out, o, p.name, to_str_list);
    case Conv::opt_str_list:
      return store_opt<std::vector<std::string>>(out, o, p.name, to_str_list);
    case Conv::bytes:
      if (o == nullptr) {
        out.emplace<proto::ByteView>();
        return true;
      }
      return store_one<proto::ByteView>(out, o, p.name, to_bytes);
    case Conv::opt_bytes:
      return store_opt<proto::ByteView>(out, o, p.name, to_bytes);
    case Conv::bytes_like:
      if (o == nullptr) {
        out.emplace<proto::ByteView>();
        return true;
      }
      return store_one<proto::ByteView>(out, o, p.name, to_bytes_like);
  }
  return false;
}

// Binds the arguments of a call that CPython's binder would accept, the way
// it binds them: the positional ones in order, then each keyword (a str
// naming a parameter after them), with every required parameter bound.
// Any other call (one that fails, or a keyword that is a str subclass) is
// left to PyArg_ParseTupleAndKeywords, which gives its own texts; so this
// only spares the well-formed call the binder's parse of its format
// string, which is most of what binding costs. Never raises.
bool bind_plain(const Signature& sig, PyObject* args, PyObject* kwargs, std::array<PyObject*, kMaxParams>& bound) {
  if (!PyTuple_CheckExact(args)) return false;
  const auto positional = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  if (positional > sig.size()) return false;
  for (std::size_t i = 0; i < positional; ++i) bound[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    if (!PyDict_CheckExact(kwargs)) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;    // borrowed from kwargs
    PyObject* value = nullptr;  // borrowed from kwargs
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_COMPACT_ASCII(key)) return false;
      const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
      const char* text = static_cast<const char*>(PyUnicode_DATA(key));
      std::size_t j = positional;
      while (j < sig.size() &&
             (sig.name_length(j) != length || std::memcmp(sig.param(j).name, text, length) != 0)) {
        ++j;
      }
      // Unknown, or also given by position: CPython's error.
      if (j == sig.size() || bound[j] != nullptr) return false;
      bound[j] = value;
    }
  }
  for (std::size_t i = 0; i < sig.required(); ++i) {
    if (bound[i] == nullptr) return false;
  }
  return true;
}

}  // namespace

Signature::Signature(const char* function, std::initializer_list<Param> params) {
  bool optional = false;
  for (const Param& p : params) {
    // A table longer than kMaxParams is a programming error, reported on
    // the first call of the function.
    if (size_ == kMaxParams) throw std::logic_error("argument table longer than kMaxParams");
    if (p.optional && !optional) {
      format_ += '|';
      optional = true;
    }
    format_ += 'O';
    params_[size_] = p;
    name_lengths_[size_] = std::strlen(p.name);
    keywords_[size_] = p.name;
    ++size_;
    if (!optional) required_ = size_;
  }
  format_ += ':';
  format_ += function;
  keywords_[size_] = nullptr;
}

bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, ArgValue* out, std::size_t capacity) {
  // A table wider than its Args is a programming error, reported on the
  // first call of the function.
  if (sig.size() > capacity) throw std::logic_error("argument table wider than its storage");
  // Bound arguments, borrowed from the call; nullptr where left out. The
  // binder takes a fixed number of outputs; those beyond the format's are
  // never touched.
  std::array<PyObject*, kMaxParams> bound;
  for (std::size_t i = 0; i < sig.size(); ++i) bound[i] = nullptr;
  static_assert(kMaxParams == 12, "the binder call below passes exactly kMaxParams outputs");
  if (!bind_plain(sig, args, kwargs, bound)) {
    for (std::size_t i = 0; i < sig.size(); ++i) bound[i] = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, sig.format(), sig.keywords(), &bound[0], &bound[1], &bound[2],
                                     &bound[3], &bound[4], &bound[5], &bound[6], &bound[7], &bound[8], &bound[9],
                                     &bound[10], &bound[11])) {
      return false;
    }
  }
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (!convert(sig.param(i), bound[i], out[i])) return false;
  }
  return true;
}

}  // namespace corvane::python
