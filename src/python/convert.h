// Conversions at the Python boundary: argument parsing with the module's
// exception texts, and member-state values and Member records to and from
// Python objects. Every function here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/member.h"
#include "python/pyref.h"

namespace corvane::python {

// Argument conversions. On failure they set TypeError "argument '{name}':
// {reason}" (OverflowError from CPython's own conversion, unchanged, for an
// int out of range) and return nullopt.
std::optional<std::string> arg_str(PyObject* o, const char* name);
std::optional<std::uint64_t> arg_u64(PyObject* o, const char* name);
// None (or a missing optional argument, passed as nullptr) gives an empty
// inner optional.
std::optional<std::optional<std::uint64_t>> arg_opt_u64(PyObject* o, const char* name);
std::optional<std::optional<std::string>> arg_opt_str(PyObject* o, const char* name);
// Only True or False.
std::optional<bool> arg_bool(PyObject* o, const char* name);
// An int within the signed 32-bit range (OverflowError outside it).
std::optional<std::int32_t> arg_i32(PyObject* o, const char* name);
// A list or other sequence of str; a str (or bytes) itself is refused.
std::optional<std::vector<std::string>> arg_str_list(PyObject* o, const char* name);
// The content of a bytes object (only bytes), borrowed from `o`: valid while
// the caller keeps `o` alive.
std::optional<proto::ByteView> arg_bytes(PyObject* o, const char* name);

// The exception for an impossible state (a C++ exception escaping native
// code, an allocation failure inside it): SystemError with the text. Returns
// nullptr for the caller to return.
PyObject* raise_impossible(const char* what);

// Member-state value to new Python objects; nullptr with an exception set on failure.
PyObject* json_to_py(const proto::Value& v);

// MessagePack bytes to a member-state value, with the depth rule; on failure
// sets RuntimeError "cannot decode {what} MessagePack: ..." and returns nullopt.
std::optional<proto::Value> decode_value(proto::ByteView bytes, const char* what);

// One Member as MessagePack bytes (map form); nullptr with RuntimeError on failure.
PyObject* encode_bytes(const proto::Member& m);

}  // namespace corvane::python
