// The module's state, in one place: the type objects of its classes and
// (as the RPC and blob parts arrive) its exception objects.
//
// The module object is made once per process and never in a second
// interpreter (module.cc), so the state is one process-wide holder filled
// by the module function and kept, with its strong references, for the
// life of the process. It is read and written only with the interpreter
// lock held; nothing in it changes after the import.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/compat.h"

namespace corvane::python {

struct ModuleState {
  // The module object (strong) and the interpreter that made it; nullptr
  // until the first import completed.
  PyObject* module = nullptr;
  PyInterpreterState* interpreter = nullptr;

  // Type objects, strong references; nullptr until the module function
  // made them.
  PyTypeObject* client = nullptr;
  PyTypeObject* native_member = nullptr;
  PyTypeObject* native_snapshot = nullptr;
  PyTypeObject* native_state_batch = nullptr;
  PyTypeObject* native_wait = nullptr;
  PyTypeObject* blob_ref = nullptr;
  PyTypeObject* rpc_outcome = nullptr;
  PyTypeObject* rpc_completion = nullptr;
  PyTypeObject* rpc_call_ticket = nullptr;
  PyTypeObject* rpc_server = nullptr;

  // Exception objects, strong references; nullptr until the module
  // function made them.
  PyObject* blob_error = nullptr;  // _corvane.BlobError (RuntimeError)

  // Mixed into every Client's selection seed: one value per constructor
  // call in this process. The one member written after the import, hence
  // atomic (constructors may run on any thread holding the lock, and the
  // seed is drawn before the object exists).
  std::atomic<std::uint64_t> selection_nonce{0};
};

// The one instance.
ModuleState& module_state();

}  // namespace corvane::python
