/*
 * Turns the C++ exception being handled, or a described impossible state, into a Python exception:
 * MemoryError for bad_alloc, SystemError for anything else.
 */
#include "python/barrier.h"

#include <exception>
#include <new>

namespace corvane::python {

void raise_current_exception() noexcept {
  try {
    // Rethrows the exception in flight so the catch clauses below can sort it by type.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_impossible(e.what());
  } catch (...) {
    raise_impossible("an exception of unknown type");
  }
}

PyObject* raise_impossible(const char* what) {
  PyErr_Format(PyExc_SystemError, "corvane: impossible state: %s", what);
  return nullptr;
}

}  // namespace corvane::python
