// The display text of a Python exception as the RPC layer carries it: the
// exception type's qualified name, ": " and its str() (or
// "<exception str() failed>"), without traceback.
#pragma once

#include <string>

#include "python/compat.h"

namespace corvane::python {

// REQUIRES: the interpreter lock is held; `exc` is an exception instance
std::string exception_text(PyObject* exc);

// Fetches and clears the exception being raised and returns its display
// text ("" when none is set).
// REQUIRES: the interpreter lock is held
std::string take_exception_text();

}  // namespace corvane::python
