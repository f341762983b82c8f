// Argument conversions at the Python boundary, with the module's exception
// texts. Every function here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "python/pyref.h"

namespace corvane::python {

// Argument conversions. On failure they set TypeError "argument '{name}':
// {reason}" (OverflowError from CPython's own conversion, unchanged, for an
// int out of range) and return nullopt.
std::optional<std::string> arg_str(PyObject* o, const char* name);
std::optional<std::uint64_t> arg_u64(PyObject* o, const char* name);

}  // namespace corvane::python
