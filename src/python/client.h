// The Python class Client: one member of one registry pool, driven through
// the membership client's Shared state.
//
// The class is written by concern: construction, destruction, the method
// table and the type in client.cc; lifecycle, publication, the bell,
// diagnostics and the beat waits in client_lifecycle.cc; the cache
// queries, snapshots and waits in client_queries.cc. The functions below
// are the members the table lists; each is wrapped in the exception
// barrier where the table names it.
//
// A ClientObject holds no Python references (so it is not tracked by the
// garbage collector): only the native state below, built in tp_new and
// destroyed in tp_dealloc.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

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
  // Guards what follows. Taken with no other lock of this client or
  // of Shared held, and only with the interpreter lock released (start()
  // holds it while an older runtime is shut down, which may wait for a
  // host-name lookup). Never held while the interpreter lock is taken.
  std::mutex mu;
  std::shared_ptr<core::Runtime> runtime;
  // The process that built `runtime`: in a child forked from it the
  // runtime's threads do not exist, so it is abandoned, never shut down.
  pid_t pid = 0;
  // abandon() calls so far: a start() whose beat was out when one came
  // keeps nothing it built.
  std::uint64_t abandons = 0;
  // start() calls whose beat is out: an abandon() meanwhile leaves the
  // registry descriptors open under their runtime, to the start() to close
  // once that runtime is finished.
  std::uint64_t starting = 0;
};

// Native parts of a Client, constructed in place after the object header.
struct ClientCore {
  // The process that built the object, and its fork generation
  // (fork_lock.h). In a child forked from it, the locks of `shared` and of
  // this object may be held for ever by threads that do not exist there
  // (the heartbeat's, or a parent thread in a wait): every method that
  // takes one refuses to run (owned_here), so a child fails at once
  // instead of hanging.
  pid_t owner_pid = 0;
  std::uint64_t owner_generation = 0;
  std::shared_ptr<membership::Shared> shared;
  Selection selection;
  RuntimeSlot heartbeat;
};

struct ClientObject {
  PyObject_HEAD
  ClientCore core;
  PyObject* weakrefs;  // list of weak references, managed by CPython
};

inline ClientObject* client_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self); }
inline membership::Shared& shared_of(PyObject* self) { return *client_of(self)->core.shared; }
inline const std::shared_ptr<membership::Shared>& shared_ptr_of(PyObject* self) {
  return client_of(self)->core.shared;
}

// True in the process that built the client. Otherwise (a forked child)
// raises RuntimeError, saying to abandon() the client and build a new one,
// and returns false. Takes no lock; one relaxed atomic load when true.
// REQUIRES: the interpreter lock is held
bool owned_here(PyObject* self);

// Takes the heartbeat runtime out of the client and finishes it (shut down
// and joined, or abandoned in a forked child), with the interpreter lock
// released. Used by tp_dealloc.
// REQUIRES: the interpreter lock is held
void drop_heartbeat(ClientObject* self);

// ---- members, client_lifecycle.cc --------------------------------------------------

PyObject* client_start(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_leave(PyObject* self, PyObject*);
PyObject* client_abandon(PyObject* self, PyObject*);
PyObject* client_watch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_set_state(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_set_state_only(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_set_url(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_publish_versions(PyObject* self, PyObject*);
PyObject* client_is_ready(PyObject* self, PyObject*);
PyObject* client_registry(PyObject* self, PyObject*);
PyObject* client_add_wake_fd(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_drop_wake_fd(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_wake(PyObject* self, PyObject*);
PyObject* client_refused(PyObject* self, PyObject*);
PyObject* client_last_error(PyObject* self, PyObject*);
PyObject* client_stats(PyObject* self, PyObject*);
PyObject* client_wait_registered(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_wait_publication(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_debug_registry_fds(PyObject* self, PyObject*);
PyObject* client_debug_registry_transport(PyObject* self, PyObject*);
PyObject* client_debug_beat_revision(PyObject* self, PyObject*);
PyObject* client_debug_wait_beat_revision(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_get_accepted(PyObject* self, void*);
PyObject* client_get_silence_ms(PyObject* self, void*);

// ---- members, client_queries.cc ----------------------------------------------------

PyObject* client_count(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_choose(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_choose_ref(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_lookup(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_lookup_slot(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_lookup_slot_ref(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_frozen(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_field_digest(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_pool_info(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_snapshot_view(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_epoch_valid(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_cache_revision(PyObject* self, PyObject*);
PyObject* client_wait_revision(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_wait_epoch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_count_waiter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_departure_waiter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_replacement_waiter(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_debug_filter_index_stats(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_debug_filter_index_clear(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_debug_filter_scan_ids(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace corvane::python
