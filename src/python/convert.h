// Conversions at the Python boundary: member-state values and Member
// records to and from Python objects (arguments are converted by args.h).
// Every function here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>

#include "proto/member.h"
#include "python/pyref.h"

namespace corvane::python {

// Member-state value to new Python objects; nullptr with an exception set on failure.
PyObject* json_to_py(const proto::Value& v);

// MessagePack bytes to a member-state value, with the depth rule; on failure
// sets RuntimeError "cannot decode {what} MessagePack: ..." and returns nullopt.
std::optional<proto::Value> decode_value(proto::ByteView bytes, const char* what);

// One Member as MessagePack bytes (map form); nullptr with RuntimeError on failure.
PyObject* encode_bytes(const proto::Member& m);

}  // namespace corvane::python
