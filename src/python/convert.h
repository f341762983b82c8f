// Conversions at the Python boundary: argument parsing with the module's
// exception texts, and member-state values and Member records to and from
// Python objects. Every function here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/member.h"
#include "python/pyref.h"

namespace corvane::python {

// Argument conversions. On failure they set TypeError "argument '{name}':
// {reason}" (OverflowError from CPython's own conversion, unchanged, for an
// int out of range) and return nullopt.
std::optional<std::string> arg_str(PyObject* o, const char* name);
std::optional<std::uint64_t> arg_u64(PyObject* o, const char* name);

// Member-state value to new Python objects; nullptr with an exception set on failure.
PyObject* json_to_py(const proto::Value& v);

// MessagePack bytes to a member-state value, with the depth rule; on failure
// sets RuntimeError "cannot decode {what} MessagePack: ..." and returns nullopt.
std::optional<proto::Value> decode_value(proto::ByteView bytes, const char* what);

// One Member as MessagePack bytes (map form); nullptr with RuntimeError on failure.
PyObject* encode_bytes(const proto::Member& m);

}  // namespace corvane::python
