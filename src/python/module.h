// The module root: registration of every name the module exports, in order,
// each also appended to the module's __all__, and the installers each part
// of the module provides.
#pragma once

#include "python/compat.h"

namespace corvane::python {

// Sets module.<name> = value (stealing `value`) and appends name to __all__.
// Returns -1 with an exception set on failure (value is released then too).
int add_export(PyObject* module, const char* name, PyObject* value);

// Makes a class from `spec` (once per process, kept in *slot, a member of
// the module state) and registers it in `module` as `name`. Returns -1 with
// an exception set.
int add_type(PyObject* module, PyType_Spec* spec, const char* name, PyTypeObject** slot);

// The tp_new of every class only the module creates: raises TypeError
// "No constructor defined for {class name}".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Installers, each adding its names in its own fixed order.
int install_client(PyObject* module);              // Client (client.cc)
int install_native_member(PyObject* module);       // NativeMember (native_member.cc)
int install_native_snapshot(PyObject* module);     // NativeSnapshot (native_snapshot.cc)
int install_native_state_batch(PyObject* module);  // NativeStateBatch (native_state_batch.cc)
int install_native_wait(PyObject* module);         // NativeWait (native_wait.cc)
int install_rpc(PyObject* module);                 // RPC_* constants, classes and rpc_* functions (rpc_state.cc)
int install_blob(PyObject* module);                // BlobError, BLOB_*, BlobRef, blob_close_after_fork (blob.cc)
int install_registry(PyObject* module);            // serve_registry (registry.cc)

}  // namespace corvane::python
