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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "membership/frozen.h"
#include "membership/shared.h"
#include "membership/wait.h"
#include "proto/member.h"
#include "python/args.h"
#include "python/client.h"
#include "python/convert.h"
#include "python/fault.h"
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

PyObject* bytes_of(const proto::Bytes& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// The cache's read side for one query.
Shared::PoolsReader read_cache(PyObject* self) {
  Shared::PoolsReader cache = shared_of(self).read_pools();
  fault_point(FaultPoint::query);
  return cache;
}

// The filter argument: None (or left out) stands for the empty object;
// bytes are decoded with the module's filter rules. nullopt with the
// exception set.
std::optional<proto::Value> filter_of(const std::optional<proto::ByteView>& bytes) {
  if (!bytes) return proto::Value::object();
  return decode_value(*bytes, "filter");
}

// Only a non-empty object selects members; every other value means "all".
bool is_filter(const proto::Value& v) { return v.is_object() && !v.empty(); }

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

// The parameter table (pool, filter_msgpack=None, require_ready=<default>)
// of count, choose, choose_ref, lookup, snapshot_view and
// debug_filter_scan_ids.
struct PoolFilterSignature {
  PoolFilterSignature(const char* function, bool ready_default)
      : sig(function, {{"pool", Conv::str},
                       {"filter_msgpack", Conv::opt_bytes, true},
                       {"require_ready", Conv::flag, true, 0, ready_default}}) {}
  Signature sig;
};

// Those arguments, the filter decoded after every argument converted.
class PoolFilterArgs {
 public:
  // False with the exception set.
  bool parse(const PoolFilterSignature& s, PyObject* args, PyObject* kwargs) {
    if (!args_.parse(s.sig, args, kwargs)) return false;
    auto filter = filter_of(args_.get<std::optional<proto::ByteView>>(1));
    if (!filter) return false;
    filter_ = std::move(*filter);
    return true;
  }
  std::string& pool() { return args_.get<std::string>(0); }
  const proto::Value& filter() const { return filter_; }
  bool require_ready() { return args_.get<bool>(2); }

 private:
  Args<3> args_;
  proto::Value filter_;
};

// The parameter table (pool, slot, require_ready=False) of lookup_slot and
// lookup_slot_ref.
struct PoolSlotSignature {
  explicit PoolSlotSignature(const char* function)
      : sig(function, {{"pool", Conv::str}, {"slot", Conv::u64}, {"require_ready", Conv::flag, true, 0, false}}) {}
  Signature sig;
};

class PoolSlotArgs {
 public:
  // False with the exception set.
  bool parse(const PoolSlotSignature& s, PyObject* args, PyObject* kwargs) { return args_.parse(s.sig, args, kwargs); }
  std::string& pool() { return args_.get<std::string>(0); }
  std::uint64_t slot() { return args_.get<std::uint64_t>(1); }
  bool require_ready() { return args_.get<bool>(2); }

 private:
  Args<3> args_;
};

// (pool) alone.
std::optional<std::string> parse_pool(const Signature& sig, PyObject* args, PyObject* kwargs) {
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return std::nullopt;
  return std::move(a.get<std::string>(0));
}

// The uniform choice of choose/choose_ref, under the cache read lock the
// caller holds: the selection mutex comes after it.
membership::MemberRef choose_member(PyObject* self, const CachedPool& pool, PoolFilterArgs& a) {
  Selection& selection = client_of(self)->core.selection;
  std::lock_guard<std::mutex> lock(selection.mu);
  return pool.choose_arc(a.filter(), a.require_ready(), selection.state);
}

}  // namespace

// ---- queries that return plain values or bytes ---------------------------------

PyObject* client_count(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const PoolFilterSignature sig("count", true);
  PoolFilterArgs a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  std::uint64_t n = 0;
  {
    Shared::PoolsReader cache = read_cache(self);
    if (const CachedPool* pool = cache.find(a.pool())) n = pool->count(a.filter(), a.require_ready());
  }
  return PyLong_FromUnsignedLongLong(n);
}

PyObject* client_choose(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const PoolFilterSignature sig("choose", true);
  PoolFilterArgs a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  Shared::PoolsReader cache = read_cache(self);
  const CachedPool* pool = cache.find(a.pool());
  if (pool == nullptr) Py_RETURN_NONE;
  membership::MemberRef member = choose_member(self, *pool, a);
  if (!member) Py_RETURN_NONE;
  return encode_bytes(*member);
}

PyObject* client_lookup(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const PoolFilterSignature sig("lookup", false);
  PoolFilterArgs a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  Shared::PoolsReader cache = read_cache(self);
  const CachedPool* pool = cache.find(a.pool());
  if (pool == nullptr) return PyBytes_FromStringAndSize(kEmptyArray, 1);
  if (!is_filter(a.filter())) {
    membership::SerializedMembers cached = pool->serialized(a.require_ready());
    return bytes_of(*cached.bytes);
  }
  membership::FrozenPool frozen = pool->filtered(a.filter(), a.require_ready());
  proto::Bytes out;
  proto::Writer w(out);
  w.array_header(frozen.members->size());
  for (const membership::MemberRef& m : frozen.members->members()) proto::write_member(w, *m);
  return bytes_of(out);
}

PyObject* client_lookup_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const PoolSlotSignature sig("lookup_slot");
  PoolSlotArgs a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  Shared::PoolsReader cache = read_cache(self);
  const CachedPool* pool = cache.find(a.pool());
  if (pool == nullptr) Py_RETURN_NONE;
  const proto::Member* member = pool->slot(a.slot(), a.require_ready());  // borrowed from the cache (lock held)
  if (member == nullptr) Py_RETURN_NONE;
  return encode_bytes(*member);
}

PyObject* client_frozen(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("frozen", {{"pool", Conv::str}, {"require_ready", Conv::flag, true, 0, true}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::string& name = a.get<std::string>(0);
  PyRef bytes;
  std::uint64_t fingerprint = 0, roster = 0, version = 0;
  {
    // Members and both fingerprints from one cache state.
    Shared::PoolsReader cache = read_cache(self);
    const CachedPool* pool = cache.find(name);
    if (pool == nullptr) Py_RETURN_NONE;
    membership::SerializedMembers cached = pool->serialized(a.get<bool>(1));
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
  static const Signature sig("field_digest", {{"pool", Conv::str}, {"fields", Conv::str_list}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  std::uint64_t digest = 0;
  {
    Shared::PoolsReader cache = read_cache(self);
    const CachedPool* pool = cache.find(a.get<std::string>(0));
    if (pool == nullptr) Py_RETURN_NONE;
    digest = pool->field_digest(a.get<std::vector<std::string>>(1));
  }
  return PyLong_FromUnsignedLongLong(digest);
}

PyObject* client_pool_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("pool_info", {{"pool", Conv::str}});
  auto name = parse_pool(sig, args, kwargs);
  if (!name) return nullptr;
  std::uint64_t version = 0, roster = 0;
  std::optional<std::uint64_t> size;
  membership::MethodList methods;
  {
    Shared::PoolsReader cache = read_cache(self);
    const CachedPool* pool = cache.find(*name);
    if (pool == nullptr) Py_RETURN_NONE;
    version = pool->version();
    roster = pool->roster();
    size = pool->size();
    methods = pool->methods();  // the shared, immutable list
  }
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& m : *methods) {
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(m.data(), static_cast<Py_ssize_t>(m.size())));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  PyRef size_obj = size ? PyRef::steal(PyLong_FromUnsignedLongLong(*size)) : PyRef::borrow(Py_None);
  if (!size_obj) return nullptr;
  return Py_BuildValue("(KKOO)", static_cast<unsigned long long>(version), static_cast<unsigned long long>(roster),
                       size_obj.get(), list.get());
}

PyObject* client_epoch_valid(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("epoch_valid", {{"pool", Conv::str}, {"roster", Conv::u64}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  return PyBool_FromLong(shared_of(self).epoch_valid(a.get<std::string>(0), a.get<std::uint64_t>(1)) ? 1 : 0);
}

PyObject* client_cache_revision(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(shared_of(self).cache_revision());
}

// ---- queries that return views -------------------------------------------------

PyObject* client_choose_ref(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const PoolFilterSignature sig("choose_ref", true);
  PoolFilterArgs a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  membership::MemberRef member;
  {
    Shared::PoolsReader cache = read_cache(self);
    const CachedPool* pool = cache.find(a.pool());
    if (pool == nullptr) Py_RETURN_NONE;
    member = choose_member(self, *pool, a);
  }
  // The view shares the record, so it is the same made after the lock; a
  // tracked allocation may run the collector, whose finalizers could query
  // this client again, and a second read lock on this thread would wait
  // behind a queued writer for ever.
  if (!member) Py_RETURN_NONE;
  return new_member_view(std::make_shared<const std::string>(std::move(a.pool())), std::move(member), nullptr, 0);
}

PyObject* client_lookup_slot_ref(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const PoolSlotSignature sig("lookup_slot_ref");
  PoolSlotArgs a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  membership::MemberRef member;
  {
    Shared::PoolsReader cache = read_cache(self);
    const CachedPool* pool = cache.find(a.pool());
    if (pool == nullptr) Py_RETURN_NONE;
    member = pool->slot_owned(a.slot(), a.require_ready());
  }
  // Made after the lock, as in choose_ref.
  if (!member) Py_RETURN_NONE;
  return new_member_view(std::make_shared<const std::string>(std::move(a.pool())), std::move(member), nullptr, 0);
}

PyObject* client_snapshot_view(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const PoolFilterSignature sig("snapshot_view", false);
  PoolFilterArgs a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  Shared::PoolsReader cache = read_cache(self);
  const CachedPool* pool = cache.find(a.pool());
  if (pool == nullptr) Py_RETURN_NONE;
  membership::FrozenPool frozen = pool->filtered(a.filter(), a.require_ready());
  return new_snapshot_view(a.pool(), std::move(frozen));
}

// ---- waits ---------------------------------------------------------------------

PyObject* client_wait_revision(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("wait_revision", {{"since", Conv::u64}, {"timeout_ms", Conv::u64}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::uint64_t since = a.get<std::uint64_t>(0);
  // Our own reference: the wait does not depend on the Python object.
  std::shared_ptr<Shared> shared = shared_ptr_of(self);
  // One wait, cut into slices so that signal handlers run meanwhile.
  std::uint64_t revision = since;
  const SlicedWait end = wait_in_slices(a.get<std::uint64_t>(1), [&](Millis slice) {
    revision = shared->wait_cache_revision(since, slice);
    return revision != since;
  });
  if (end == SlicedWait::interrupted) return nullptr;
  return PyLong_FromUnsignedLongLong(revision);
}

PyObject* client_wait_epoch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("wait_epoch",
                             {{"pool", Conv::str}, {"timeout_ms", Conv::u64}, {"minimum", Conv::opt_i128, true}});
  Args<3> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::string& name = a.get<std::string>(0);
  const std::optional<WaitCount> minimum = a.get<std::optional<Int128>>(2);

  std::shared_ptr<Shared> shared = shared_ptr_of(self);
  // Each slice is a whole epoch wait of its own; a slice that ends in
  // timeout or mismatch before the caller's deadline is followed by the
  // next, and the last one's look is what the caller gets.
  membership::EpochWaitResult result;
  const SlicedWait end = wait_in_slices(a.get<std::uint64_t>(1), [&](Millis slice) {
    result = shared->wait_epoch(name, minimum, slice);
    return result.status != membership::WaitStatus::timeout && result.status != membership::WaitStatus::mismatch;
  });
  if (end == SlicedWait::interrupted) return nullptr;

  PyRef snapshot;
  if (result.snapshot) {
    snapshot = PyRef::steal(new_snapshot_view(name, std::move(*result.snapshot)));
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
  static const Signature sig("count_waiter",
                             {{"pool", Conv::str}, {"count", Conv::i128}, {"filter_msgpack", Conv::opt_bytes, true}});
  Args<3> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  auto filter = filter_of(a.get<std::optional<proto::ByteView>>(2));
  if (!filter) return nullptr;
  WaitCondition condition{WaitCondition::Count{std::move(*filter), a.get<Int128>(1)}};
  return new_native_wait(shared_ptr_of(self), std::move(a.get<std::string>(0)), std::move(condition));
}

PyObject* client_departure_waiter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("departure_waiter", {{"pool", Conv::str}, {"identity", Conv::str}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  WaitCondition condition{WaitCondition::Departure{std::move(a.get<std::string>(1))}};
  return new_native_wait(shared_ptr_of(self), std::move(a.get<std::string>(0)), std::move(condition));
}

PyObject* client_replacement_waiter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("replacement_waiter", {{"pool", Conv::str},
                                                    {"slot", Conv::u64},
                                                    {"previous", Conv::opt_str, true},
                                                    {"capture", Conv::flag, true, 0, false}});
  Args<4> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  auto& previous = a.get<std::optional<std::string>>(2);

  WaitCondition::Replacement replacement;
  replacement.slot = a.get<std::uint64_t>(1);
  if (a.get<bool>(3)) {
    replacement.previous = WaitCondition::Replacement::Capture{};  // a given previous is discarded
  } else if (previous) {
    replacement.previous = std::move(*previous);
  } else {
    replacement.previous = WaitCondition::Replacement::None{};
  }
  WaitCondition condition{std::move(replacement)};
  return new_native_wait(shared_ptr_of(self), std::move(a.get<std::string>(0)), std::move(condition));
}

// ---- filter-index diagnostics --------------------------------------------------

PyObject* client_debug_filter_index_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("debug_filter_index_stats", {{"pool", Conv::str}});
  auto name = parse_pool(sig, args, kwargs);
  if (!name) return nullptr;
  std::map<std::string, std::uint64_t> stats;
  {
    Shared::PoolsReader cache = read_cache(self);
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
  static const Signature sig("debug_filter_index_clear", {{"pool", Conv::str}});
  auto name = parse_pool(sig, args, kwargs);
  if (!name) return nullptr;
  Shared::PoolsReader cache = read_cache(self);
  if (const CachedPool* pool = cache.find(*name)) pool->clear_filter_index();
  Py_RETURN_NONE;
}

PyObject* client_debug_filter_scan_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const PoolFilterSignature sig("debug_filter_scan_ids", true);
  PoolFilterArgs a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  std::vector<std::uint64_t> ids;
  {
    Shared::PoolsReader cache = read_cache(self);
    if (const CachedPool* pool = cache.find(a.pool())) ids = pool->debug_scan_ids(a.filter(), a.require_ready());
  }
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::uint64_t id : ids) {
    PyRef item = PyRef::steal(PyLong_FromUnsignedLongLong(id));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace corvane::python
