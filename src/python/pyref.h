// PyRef: an owning handle on a new (strong) reference. Raw PyObject* in this
// binding is always borrowed, with a comment where it was obtained.
#pragma once

#include <string_view>

#include "python/compat.h"
#include "python/deferred_release.h"

namespace corvane::python {

class PyRef {
 public:
  PyRef() = default;
  // Takes ownership of a new reference (nullptr allowed: an error is set).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : o_(o.o_) { o.o_ = nullptr; }
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      release_reference(o_);
      o_ = o.o_;
      o.o_ = nullptr;
    }
    return *this;
  }
  // Through release_reference: a thread that CPython ends during
  // finalization unwinds through its handles without the lock.
  ~PyRef() { release_reference(o_); }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Gives the reference away (to a function that steals it).
  PyObject* release() {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// A new str from UTF-8 text; nullptr with an exception set when the text is
// not UTF-8 or memory runs out.
inline PyObject* new_text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace corvane::python
