// The module root: registration of every name the module exports, in order,
// each also appended to the module's __all__.
#pragma once

#include "python/compat.h"

namespace corvane::python {

// Sets module.<name> = value (stealing `value`) and appends name to __all__.
// Returns -1 with an exception set on failure (value is released then too).
int add_export(PyObject* module, const char* name, PyObject* value);

// Installers, each adding its names in its own fixed order.
int install_registry(PyObject* module);  // serve_registry

}  // namespace corvane::python
