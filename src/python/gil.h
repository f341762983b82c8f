// Native work with the interpreter lock released.
//
// without_gil(f) releases the lock, runs f, and takes the lock back however
// f ends: an exception thrown by f is caught on the released side and
// rethrown after the lock is re-taken, for the caller's exception barrier to
// turn into the Python exception. f must not touch any Python object.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/forced_unwind.h"
#include "python/compat.h"

namespace corvane::python {

// REQUIRES: the interpreter lock is held by the calling thread
template <class F>
CORVANE_CATCHES_FORCED_UNWIND std::invoke_result_t<F&> without_gil(F&& f) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    Py_BEGIN_ALLOW_THREADS
    try {
      f();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    Py_BEGIN_ALLOW_THREADS
    try {
      out.emplace(f());
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

}  // namespace corvane::python
