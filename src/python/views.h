// Immutable views of the membership cache for Python: NativeMember (one
// member), NativeSnapshot (a frozen roster with its pool's shape) and
// NativeStateBatch (the states of one roster as one MessagePack array).
//
// A view holds shared references to records the cache never changes in
// place, so it reads them without any lock and stays valid however the
// cache moves on. Nothing is converted until Python reads it. Python cannot
// construct these classes: Client creates them, and snapshots create member
// views and batches.
//
// Every function here runs with the interpreter lock held.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "membership/frozen.h"
#include "python/compat.h"

namespace corvane::python {

// A pool name shared, unchanged, by every view made for it.
using PoolName = std::shared_ptr<const std::string>;

// A new NativeMember over `member` of pool `pool`. `states` (borrowed, may
// be null) is the object whose get(index) gives the member's state; without
// it the view converts the member's own state and `index` plays no part.
// Returns a new reference, or nullptr with an exception set.
// REQUIRES: install_views() has run; member is not null
PyObject* new_member_view(PoolName pool, membership::MemberRef member, PyObject* states, std::size_t index);

// A new NativeSnapshot of `frozen`, named for `pool`. Returns a new
// reference, or nullptr with an exception set.
// REQUIRES: install_views() has run
PyObject* new_snapshot_view(std::string pool, membership::FrozenPool frozen);

// Makes one view class from its spec and registers it in `module` under its
// short name; `out` keeps a reference for the life of the process. The view
// classes and NativeWait share this. Returns -1 with an exception set.
int register_view_type(PyObject* module, PyType_Spec* spec, const char* name, PyTypeObject** out);

// The tp_new of every class only the module creates: raises TypeError
// "No constructor defined for {class name}".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace corvane::python
