// Client: construction, destruction, and the class itself (its one method
// table, its properties and its type). The members live in
// client_lifecycle.cc and client_queries.cc.
#include "python/client.h"

#include <structmember.h>
#include <time.h>
#include <unistd.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "membership/siphash.h"
#include "python/args.h"
#include "python/barrier.h"
#include "python/fork_lock.h"
#include "python/module.h"
#include "python/module_state.h"

namespace corvane::python {

namespace {

// The seed of a client's selection state: SipHash-1-3 (zero keys) over the
// process id, the member's id and incarnation, the monotonic clock's reading
// and a process-wide nonce, so that clients of one process (and processes of
// one host) draw different sequences.
std::uint64_t selection_seed(std::uint64_t id, std::uint64_t incarnation) {
  const std::uint64_t nonce = module_state().selection_nonce.fetch_add(1, std::memory_order_relaxed);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto pid = static_cast<std::int32_t>(getpid());
  const auto seconds = static_cast<std::int64_t>(now.tv_sec);
  const auto nanos = static_cast<std::uint32_t>(now.tv_nsec);

  std::uint8_t message[40];
  std::size_t at = 0;
  auto put = [&](std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) message[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(static_cast<std::uint32_t>(pid), 4);
  put(id, 8);
  put(incarnation, 8);
  put(static_cast<std::uint64_t>(seconds), 8);
  put(nanos, 4);
  put(nonce, 8);
  membership::SipHasher13 hasher;
  hasher.write(std::span<const std::uint8_t>(message, at));
  return hasher.finish();
}

// ---- construction and destruction --------------------------------------------

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("Client", {
                                           {"endpoint", Conv::str},
                                           {"pool", Conv::str},
                                           {"id", Conv::u64},
                                           {"incarnation", Conv::u64},
                                           {"policy", Conv::str},
                                           {"slot", Conv::opt_u64, true},
                                           {"size", Conv::opt_u64, true},
                                           {"url", Conv::opt_str, true},
                                           {"methods", Conv::opt_str_list, true},
                                           {"exclusive", Conv::flag, true, 0, false},
                                           {"coalesce_ms", Conv::u64, true, 50},
                                       });
  Args<11> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::uint64_t id = a.get<std::uint64_t>(2);
  const std::uint64_t incarnation = a.get<std::uint64_t>(3);
  auto& methods = a.get<std::optional<std::vector<std::string>>>(8);

  std::shared_ptr<membership::Shared> shared = membership::Shared::create(
      std::move(a.get<std::string>(0)), std::move(a.get<std::string>(1)), id, incarnation,
      std::move(a.get<std::string>(4)), a.get<std::optional<std::uint64_t>>(5), a.get<std::optional<std::uint64_t>>(6),
      std::move(a.get<std::optional<std::string>>(7)), methods ? std::move(*methods) : std::vector<std::string>{},
      a.get<bool>(9), a.get<std::uint64_t>(10));
  const std::uint64_t seed = selection_seed(id, incarnation);

  PyObject* obj = type->tp_alloc(type, 0);  // new reference, or nullptr
  if (obj == nullptr) return nullptr;
  ClientObject* self = client_of(obj);
  new (&self->core) ClientCore();
  self->weakrefs = nullptr;
  self->core.owner_pid = getpid();
  self->core.owner_generation = fork_generation();
  self->core.shared = std::move(shared);
  self->core.selection.state = seed;
  return obj;
}

}  // namespace

bool owned_here(PyObject* self) {
  const ClientCore& core = client_of(self)->core;
  if (core.owner_generation == fork_generation()) return true;
  PyErr_Format(PyExc_RuntimeError,
               "this Client was built in process %ld and inherited through fork() by process %ld, where its "
               "locks may be held for ever by threads that do not exist here: call abandon() on it and build a "
               "new Client in this process",
               static_cast<long>(core.owner_pid), static_cast<long>(getpid()));
  return false;
}

namespace {

void client_dealloc(PyObject* obj) {
  ClientObject* self = client_of(obj);
  PyTypeObject* type = Py_TYPE(obj);  // borrowed; released last
  if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(obj);
  try {
    drop_heartbeat(self);
  } catch (...) {
    // Reported, and the object is still freed: a release cannot fail.
    raise_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
  self->core.~ClientCore();
  type->tp_free(obj);
  Py_DECREF(type);
}

// ---- the owning process -------------------------------------------------------------------

// F refused outside the process that built the client (owned_here). Every
// member that may take a lock of the client or of its Shared state goes
// through it; the few that read only atomics (and abandon, which is what a
// child is meant to call) do not.
template <auto F>
struct InOwner;

template <class... A, PyObject* (*F)(PyObject*, A...)>
struct InOwner<F> {
  static PyObject* call(PyObject* self, A... a) {
    if (!owned_here(self)) return nullptr;
    return F(self, a...);
  }
};

template <auto F>
PyCFunction owned() {
  return method<&InOwner<F>::call>();
}

// ---- the type ---------------------------------------------------------------------------------

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// The one method table of Client: lifecycle, publication, the bell and
// diagnostics first, then the cache queries, snapshots and waits.
PyMethodDef g_methods[] = {
    {"start", owned<client_start>(), kArgs,
     "start($self, /, budget_ms=5000)\n--\n\nStart the heartbeat and send one beat; True once the registry answered."},
    {"leave", owned<client_leave>(), METH_NOARGS,
     "leave($self, /)\n--\n\nLeave the pool: one final beat when the registry ever answered, then stop."},
    {"abandon", method<client_abandon>(), METH_NOARGS,
     "abandon($self, /)\n--\n\nIn a forked child: close the inherited registry sockets and forget the heartbeat.\n\n"
     "This is what a child does with a Client it inherited through fork(): abandon it and build a new Client. "
     "In the process that built the client, the heartbeat is stopped before its sockets are closed; no final "
     "beat is sent (leave() sends one)."},
    {"watch", owned<client_watch>(), kArgs, "watch($self, /, pools)\n--\n\nAdd pools to the watch list."},
    {"set_state", owned<client_set_state>(), kArgs,
     "set_state($self, /, state_msgpack, ready)\n--\n\nPublish a state and the ready flag; True when it changed."},
    {"set_state_only", owned<client_set_state_only>(), kArgs,
     "set_state_only($self, /, state_msgpack)\n--\n\nPublish a state; True when it changed."},
    {"set_url", owned<client_set_url>(), kArgs, "set_url($self, /, url=None)\n--\n\nPublish a URL (or none)."},
    {"publish_versions", owned<client_publish_versions>(), METH_NOARGS,
     "publish_versions($self, /)\n--\n\n(local publication revision, revision the registry acknowledged)."},
    {"is_ready", owned<client_is_ready>(), METH_NOARGS, "is_ready($self, /)\n--\n\nThe published ready flag."},
    {"registry", owned<client_registry>(), METH_NOARGS,
     "registry($self, /)\n--\n\n(protocol number, version text) of the last acknowledgement."},
    {"add_wake_fd", owned<client_add_wake_fd>(), kArgs,
     "add_wake_fd($self, /, fd)\n--\n\nWrite one byte to fd on every ring of the bell."},
    {"drop_wake_fd", owned<client_drop_wake_fd>(), kArgs,
     "drop_wake_fd($self, /, fd)\n--\n\nStop writing to fd; call it before closing fd."},
    {"wake", owned<client_wake>(), METH_NOARGS, "wake($self, /)\n--\n\nRing the bell."},
    {"refused", owned<client_refused>(), METH_NOARGS,
     "refused($self, /)\n--\n\nThe registry's refusal text, or an empty string."},
    {"last_error", owned<client_last_error>(), METH_NOARGS,
     "last_error($self, /)\n--\n\nThe text of the last failed beat, or an empty string."},
    {"stats", owned<client_stats>(), METH_NOARGS, "stats($self, /)\n--\n\nThe heartbeat's counters."},
    {"wait_registered", owned<client_wait_registered>(), kArgs,
     "wait_registered($self, /, timeout_ms)\n--\n\nWait for the first acknowledgement; True once one arrived."},
    {"wait_publication", owned<client_wait_publication>(), kArgs,
     "wait_publication($self, /, wanted, timeout_ms)\n--\n\nWait until the registry acknowledged publication "
     "`wanted`; (acknowledged revision, admitted)."},
    {"debug_registry_fds", method<client_debug_registry_fds>(), METH_NOARGS,
     "debug_registry_fds($self, /)\n--\n\nThe registry sockets currently open."},
    {"debug_registry_transport", method<client_debug_registry_transport>(), METH_NOARGS,
     "debug_registry_transport($self, /)\n--\n\nRegistry connections opened and reused."},
    {"debug_beat_revision", owned<client_debug_beat_revision>(), METH_NOARGS,
     "debug_beat_revision($self, /)\n--\n\nThe number of beat rounds so far."},
    {"debug_wait_beat_revision", owned<client_debug_wait_beat_revision>(), kArgs,
     "debug_wait_beat_revision($self, /, since, timeout_ms)\n--\n\nWait for a beat round after `since`."},

    {"count", owned<client_count>(), kArgs, "count($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"},
    {"choose", owned<client_choose>(), kArgs, "choose($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"},
    {"choose_ref", owned<client_choose_ref>(), kArgs,
     "choose_ref($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"},
    {"lookup", owned<client_lookup>(), kArgs, "lookup($self, pool, filter_msgpack=None, require_ready=False)\n--\n\n"},
    {"lookup_slot", owned<client_lookup_slot>(), kArgs, "lookup_slot($self, pool, slot, require_ready=False)\n--\n\n"},
    {"lookup_slot_ref", owned<client_lookup_slot_ref>(), kArgs,
     "lookup_slot_ref($self, pool, slot, require_ready=False)\n--\n\n"},
    {"frozen", owned<client_frozen>(), kArgs, "frozen($self, pool, require_ready=True)\n--\n\n"},
    {"field_digest", owned<client_field_digest>(), kArgs, "field_digest($self, pool, fields)\n--\n\n"},
    {"pool_info", owned<client_pool_info>(), kArgs, "pool_info($self, pool)\n--\n\n"},
    {"snapshot_view", owned<client_snapshot_view>(), kArgs,
     "snapshot_view($self, pool, filter_msgpack=None, require_ready=False)\n--\n\n"},
    {"epoch_valid", owned<client_epoch_valid>(), kArgs, "epoch_valid($self, pool, roster)\n--\n\n"},
    {"cache_revision", owned<client_cache_revision>(), METH_NOARGS, "cache_revision($self)\n--\n\n"},
    {"wait_revision", owned<client_wait_revision>(), kArgs, "wait_revision($self, since, timeout_ms)\n--\n\n"},
    {"wait_epoch", owned<client_wait_epoch>(), kArgs, "wait_epoch($self, pool, timeout_ms, minimum=None)\n--\n\n"},
    {"count_waiter", owned<client_count_waiter>(), kArgs,
     "count_waiter($self, pool, count, filter_msgpack=None)\n--\n\n"},
    {"departure_waiter", owned<client_departure_waiter>(), kArgs, "departure_waiter($self, pool, identity)\n--\n\n"},
    {"replacement_waiter", owned<client_replacement_waiter>(), kArgs,
     "replacement_waiter($self, pool, slot, previous=None, capture=False)\n--\n\n"},
    {"debug_filter_index_stats", owned<client_debug_filter_index_stats>(), kArgs,
     "debug_filter_index_stats($self, pool)\n--\n\n"},
    {"debug_filter_index_clear", owned<client_debug_filter_index_clear>(), kArgs,
     "debug_filter_index_clear($self, pool)\n--\n\n"},
    {"debug_filter_scan_ids", owned<client_debug_filter_scan_ids>(), kArgs,
     "debug_filter_scan_ids($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getsets[] = {
    {"accepted", entry<client_get_accepted>, nullptr,
     "False once the registry refused this member.\n\n"
     "A refusal because of the pool's shape has a text (refused()). A refusal without any text, with refused() "
     "and last_error() both empty, is how the registry answers a member that left and comes back with the same "
     "id and incarnation within the lease: it still remembers the leave. Come back as a new membership with a "
     "higher incarnation (a new Client).",
     nullptr},
    {"silence_ms", entry<client_get_silence_ms>, nullptr, "Milliseconds since the last acknowledgement.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef g_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ClientObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, slot<client_new>()},
    {Py_tp_dealloc, slot<client_dealloc>()},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getsets},
    {Py_tp_members, g_members},
    {Py_tp_doc, const_cast<char*>("Client(endpoint, pool, id, incarnation, policy, slot=None, size=None, url=None, "
                                  "methods=None, exclusive=False, coalesce_ms=50)\n--\n\n"
                                  "One member of one registry pool.\n\n"
                                  "A Client belongs to the process that built it. In a child made by fork(), "
                                  "its locks may be held for ever by threads that do not exist there: the child "
                                  "may call abandon() (and read accepted, silence_ms, debug_registry_fds() and "
                                  "debug_registry_transport()), then build a new Client; every other method "
                                  "raises RuntimeError there.")},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "corvane._corvane.Client",
    static_cast<int>(sizeof(ClientObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

int install_client(PyObject* module) { return add_type(module, &g_spec, "Client", &module_state().client); }

}  // namespace corvane::python
