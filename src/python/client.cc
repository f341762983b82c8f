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
  // The nonce is taken with relaxed ordering because only its uniqueness matters: fetch_add hands
  // every caller a distinct value, so two clients built in one process with the same id,
  // incarnation and clock reading still get different seeds.
  const std::uint64_t nonce = module_state().selection_nonce.fetch_add(1, std::memory_order_relaxed);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The process id is narrowed to 32 bits here, and exactly four bytes of it go into the message
  // below.
  const auto pid = static_cast<std::int32_t>(getpid());
  const auto seconds = static_cast<std::int64_t>(now.tv_sec);
  // tv_nsec stays below one billion, which fits in 32 bits, so four bytes carry it whole; the
  // seconds get eight.
  const auto nanos = static_cast<std::uint32_t>(now.tv_nsec);

  // The message holds the pid (4), id (8), incarnation (8), seconds (8), nanoseconds (4) and nonce
  // (8): 40 bytes exactly, so the puts below fill it and leave `at` at 40. Adding a field needs a
  // larger array, or put writes past its end.
  std::uint8_t message[40];
  std::size_t at = 0;
  // put writes the low n bytes of v, least significant first: v = 0x0102 with n = 4 gives the
  // bytes 02 01 00 00. The fixed byte order makes the message the same whatever the host's
  // endianness.
  auto put = [&](std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) message[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The cast through uint32_t keeps the value from sign-extending on its way to uint64_t, although
  // only its low four bytes are written.
  put(static_cast<std::uint32_t>(pid), 4);
  put(id, 8);
  put(incarnation, 8);
  put(static_cast<std::uint64_t>(seconds), 8);
  put(nanos, 4);
  put(nonce, 8);
  // Only the `at` bytes actually written are hashed, and finish() yields the 64-bit value used as
  // the seed.
  membership::SipHasher13 hasher;
  hasher.write(std::span<const std::uint8_t>(message, at));
  return hasher.finish();
}

// ---- construction and destruction --------------------------------------------

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The signature is a function-local static, built once on the first call. Its entry order fixes
  // the indices read below: 0 endpoint, 1 pool, 2 id, 3 incarnation, 4 policy, 5 slot, 6 size, 7
  // url, 8 methods, 9 exclusive, 10 coalesce_ms. Reordering entries means renumbering every a.get,
  // and the defaults here must match the signature text in the type's docstring.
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
  // One slot per signature entry. A failed parse is passed up as nullptr before anything is built.
  Args<11> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::uint64_t id = a.get<std::uint64_t>(2);
  const std::uint64_t incarnation = a.get<std::uint64_t>(3);
  // Taken by reference so that its vector can be moved into the shared state below; None becomes
  // an empty list there.
  auto& methods = a.get<std::optional<std::vector<std::string>>>(8);

  // The membership state is built before the Python object is allocated. The strings are moved out
  // of the parsed arguments, and the argument order must match Shared::create's parameters, since
  // several of them share a type and a swap would still compile.
  std::shared_ptr<membership::Shared> shared = membership::Shared::create(
      std::move(a.get<std::string>(0)), std::move(a.get<std::string>(1)), id, incarnation,
      std::move(a.get<std::string>(4)), a.get<std::optional<std::uint64_t>>(5), a.get<std::optional<std::uint64_t>>(6),
      std::move(a.get<std::optional<std::string>>(7)), methods ? std::move(*methods) : std::vector<std::string>{},
      a.get<bool>(9), a.get<std::uint64_t>(10));
  // Computed once per client, so each Client starts its own sequence for choose().
  const std::uint64_t seed = selection_seed(id, incarnation);

  PyObject* obj = type->tp_alloc(type, 0);  // new reference, or nullptr
  // On this early return `shared` goes out of scope and releases the state just built, so nothing
  // leaks when allocation fails.
  if (obj == nullptr) return nullptr;
  ClientObject* self = client_of(obj);
  // tp_alloc gives raw storage. ClientCore is constructed in place here, and client_dealloc
  // destroys it with an explicit destructor call, so the two must stay paired.
  new (&self->core) ClientCore();
  // Weak references are opt-in: the list starts empty, and client_dealloc clears it only when it
  // is non-null.
  self->weakrefs = nullptr;
  // owner_pid only feeds the message in owned_here; the check itself compares owner_generation.
  self->core.owner_pid = getpid();
  // Captured at construction. owned_here later compares it with the current fork_generation() and
  // refuses the call when they differ.
  self->core.owner_generation = fork_generation();
  self->core.shared = std::move(shared);
  // The seed becomes the selection state behind choose()'s per-client random sequence described in
  // its docstring.
  self->core.selection.state = seed;
  return obj;
}

}  // namespace

// Returns true when the current fork generation is the one the client was built under. Otherwise
// it sets a RuntimeError naming the building and the current process and returns false, and the
// caller must return nullptr. InOwner calls it before every member that may take a lock.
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

// Tear-down order matters: weak references are cleared while the object is still whole, the
// heartbeat is dropped while the core still exists, then the core is destroyed and the memory
// freed.
CORVANE_CATCHES_FORCED_UNWIND void client_dealloc(PyObject* obj) {
  ClientObject* self = client_of(obj);
  // Read before tp_free, because obj's memory cannot be touched afterwards. Instances of a type
  // built from a spec hold a reference to their type, and that reference is dropped last.
  PyTypeObject* type = Py_TYPE(obj);  // borrowed; released last
  if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(obj);
  // tp_dealloc cannot report an error to its caller, so any exception from drop_heartbeat is
  // turned into a Python exception and written as unraisable, and freeing goes on.
  try {
    drop_heartbeat(self);
  } catch (const abi::__forced_unwind&) {
    // abi::__forced_unwind is the unwinding used for thread cancellation. It must be rethrown, not
    // swallowed, or the runtime aborts the process.
    throw;
  } catch (...) {
    // Reported, and the object is still freed: a release cannot fail.
    raise_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
  // Matches the placement new in client_new, and runs only after drop_heartbeat has finished with
  // the core.
  self->core.~ClientCore();
  type->tp_free(obj);
  Py_DECREF(type);
}

// ---- docstrings ---------------------------------------------------------------------------------
// Each begins with the method's text signature ("name($self, ...)\n--\n\n"),
// from which Python's inspect takes the signature.

// What every filter_msgpack parameter means.
#define CORVANE_FILTER_DOC                                                                                    \
  "filter_msgpack is None or bytes holding one MessagePack document (msgpack.packb(...)). A non-empty "      \
  "map selects the members whose published state holds each of its keys with an equal value (numbers "      \
  "compare by value: 1 equals 1.0); any other value (None, an empty map) selects every member. With "        \
  "require_ready only members that published ready=True qualify."

// Where every query's answer comes from.
#define CORVANE_CACHE_DOC                                                                                     \
  "Answered from this client's cache of its watched pools (watch() them first), without a round trip."

// The docstrings are single literals: the FILTER and CACHE macros are spliced in by
// adjacent-literal concatenation at compile time, so a change to one macro reaches every docstring
// that uses it.
PyDoc_STRVAR(client_count_doc,
             "count($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"
             "The number of members of `pool` that match the filter (0 for a pool not in the cache).\n\n"
             CORVANE_FILTER_DOC "\n\n" CORVANE_CACHE_DOC);

// The random sequence it describes is the selection state that client_new seeds from
// selection_seed.
PyDoc_STRVAR(client_choose_doc,
             "choose($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"
             "One member of `pool` that matches the filter, chosen uniformly at random, as MessagePack bytes; "
             "None when no member qualifies or the pool is not in the cache.\n\n"
             "The bytes hold one map with the keys id, slot, incarnation, url, state and ready (slot and url "
             "left out when absent). Successive calls continue one random sequence per client.\n\n"
             CORVANE_FILTER_DOC "\n\n" CORVANE_CACHE_DOC);

PyDoc_STRVAR(client_choose_ref_doc,
             "choose_ref($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"
             "As choose(), but the chosen member as a NativeMember view (no bytes are encoded); None when "
             "no member qualifies or the pool is not in the cache.");

PyDoc_STRVAR(client_lookup_doc,
             "lookup($self, pool, filter_msgpack=None, require_ready=False)\n--\n\n"
             "Every member of `pool` that matches the filter, as MessagePack bytes holding one array of "
             "member maps (as choose() gives them) in ascending id order; b'\\x90' (the empty array) for a "
             "pool not in the cache.\n\n"
             "require_ready defaults to False here: ready and unready members alike. Without a filter the "
             "bytes are a copy of an encoding made once per change of the pool.\n\n"
             CORVANE_FILTER_DOC "\n\n" CORVANE_CACHE_DOC);

PyDoc_STRVAR(client_lookup_slot_doc,
             "lookup_slot($self, pool, slot, require_ready=False)\n--\n\n"
             "The member of `pool` that holds `slot`, as MessagePack bytes (one member map, as choose() "
             "gives it), or None.\n\n"
             "Slots are not unique: with several holders the lowest id is taken (with require_ready, the "
             "lowest ready one). " CORVANE_CACHE_DOC);

PyDoc_STRVAR(client_lookup_slot_ref_doc,
             "lookup_slot_ref($self, pool, slot, require_ready=False)\n--\n\n"
             "As lookup_slot(), but the member as a NativeMember view; None when no member qualifies.");

// The four parts of frozen's tuple come from one cache state, so they agree with one another,
// unlike separate calls to lookup() and pool_info().
PyDoc_STRVAR(client_frozen_doc,
             "frozen($self, pool, require_ready=True)\n--\n\n"
             "(members, fingerprint, roster, version) of `pool`, all from one cache state; None for a pool "
             "not in the cache.\n\n"
             "members is the MessagePack array that lookup() gives without a filter (ready members only "
             "with require_ready); fingerprint is the roster fingerprint of exactly those members; roster "
             "is the registry's fingerprint of the whole pool (equal to fingerprint when the members are "
             "the whole pool); version is the pool's revision in the cache.");

PyDoc_STRVAR(client_field_digest_doc,
             "field_digest($self, pool, fields)\n--\n\n"
             "A 64-bit digest over every member of `pool`, ready or not: each member's identity and the "
             "named fields; None for a pool not in the cache.\n\n"
             "\"ready\" and \"url\" name those parts of a member, any other name a key of its published "
             "state. A watcher that cares about a few fields compares one int instead of a snapshot.");

PyDoc_STRVAR(client_pool_info_doc,
             "pool_info($self, pool)\n--\n\n"
             "(version, roster, size, methods) of `pool` as cached: its revision, the registry's roster "
             "fingerprint, its declared size or None, and its advertised method names in order; None for "
             "a pool not in the cache.");

PyDoc_STRVAR(client_snapshot_view_doc,
             "snapshot_view($self, pool, filter_msgpack=None, require_ready=False)\n--\n\n"
             "An immutable NativeSnapshot of the members of `pool` that match the filter, with the pool's "
             "size, methods, roster fingerprint and revision; None for a pool not in the cache.\n\n"
             "The snapshot shares the cache's records and never changes, whatever the cache does later.\n\n"
             CORVANE_FILTER_DOC);

// Pairs with wait_epoch: the roster it checks is the one a ready snapshot carried, and a member
// that is fenced gets False whatever the roster.
PyDoc_STRVAR(client_epoch_valid_doc,
             "epoch_valid($self, pool, roster)\n--\n\n"
             "Whether the epoch with this roster fingerprint still holds: False once this member is "
             "fenced; otherwise False when the cached pool's roster fingerprint differs from `roster`, "
             "True when it is equal or the pool is not in the cache.\n\n"
             "`roster` is typically the .roster of the snapshot that wait_epoch() returned.");

PyDoc_STRVAR(client_cache_revision_doc,
             "cache_revision($self)\n--\n\n"
             "The cache revision: it goes up by one each time the client's bell rings (a change in the "
             "cache, this member being fenced, wake(), the first NativeWait.close()). Pass it to "
             "wait_revision().");

// Pairs with cache_revision: a caller reads the revision, then passes it here as `since`, so a
// ring between the two calls is not missed.
PyDoc_STRVAR(client_wait_revision_doc,
             "wait_revision($self, since, timeout_ms)\n--\n\n"
             "Wait until the cache revision differs from `since` or `timeout_ms` milliseconds pass, and "
             "return the revision then current (equal to `since` when nothing rang in time).\n\n"
             "It waits once: a caller that needs a change loops on it. The interpreter lock is released "
             "while it waits; a signal handler's exception (KeyboardInterrupt) ends the wait.");

PyDoc_STRVAR(client_wait_epoch_doc,
             "wait_epoch($self, pool, timeout_ms, minimum=None)\n--\n\n"
             "Wait until `pool` has an epoch: at least the wanted number of ready members (`minimum`, or "
             "else the pool's declared size) and a cached roster of exactly those members (the registry's "
             "roster fingerprint equals theirs). The pool must be watched.\n\n"
             "Returns (status, snapshot, ready, wanted, mismatch, known, silence_ms). status is WAIT_READY "
             "with a NativeSnapshot of the ready members; otherwise snapshot is None and status is "
             "WAIT_TIMEOUT, WAIT_FENCED (the registry refused this member), WAIT_STALE (no acknowledgement "
             "for longer than the lease), WAIT_NO_SIZE (no minimum and no declared size) or WAIT_MISMATCH "
             "(enough ready members, but the fingerprints still differed at the deadline). ready is the "
             "ready count at the last look, wanted the count waited for, mismatch whether the fingerprints "
             "differed, known whether the pool was in the cache, silence_ms the time since the last "
             "acknowledgement.\n\n"
             "The interpreter lock is released while it waits; a signal handler's exception ends the wait.");

PyDoc_STRVAR(client_count_waiter_doc,
             "count_waiter($self, pool, count, filter_msgpack=None)\n--\n\n"
             "A NativeWait whose condition holds once at least `count` ready members of `pool` match the "
             "filter (MessagePack bytes or None, as count() takes it).\n\n"
             "It returns at once; the pool need not be in the cache yet. A ready result carries a "
             "NativeSnapshot of the matching ready members and their number.");

PyDoc_STRVAR(client_departure_waiter_doc,
             "departure_waiter($self, pool, identity)\n--\n\n"
             "A NativeWait whose condition holds once the cached `pool` no longer holds the member "
             "`identity` (\"pool/slot#incarnation\", or \"pool/id#incarnation\" for a member without a "
             "slot: NativeMember.identity). A pool not in the cache does not count as departed.");

PyDoc_STRVAR(client_replacement_waiter_doc,
             "replacement_waiter($self, pool, slot, previous=None, capture=False)\n--\n\n"
             "A NativeWait whose condition holds once `slot` of `pool` is held by a member other than the "
             "previous holder.\n\n"
             "The previous holder is `previous` (an identity), or, with capture=True, whoever holds the "
             "slot at the waiter's first look (a given `previous` is then ignored); with neither, any "
             "holder satisfies it. A ready result carries a NativeSnapshot of the pool's members.");

PyDoc_STRVAR(client_debug_filter_index_stats_doc,
             "debug_filter_index_stats($self, pool)\n--\n\n"
             "For diagnostics: the counters and limits of the filter index of `pool` as a dict (entries, "
             "bytes, hits, builds, evictions, invalidations, fallbacks, uncached, max_entries, max_fields, "
             "max_key_bytes, max_ids_per_entry, max_bytes); {} for a pool not in the cache.");

PyDoc_STRVAR(client_debug_filter_index_clear_doc,
             "debug_filter_index_clear($self, pool)\n--\n\n"
             "For diagnostics: empty the filter index of `pool`. No answer changes; the next filtered "
             "queries rebuild it.");

PyDoc_STRVAR(client_debug_filter_scan_ids_doc,
             "debug_filter_scan_ids($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"
             "For diagnostics: the ids of the members of `pool` that match the filter, found by a full "
             "scan without the filter index, ascending; [] for a pool not in the cache.");

// ---- the owning process -------------------------------------------------------------------

// F refused outside the process that built the client (owned_here). Every
// member that may take a lock of the client or of its Shared state goes
// through it; the few that read only atomics (and abandon, which is what a
// child is meant to call) do not.
template <auto F>
struct InOwner;

// The partial specialisation deduces A... from F's own signature, so call takes exactly F's
// parameters: (self, args, kwargs) for kArgs members, or (self, unused) for METH_NOARGS. The
// primary template is only declared, so an F with another signature does not compile.
template <class... A, PyObject* (*F)(PyObject*, A...)>
struct InOwner<F> {
  static PyObject* call(PyObject* self, A... a) {
    // owned_here has already set the RuntimeError; returning nullptr raises it without calling F.
    if (!owned_here(self)) return nullptr;
    return F(self, a...);
  }
};

// The check wraps F first, then method<> adapts the wrapper. Table entries built with method<>
// directly (abandon, debug_registry_fds, debug_registry_transport) skip the check, and so do the
// getters below; this is the set the type's docstring allows in a forked child.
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
     "set_state($self, /, state_msgpack, ready)\n--\n\nPublish a state and the ready flag; True when it changed.\n\n"
     "state_msgpack is bytes holding one MessagePack document, usually a map (msgpack.packb({...})): "
     "the state other members filter on and read. Unchanged state and flag return False and send nothing; "
     "a change reaches the registry with the next beat (publish_versions() tells when it was acknowledged)."},
    {"set_state_only", owned<client_set_state_only>(), kArgs,
     "set_state_only($self, /, state_msgpack)\n--\n\nPublish a state; True when it changed.\n\n"
     "As set_state(), leaving the ready flag as it is. state_msgpack is bytes holding one MessagePack "
     "document."},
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

    {"count", owned<client_count>(), kArgs, client_count_doc},
    {"choose", owned<client_choose>(), kArgs, client_choose_doc},
    {"choose_ref", owned<client_choose_ref>(), kArgs, client_choose_ref_doc},
    {"lookup", owned<client_lookup>(), kArgs, client_lookup_doc},
    {"lookup_slot", owned<client_lookup_slot>(), kArgs, client_lookup_slot_doc},
    {"lookup_slot_ref", owned<client_lookup_slot_ref>(), kArgs, client_lookup_slot_ref_doc},
    {"frozen", owned<client_frozen>(), kArgs, client_frozen_doc},
    {"field_digest", owned<client_field_digest>(), kArgs, client_field_digest_doc},
    {"pool_info", owned<client_pool_info>(), kArgs, client_pool_info_doc},
    {"snapshot_view", owned<client_snapshot_view>(), kArgs, client_snapshot_view_doc},
    {"epoch_valid", owned<client_epoch_valid>(), kArgs, client_epoch_valid_doc},
    {"cache_revision", owned<client_cache_revision>(), METH_NOARGS, client_cache_revision_doc},
    {"wait_revision", owned<client_wait_revision>(), kArgs, client_wait_revision_doc},
    {"wait_epoch", owned<client_wait_epoch>(), kArgs, client_wait_epoch_doc},
    {"count_waiter", owned<client_count_waiter>(), kArgs, client_count_waiter_doc},
    {"departure_waiter", owned<client_departure_waiter>(), kArgs, client_departure_waiter_doc},
    {"replacement_waiter", owned<client_replacement_waiter>(), kArgs, client_replacement_waiter_doc},
    {"debug_filter_index_stats", owned<client_debug_filter_index_stats>(), kArgs, client_debug_filter_index_stats_doc},
    {"debug_filter_index_clear", owned<client_debug_filter_index_clear>(), kArgs, client_debug_filter_index_clear_doc},
    {"debug_filter_scan_ids", owned<client_debug_filter_scan_ids>(), kArgs, client_debug_filter_scan_ids_doc},

    {nullptr, nullptr, 0, nullptr},
};

// Both getters have no setter, so the attributes are read-only. They are not wrapped in the
// ownership check, which keeps them readable in a forked child as the type's docstring promises.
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

// Declaring __weaklistoffset__ is how a type built from a spec becomes weak-referenceable: it
// points the runtime at the weakrefs field that client_new sets to nullptr and client_dealloc
// clears.
PyMemberDef g_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ClientObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// client_new is the only constructor slot; there is no tp_init, so every argument is taken here.
// The docstring's first lines give the text signature that inspect reads. The const_cast is there
// because slot values are untyped pointers.
PyType_Slot g_slots[] = {
    {Py_tp_new, slot<client_new>()},
    {Py_tp_dealloc, slot<client_dealloc>()},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getsets},
    {Py_tp_members, g_members},
    {Py_tp_doc, const_cast<char*>("Client(endpoint, pool, id, incarnation, policy, slot=None, size=None, url=None, "
                                  "methods=None, exclusive=False, coalesce_ms=50)\n--\n\n"
                                  "One member of one registry pool.\n\n"
                                  "endpoint is the registry's \"host:port\". The member is (pool, id, incarnation): "
                                  "a restarted member takes a higher incarnation, which replaces the lower one, "
                                  "and the registry refuses (fences) a lower incarnation from then on. policy is "
                                  "a text naming how the pool is run: the registry does not interpret it, but "
                                  "every member of a pool must declare the same one (the first member of an empty "
                                  "pool sets it; another one is refused, see refused()). slot is an optional "
                                  "position in the pool (a rank, a shard) that a replacement can take over. size "
                                  "is the declared pool size that wait_epoch() waits for; members must agree on "
                                  "it. url is the first published URL (set_url()). methods are the RPC method "
                                  "names this member's server advertises. exclusive: never replace a live member "
                                  "of this id that has another incarnation. coalesce_ms: local changes made "
                                  "within this window travel in one beat.\n\n"
                                  "Nothing is sent before start(). States and filters are MessagePack bytes.\n\n"
                                  "A Client belongs to the process that built it. In a child made by fork(), "
                                  "its locks may be held for ever by threads that do not exist there: the child "
                                  "may call abandon() (and read accepted, silence_ms, debug_registry_fds() and "
                                  "debug_registry_transport()), then build a new Client; every other method "
                                  "raises RuntimeError there.")},
    {0, nullptr},
};

// itemsize is 0, so every instance has the fixed size of ClientObject. Without Py_TPFLAGS_BASETYPE
// the class cannot be subclassed, and Py_TPFLAGS_IMMUTABLETYPE forbids setting attributes on the
// class itself.
PyType_Spec g_spec = {
    "corvane._corvane.Client",
    static_cast<int>(sizeof(ClientObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

// Builds the type from g_spec, adds it to the module as "Client", and keeps it in the module
// state's client slot.
int install_client(PyObject* module) { return add_type(module, &g_spec, "Client", &module_state().client); }

}  // namespace corvane::python
