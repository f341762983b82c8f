// The read side of Client: answers from the local pool cache (no network
// round trip), immutable views of it, waits on it, and the filter-index
// diagnostics.
//
// Every query takes the cache's read lock once and holds it across the
// whole lookup (the random draw and the encoding included), so an answer
// comes from one cache state; bytes and views are made under it, the plain
// ints, lists and tuples around them after it is released. Only
// wait_revision and wait_epoch release the interpreter lock, for their wait
// (taking it back between short slices only to run signal handlers).
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "membership/frozen.h"
#include "membership/shared.h"
#include "membership/wait.h"
#include "proto/member.h"
#include "python/client.h"
#include "python/convert.h"
#include "python/native_wait.h"
#include "python/pyref.h"
#include "python/sliced_wait.h"
#include "python/views.h"

namespace corvane::python {

namespace {

using membership::CachedPool;
using membership::Millis;
using membership::Shared;
using membership::WaitCondition;
using membership::WaitCount;

// The bytes of an empty MessagePack array: lookup's answer for a pool the
// cache does not hold.
constexpr char kEmptyArray[] = "\x90";

ClientObject* client_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self); }

PyObject* bytes_of(const proto::Bytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// The filter argument: None (or left out) stands for the empty object;
// bytes are decoded with the module's filter rules. nullopt with the
// exception set.
std::optional<proto::Value> arg_filter(PyObject* o) {
  if (o == nullptr || o == Py_None) return proto::Value::object();
  auto bytes = arg_bytes(o, "filter_msgpack");
  if (!bytes) return std::nullopt;
  return decode_value(*bytes, "filter");
}

// Only a non-empty object selects members; every other value means "all".
bool is_filter(const proto::Value& v) { return v.is_object() && !v.empty(); }

// An int in the signed 128-bit range. TypeError names the argument; a value
// outside the range raises OverflowError.
std::optional<WaitCount> arg_i128(PyObject* o, const char* name) {
  if (!PyLong_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'int'", name,
                 Py_TYPE(o)->tp_name);
    return std::nullopt;
  }
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (small == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow == 0) return static_cast<WaitCount>(small);
  // Wider than 64 bits: split into the (floored) high half and the low 64
  // bits; the value fits when the high half fits a signed 64-bit int.
  PyRef shift = PyRef::steal(PyLong_FromLong(64));
  if (!shift) return std::nullopt;
  PyRef high = PyRef::steal(PyNumber_Rshift(o, shift.get()));
  if (!high) return std::nullopt;
  const long long high_part = PyLong_AsLongLongAndOverflow(high.get(), &overflow);
  if (high_part == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert");
    return std::nullopt;
  }
  PyRef mask = PyRef::steal(PyLong_FromUnsignedLongLong(std::numeric_limits<unsigned long long>::max()));
  if (!mask) return std::nullopt;
  PyRef low = PyRef::steal(PyNumber_And(o, mask.get()));
  if (!low) return std::nullopt;
  const unsigned long long low_part = PyLong_AsUnsignedLongLong(low.get());
  if (low_part == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  const auto bits = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(high_part)) << 64) | low_part;
  return static_cast<WaitCount>(bits);
}

PyObject* i128_to_py(WaitCount v) {
  if (v >= std::numeric_limits<long long>::min() && v <= std::numeric_limits<long long>::max()) {
    return PyLong_FromLongLong(static_cast<long long>(v));
  }
  // (high << 64) | low, with the high half signed.
  const auto bits = static_cast<unsigned __int128>(v);
  PyRef high = PyRef::steal(PyLong_FromLongLong(static_cast<long long>(static_cast<std::int64_t>(bits >> 64))));
  PyRef low = PyRef::steal(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(bits)));
  PyRef shift = PyRef::steal(PyLong_FromLong(64));
  if (!high || !low || !shift) return nullptr;
  PyRef shifted = PyRef::steal(PyNumber_Lshift(high.get(), shift.get()));
  if (!shifted) return nullptr;
  return PyNumber_Or(shifted.get(), low.get());
}

// Parses (pool, filter_msgpack=None, require_ready=<default>) for count,
// choose, choose_ref, lookup, snapshot_view and debug_filter_scan_ids.
struct PoolFilterArgs {
  std::string pool;
  proto::Value filter;
  bool require_ready = false;
};

std::optional<PoolFilterArgs> parse_pool_filter(PyObject* args, PyObject* kwargs, const char* format,
                                                bool ready_default) {
  static const char* keywords[] = {"pool", "filter_msgpack", "require_ready", nullptr};
  PyObject* pool_obj = nullptr;    // borrowed from the arguments
  PyObject* filter_obj = Py_None;  // borrowed from the arguments (or the default)
  PyObject* ready_obj = nullptr;   // borrowed from the arguments, or left out
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &pool_obj, &filter_obj,
                                   &ready_obj)) {
    return std::nullopt;
  }
  PoolFilterArgs out;
  auto pool = arg_str(pool_obj, "pool");
  if (!pool) return std::nullopt;
  out.pool = std::move(*pool);
  PyObject* filter_bytes = nullptr;  // borrowed: checked after the other arguments are converted
  if (filter_obj != Py_None) {
    if (!PyBytes_Check(filter_obj)) {
      // Its TypeError comes in signature order, before require_ready's.
      if (!arg_bytes(filter_obj, "filter_msgpack")) return std::nullopt;
    }
    filter_bytes = filter_obj;
  }
  out.require_ready = ready_default;
  if (ready_obj != nullptr) {
    auto ready = arg_bool(ready_obj, "require_ready");
    if (!ready) return std::nullopt;
    out.require_ready = *ready;
  }
  auto filter = arg_filter(filter_bytes);
  if (!filter) return std::nullopt;
  out.filter = std::move(*filter);
  return out;
}

// Parses (pool) alone.
std::optional<std::string> parse_pool(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* keywords[] = {"pool", nullptr};
  PyObject* pool_obj = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &pool_obj)) {
    return std::nullopt;
  }
  return arg_str(pool_obj, "pool");
}

// ---- queries that return plain values or bytes ---------------------------------

PyObject* client_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = parse_pool_filter(args, kwargs, "O|OO:count", true);
  if (!a) return nullptr;
  std::uint64_t n = 0;
  {
    Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
    if (const CachedPool* pool = cache.find(a->pool)) n = pool->count(a->filter, a->require_ready);
  }
  return PyLong_FromUnsignedLongLong(n);
}

// The uniform choice of choose/choose_ref, under the cache read lock the
// caller holds: the selection mutex comes after it.
membership::MemberRef choose_member(ClientObject* c, const CachedPool& pool, const PoolFilterArgs& a) {
  Selection& selection = selection_of(c);
  std::lock_guard<std::mutex> lock(selection.mu);
  return pool.choose_arc(a.filter, a.require_ready, selection.state);
}

PyObject* client_choose(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = parse_pool_filter(args, kwargs, "O|OO:choose", true);
  if (!a) return nullptr;
  ClientObject* c = client_of(self);
  Shared::PoolsReader cache = shared_of(c).read_pools();
  const CachedPool* pool = cache.find(a->pool);
  if (pool == nullptr) Py_RETURN_NONE;
  membership::MemberRef member = choose_member(c, *pool, *a);
  if (!member) Py_RETURN_NONE;
  return encode_bytes(*member);
}

PyObject* client_lookup(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = parse_pool_filter(args, kwargs, "O|OO:lookup", false);
  if (!a) return nullptr;
  Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
  const CachedPool* pool = cache.find(a->pool);
  if (pool == nullptr) return PyBytes_FromStringAndSize(kEmptyArray, 1);
  if (!is_filter(a->filter)) {
    membership::SerializedMembers cached = pool->serialized(a->require_ready);
    return bytes_of(*cached.bytes);
  }
  membership::FrozenPool frozen = pool->filtered(a->filter, a->require_ready);
  proto::Bytes out;
  proto::Writer w(out);
  w.array_header(frozen.members->size());
  for (const membership::MemberRef& m : frozen.members->members()) proto::write_member(w, *m);
  return bytes_of(out);
}

// (pool, slot, require_ready=False) of lookup_slot and lookup_slot_ref.
struct PoolSlotArgs {
  std::string pool;
  std::uint64_t slot = 0;
  bool require_ready = false;
};

std::optional<PoolSlotArgs> parse_pool_slot(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* keywords[] = {"pool", "slot", "require_ready", nullptr};
  PyObject* pool_obj = nullptr;     // borrowed from the arguments
  PyObject* slot_obj = nullptr;     // borrowed from the arguments
  PyObject* ready_obj = Py_False;   // borrowed from the arguments (or the default)
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &pool_obj, &slot_obj,
                                   &ready_obj)) {
    return std::nullopt;
  }
  PoolSlotArgs out;
  auto pool = arg_str(pool_obj, "pool");
  if (!pool) return std::nullopt;
  out.pool = std::move(*pool);
  auto slot = arg_u64(slot_obj, "slot");
  if (!slot) return std::nullopt;
  out.slot = *slot;
  auto ready = arg_bool(ready_obj, "require_ready");
  if (!ready) return std::nullopt;
  out.require_ready = *ready;
  return out;
}

PyObject* client_lookup_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = parse_pool_slot(args, kwargs, "OO|O:lookup_slot");
  if (!a) return nullptr;
  Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
  const CachedPool* pool = cache.find(a->pool);
  if (pool == nullptr) Py_RETURN_NONE;
  const proto::Member* member = pool->slot(a->slot, a->require_ready);  // borrowed from the cache (lock held)
  if (member == nullptr) Py_RETURN_NONE;
  return encode_bytes(*member);
}

PyObject* client_frozen(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pool", "require_ready", nullptr};
  PyObject* pool_obj = nullptr;   // borrowed from the arguments
  PyObject* ready_obj = Py_True;  // borrowed from the arguments (or the default)
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:frozen", const_cast<char**>(keywords), &pool_obj,
                                   &ready_obj)) {
    return nullptr;
  }
  auto name = arg_str(pool_obj, "pool");
  if (!name) return nullptr;
  auto ready = arg_bool(ready_obj, "require_ready");
  if (!ready) return nullptr;

  PyRef bytes;
  std::uint64_t fingerprint = 0, roster = 0, version = 0;
  {
    // Members and both fingerprints from one cache state.
    Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
    const CachedPool* pool = cache.find(*name);
    if (pool == nullptr) Py_RETURN_NONE;
    membership::SerializedMembers cached = pool->serialized(*ready);
    bytes = PyRef::steal(bytes_of(*cached.bytes));
    if (!bytes) return nullptr;
    fingerprint = cached.fingerprint;
    roster = pool->roster();
    version = pool->version();
  }
  return Py_BuildValue("(OKKK)", bytes.get(), static_cast<unsigned long long>(fingerprint),
                       static_cast<unsigned long long>(roster), static_cast<unsigned long long>(version));
}

PyObject* client_field_digest(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pool", "fields", nullptr};
  PyObject* pool_obj = nullptr;    // borrowed from the arguments
  PyObject* fields_obj = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:field_digest", const_cast<char**>(keywords), &pool_obj,
                                   &fields_obj)) {
    return nullptr;
  }
  auto name = arg_str(pool_obj, "pool");
  if (!name) return nullptr;
  auto fields = arg_str_list(fields_obj, "fields");
  if (!fields) return nullptr;
  std::uint64_t digest = 0;
  {
    Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
    const CachedPool* pool = cache.find(*name);
    if (pool == nullptr) Py_RETURN_NONE;
    digest = pool->field_digest(*fields);
  }
  return PyLong_FromUnsignedLongLong(digest);
}

PyObject* client_pool_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto name = parse_pool(args, kwargs, "O:pool_info");
  if (!name) return nullptr;
  std::uint64_t version = 0, roster = 0;
  std::optional<std::uint64_t> size;
  membership::MethodList methods;
  {
    Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
    const CachedPool* pool = cache.find(*name);
    if (pool == nullptr) Py_RETURN_NONE;
    version = pool->version();
    roster = pool->roster();
    size = pool->size();
    methods = pool->methods();  // the shared, immutable list
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(methods->size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const std::string& m : *methods) {
    PyObject* text = PyUnicode_FromStringAndSize(m.data(), static_cast<Py_ssize_t>(m.size()));  // new
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, text);  // steals `text`
  }
  PyRef size_obj = size ? PyRef::steal(PyLong_FromUnsignedLongLong(*size)) : PyRef::borrow(Py_None);
  if (!size_obj) return nullptr;
  return Py_BuildValue("(KKOO)", static_cast<unsigned long long>(version), static_cast<unsigned long long>(roster),
                       size_obj.get(), list.get());
}

PyObject* client_epoch_valid(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pool", "roster", nullptr};
  PyObject* pool_obj = nullptr;    // borrowed from the arguments
  PyObject* roster_obj = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:epoch_valid", const_cast<char**>(keywords), &pool_obj,
                                   &roster_obj)) {
    return nullptr;
  }
  auto name = arg_str(pool_obj, "pool");
  if (!name) return nullptr;
  auto roster = arg_u64(roster_obj, "roster");
  if (!roster) return nullptr;
  return PyBool_FromLong(shared_of(client_of(self)).epoch_valid(*name, *roster) ? 1 : 0);
}

PyObject* client_cache_revision(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(shared_of(client_of(self)).cache_revision());
}

// ---- queries that return views -------------------------------------------------

PyObject* client_choose_ref(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = parse_pool_filter(args, kwargs, "O|OO:choose_ref", true);
  if (!a) return nullptr;
  ClientObject* c = client_of(self);
  membership::MemberRef member;
  {
    Shared::PoolsReader cache = shared_of(c).read_pools();
    const CachedPool* pool = cache.find(a->pool);
    if (pool == nullptr) Py_RETURN_NONE;
    member = choose_member(c, *pool, *a);
  }
  // The view shares the record, so it is the same made after the lock; a
  // tracked allocation may run the collector, whose finalizers could query
  // this client again, and a second read lock on this thread would wait
  // behind a queued writer for ever.
  if (!member) Py_RETURN_NONE;
  return new_member_view(std::make_shared<const std::string>(std::move(a->pool)), std::move(member), nullptr, 0);
}

PyObject* client_lookup_slot_ref(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = parse_pool_slot(args, kwargs, "OO|O:lookup_slot_ref");
  if (!a) return nullptr;
  membership::MemberRef member;
  {
    Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
    const CachedPool* pool = cache.find(a->pool);
    if (pool == nullptr) Py_RETURN_NONE;
    member = pool->slot_owned(a->slot, a->require_ready);
  }
  // Made after the lock, as in choose_ref.
  if (!member) Py_RETURN_NONE;
  return new_member_view(std::make_shared<const std::string>(std::move(a->pool)), std::move(member), nullptr, 0);
}

PyObject* client_snapshot_view(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = parse_pool_filter(args, kwargs, "O|OO:snapshot_view", false);
  if (!a) return nullptr;
  Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
  const CachedPool* pool = cache.find(a->pool);
  if (pool == nullptr) Py_RETURN_NONE;
  membership::FrozenPool frozen = pool->filtered(a->filter, a->require_ready);
  return new_snapshot_view(a->pool, std::move(frozen));
}

// ---- waits ---------------------------------------------------------------------

PyObject* client_wait_revision(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"since", "timeout_ms", nullptr};
  PyObject* since_obj = nullptr;    // borrowed from the arguments
  PyObject* timeout_obj = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:wait_revision", const_cast<char**>(keywords), &since_obj,
                                   &timeout_obj)) {
    return nullptr;
  }
  auto since = arg_u64(since_obj, "since");
  if (!since) return nullptr;
  auto timeout = arg_u64(timeout_obj, "timeout_ms");
  if (!timeout) return nullptr;
  // Our own reference: the wait does not depend on the Python object.
  std::shared_ptr<Shared> shared = shared_ptr_of(client_of(self));
  // One wait, cut into slices so that signal handlers run meanwhile.
  std::uint64_t revision = *since;
  const SlicedWait end = wait_in_slices(*timeout, [&](Millis slice) {
    revision = shared->wait_cache_revision(*since, slice);
    return revision != *since;
  });
  if (end == SlicedWait::interrupted) return nullptr;
  return PyLong_FromUnsignedLongLong(revision);
}

PyObject* client_wait_epoch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pool", "timeout_ms", "minimum", nullptr};
  PyObject* pool_obj = nullptr;      // borrowed from the arguments
  PyObject* timeout_obj = nullptr;   // borrowed from the arguments
  PyObject* minimum_obj = Py_None;   // borrowed from the arguments (or the default)
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:wait_epoch", const_cast<char**>(keywords), &pool_obj,
                                   &timeout_obj, &minimum_obj)) {
    return nullptr;
  }
  auto name = arg_str(pool_obj, "pool");
  if (!name) return nullptr;
  auto timeout = arg_u64(timeout_obj, "timeout_ms");
  if (!timeout) return nullptr;
  std::optional<WaitCount> minimum;
  if (minimum_obj != Py_None) {
    minimum = arg_i128(minimum_obj, "minimum");
    if (!minimum) return nullptr;
  }

  std::shared_ptr<Shared> shared = shared_ptr_of(client_of(self));
  // Each slice is a whole epoch wait of its own; a slice that ends in
  // timeout or mismatch before the caller's deadline is followed by the
  // next, and the last one's look is what the caller gets.
  membership::EpochWaitResult result;
  const SlicedWait end = wait_in_slices(*timeout, [&](Millis slice) {
    result = shared->wait_epoch(*name, minimum, slice);
    return result.status != membership::WaitStatus::timeout && result.status != membership::WaitStatus::mismatch;
  });
  if (end == SlicedWait::interrupted) return nullptr;

  PyRef snapshot;
  if (result.snapshot) {
    snapshot = PyRef::steal(new_snapshot_view(*name, std::move(*result.snapshot)));
  } else {
    snapshot = PyRef::borrow(Py_None);
  }
  if (!snapshot) return nullptr;
  PyRef wanted = PyRef::steal(i128_to_py(result.minimum));
  if (!wanted) return nullptr;
  return Py_BuildValue("(iOKOOOK)", static_cast<int>(result.status), snapshot.get(),
                       static_cast<unsigned long long>(result.count), wanted.get(),
                       result.mismatch ? Py_True : Py_False, result.cached ? Py_True : Py_False,
                       static_cast<unsigned long long>(result.silence_ms));
}

PyObject* client_count_waiter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pool", "count", "filter_msgpack", nullptr};
  PyObject* pool_obj = nullptr;    // borrowed from the arguments
  PyObject* count_obj = nullptr;   // borrowed from the arguments
  PyObject* filter_obj = Py_None;  // borrowed from the arguments (or the default)
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:count_waiter", const_cast<char**>(keywords), &pool_obj,
                                   &count_obj, &filter_obj)) {
    return nullptr;
  }
  auto name = arg_str(pool_obj, "pool");
  if (!name) return nullptr;
  auto count = arg_i128(count_obj, "count");
  if (!count) return nullptr;
  auto filter = arg_filter(filter_obj);
  if (!filter) return nullptr;
  WaitCondition condition{WaitCondition::Count{std::move(*filter), *count}};
  return new_native_wait(shared_ptr_of(client_of(self)), std::move(*name), std::move(condition));
}

PyObject* client_departure_waiter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pool", "identity", nullptr};
  PyObject* pool_obj = nullptr;      // borrowed from the arguments
  PyObject* identity_obj = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:departure_waiter", const_cast<char**>(keywords), &pool_obj,
                                   &identity_obj)) {
    return nullptr;
  }
  auto name = arg_str(pool_obj, "pool");
  if (!name) return nullptr;
  auto identity = arg_str(identity_obj, "identity");
  if (!identity) return nullptr;
  WaitCondition condition{WaitCondition::Departure{std::move(*identity)}};
  return new_native_wait(shared_ptr_of(client_of(self)), std::move(*name), std::move(condition));
}

PyObject* client_replacement_waiter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pool", "slot", "previous", "capture", nullptr};
  PyObject* pool_obj = nullptr;      // borrowed from the arguments
  PyObject* slot_obj = nullptr;      // borrowed from the arguments
  PyObject* previous_obj = Py_None;  // borrowed from the arguments (or the default)
  PyObject* capture_obj = Py_False;  // borrowed from the arguments (or the default)
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:replacement_waiter", const_cast<char**>(keywords),
                                   &pool_obj, &slot_obj, &previous_obj, &capture_obj)) {
    return nullptr;
  }
  auto name = arg_str(pool_obj, "pool");
  if (!name) return nullptr;
  auto slot = arg_u64(slot_obj, "slot");
  if (!slot) return nullptr;
  auto previous = arg_opt_str(previous_obj, "previous");
  if (!previous) return nullptr;
  auto capture = arg_bool(capture_obj, "capture");
  if (!capture) return nullptr;

  WaitCondition::Replacement replacement;
  replacement.slot = *slot;
  if (*capture) {
    replacement.previous = WaitCondition::Replacement::Capture{};  // a given previous is discarded
  } else if (*previous) {
    replacement.previous = std::move(**previous);
  } else {
    replacement.previous = WaitCondition::Replacement::None{};
  }
  WaitCondition condition{std::move(replacement)};
  return new_native_wait(shared_ptr_of(client_of(self)), std::move(*name), std::move(condition));
}

// ---- filter-index diagnostics --------------------------------------------------

PyObject* client_debug_filter_index_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto name = parse_pool(args, kwargs, "O:debug_filter_index_stats");
  if (!name) return nullptr;
  std::map<std::string, std::uint64_t> stats;
  {
    Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
    if (const CachedPool* pool = cache.find(*name)) stats = pool->filter_index_stats();
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : stats) {
    PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!v || PyDict_SetItemString(dict.get(), key.c_str(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* client_debug_filter_index_clear(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto name = parse_pool(args, kwargs, "O:debug_filter_index_clear");
  if (!name) return nullptr;
  Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
  if (const CachedPool* pool = cache.find(*name)) pool->clear_filter_index();
  Py_RETURN_NONE;
}

PyObject* client_debug_filter_scan_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = parse_pool_filter(args, kwargs, "O|OO:debug_filter_scan_ids", true);
  if (!a) return nullptr;
  std::vector<std::uint64_t> ids;
  {
    Shared::PoolsReader cache = shared_of(client_of(self)).read_pools();
    if (const CachedPool* pool = cache.find(a->pool)) ids = pool->debug_scan_ids(a->filter, a->require_ready);
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLongLong(ids[i]);  // new
    if (id == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);  // steals `id`
  }
  return list.release();
}

template <auto F>
constexpr PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

const PyMethodDef g_methods[] = {
    {"count", with_keywords<client_count>(), kKw, "count($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"},
    {"choose", with_keywords<client_choose>(), kKw,
     "choose($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"},
    {"choose_ref", with_keywords<client_choose_ref>(), kKw,
     "choose_ref($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"},
    {"lookup", with_keywords<client_lookup>(), kKw,
     "lookup($self, pool, filter_msgpack=None, require_ready=False)\n--\n\n"},
    {"lookup_slot", with_keywords<client_lookup_slot>(), kKw,
     "lookup_slot($self, pool, slot, require_ready=False)\n--\n\n"},
    {"lookup_slot_ref", with_keywords<client_lookup_slot_ref>(), kKw,
     "lookup_slot_ref($self, pool, slot, require_ready=False)\n--\n\n"},
    {"frozen", with_keywords<client_frozen>(), kKw, "frozen($self, pool, require_ready=True)\n--\n\n"},
    {"field_digest", with_keywords<client_field_digest>(), kKw, "field_digest($self, pool, fields)\n--\n\n"},
    {"pool_info", with_keywords<client_pool_info>(), kKw, "pool_info($self, pool)\n--\n\n"},
    {"snapshot_view", with_keywords<client_snapshot_view>(), kKw,
     "snapshot_view($self, pool, filter_msgpack=None, require_ready=False)\n--\n\n"},
    {"epoch_valid", with_keywords<client_epoch_valid>(), kKw, "epoch_valid($self, pool, roster)\n--\n\n"},
    {"cache_revision", client_cache_revision, METH_NOARGS, "cache_revision($self)\n--\n\n"},
    {"wait_revision", with_keywords<client_wait_revision>(), kKw, "wait_revision($self, since, timeout_ms)\n--\n\n"},
    {"wait_epoch", with_keywords<client_wait_epoch>(), kKw,
     "wait_epoch($self, pool, timeout_ms, minimum=None)\n--\n\n"},
    {"count_waiter", with_keywords<client_count_waiter>(), kKw,
     "count_waiter($self, pool, count, filter_msgpack=None)\n--\n\n"},
    {"departure_waiter", with_keywords<client_departure_waiter>(), kKw,
     "departure_waiter($self, pool, identity)\n--\n\n"},
    {"replacement_waiter", with_keywords<client_replacement_waiter>(), kKw,
     "replacement_waiter($self, pool, slot, previous=None, capture=False)\n--\n\n"},
    {"debug_filter_index_stats", with_keywords<client_debug_filter_index_stats>(), kKw,
     "debug_filter_index_stats($self, pool)\n--\n\n"},
    {"debug_filter_index_clear", with_keywords<client_debug_filter_index_clear>(), kKw,
     "debug_filter_index_clear($self, pool)\n--\n\n"},
    {"debug_filter_scan_ids", with_keywords<client_debug_filter_scan_ids>(), kKw,
     "debug_filter_scan_ids($self, pool, filter_msgpack=None, require_ready=True)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> client_query_methods() { return g_methods; }

// The queries add no properties to Client.
std::span<const PyGetSetDef> client_query_getsets() { return {}; }

}  // namespace corvane::python
