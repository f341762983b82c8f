// The exception barrier between C++ and the interpreter.
//
// Every function CPython calls into this module (module functions, methods,
// getters, and slots such as tp_new and tp_dealloc) is wrapped by entry<F>:
// a C++ exception never crosses into CPython. std::bad_alloc becomes
// MemoryError; any other escape is a bug and becomes SystemError
// "corvane: impossible state: {what()}". A forced unwind (CPython ending a
// thread during finalization) passes through untouched. On the way in, the
// wrapper records that this thread holds the interpreter lock (EntryMark).
//
// Work that runs with the interpreter lock released catches on its own side
// (without_gil in gil.h) and rethrows once the lock is back, so the barrier
// always runs with the lock held.
#pragma once

#include <type_traits>

#include "core/forced_unwind.h"
#include "python/compat.h"
#include "python/interpreter_lock.h"

namespace corvane::python {

// Sets the Python exception for the C++ exception being handled.
// REQUIRES: called inside a catch block; the interpreter lock is held
void raise_current_exception() noexcept;

// The exception for an impossible state that is not a C++ exception:
// SystemError "corvane: impossible state: {what}". Returns nullptr for the
// caller to return.
PyObject* raise_impossible(const char* what);

namespace detail {

template <class R>
R failure_value() noexcept {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

template <auto F>
struct Entry;

template <class R, class... A, R (*F)(A...)>
struct Entry<F> {
  CORVANE_CATCHES_FORCED_UNWIND static R call(A... a) {
    EntryMark mark;
    try {
      return F(a...);
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      raise_current_exception();
      if constexpr (std::is_void_v<R>) {
        // A slot that returns nothing (tp_dealloc) cannot report it.
        PyErr_WriteUnraisable(nullptr);
      } else {
        return failure_value<R>();
      }
    }
  }
};

}  // namespace detail

// F behind the barrier, with F's own signature.
template <auto F>
inline constexpr auto entry = &detail::Entry<F>::call;

// F behind the barrier as a method-table entry (PyCFunction, whatever the
// METH_* convention F follows).
template <auto F>
PyCFunction method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>));
}

// F behind the barrier as a type slot's pointer.
template <auto F>
void* slot() {
  return reinterpret_cast<void*>(entry<F>);
}

}  // namespace corvane::python
