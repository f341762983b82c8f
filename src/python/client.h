// The Python class Client: one member of one registry pool, driven through
// the membership client's Shared state.
//
// The class is assembled from two method tables: the lifecycle, publication
// and diagnostics members defined in client.cc, and the cache queries,
// snapshots and waits defined in client_queries.cc. client.cc joins them
// into one table when the type is created.
//
// A ClientObject holds no Python references (so it is not tracked by the
// garbage collector): only the native state below, built in tp_new and
// destroyed in tp_dealloc.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <sys/types.h>

#include "core/runtime.h"
#include "membership/shared.h"
#include "python/compat.h"

namespace corvane::python {

// The per-client random state of choose() and choose_ref(), seeded once by
// the constructor and advanced in place by CachedPool::choose.
struct Selection {
  // Guards `state`. Lock order: after the read side of the pools lock (and
  // so after the bell mutex); never together with the watch-list mutex.
  std::mutex mu;
  std::uint64_t state = 0;
};

// The heartbeat runtime slot: empty until start(), replaced by each start(),
// emptied by leave() and abandon().
struct RuntimeSlot {
  // Guards `runtime`. Taken with no other lock of this client or of Shared
  // held; start() holds it while an older runtime is shut down.
  std::mutex mu;
  std::shared_ptr<core::Runtime> runtime;
  // The process that built `runtime`: in a child forked from it the
  // runtime's threads do not exist, so it is abandoned, never shut down.
  pid_t pid = 0;
};

// Native parts of a Client, constructed in place after the object header.
struct ClientCore {
  std::shared_ptr<membership::Shared> shared;
  Selection selection;
  RuntimeSlot heartbeat;
};

struct ClientObject {
  PyObject_HEAD
  ClientCore core;
  PyObject* weakrefs;  // list of weak references, managed by CPython
};

// The Client type object, or nullptr before install_client ran.
PyTypeObject* client_type();

// `o` as a Client when it is one (or a subclass), else nullptr without an
// exception set. `o` is borrowed.
ClientObject* as_client(PyObject* o);

inline membership::Shared& shared_of(ClientObject* c) { return *c->core.shared; }
inline const std::shared_ptr<membership::Shared>& shared_ptr_of(ClientObject* c) { return c->core.shared; }
inline Selection& selection_of(ClientObject* c) { return c->core.selection; }

// Methods and properties of Client defined in client_queries.cc. Each table
// has no terminating sentinel; client.cc appends one after joining them.
std::span<const PyMethodDef> client_query_methods();
std::span<const PyGetSetDef> client_query_getsets();

// Creates the Client type and registers it as "Client".
int install_client(PyObject* module);
// Registers NativeMember, NativeSnapshot, NativeStateBatch and NativeWait,
// in that order (views.cc).
int install_views(PyObject* module);

}  // namespace corvane::python
