// NativeSnapshot: a frozen roster of one pool with the pool's shape, and
// the ways to turn its members into Python objects.
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/args.h"
#include "python/barrier.h"
#include "python/fault.h"
#include "python/module.h"
#include "python/module_state.h"
#include "python/pyref.h"
#include "python/views.h"

namespace corvane::python {

namespace {

using membership::FrozenPool;
using membership::MemberRef;

// Fields are placement-constructed in new_snapshot_view and destroyed by hand in snapshot_dealloc,
// because tp_alloc hands back raw memory and tp_free only frees it.
struct SnapshotObject {
  PyObject_HEAD
  FrozenPool frozen;
  PoolName pool;
};

// Valid only for objects of the NativeSnapshot type; every caller here is a slot or method of that
// type.
SnapshotObject* as_snapshot(PyObject* self) { return reinterpret_cast<SnapshotObject*>(self); }

void snapshot_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; released below
  SnapshotObject* s = as_snapshot(self);
  // Explicit destructor calls undo the placement news; without them the frozen pool and the shared
  // pool name would never be released.
  s->frozen.~FrozenPool();
  s->pool.~PoolName();
  type->tp_free(self);
  // Instances of a heap type each hold a reference to their type, dropped last because tp_free
  // still needs the type.
  Py_DECREF(type);
}

PyObject* snapshot_revision(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_snapshot(self)->frozen.revision);
}

PyObject* snapshot_fingerprint(PyObject* self, void*) {
  // The fingerprint of the members held here, unlike roster below, which covers the whole pool as
  // the registry saw it.
  return PyLong_FromUnsignedLongLong(as_snapshot(self)->frozen.members->fingerprint());
}

PyObject* snapshot_roster(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_snapshot(self)->frozen.roster);
}

PyObject* snapshot_size(PyObject* self, void*) {
  const auto& size = as_snapshot(self)->frozen.size;
  // The declared size is optional; when it is absent the getter returns None rather than 0.
  if (!size) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*size);
}

// Gives len(snapshot) through the mapping slot: every member is counted, ready or not.
Py_ssize_t snapshot_length(PyObject* self) {
  return static_cast<Py_ssize_t>(as_snapshot(self)->frozen.members->size());
}

// The pool's method names as a tuple, built once per call and handed to
// every factory call of it.
PyRef methods_tuple(const membership::MethodList& methods) {
  fault_point(FaultPoint::view);
  // Sized to the method list up front; an empty list yields an empty tuple and skips the loop.
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(methods->size())));
  if (!tuple) return tuple;
  Py_ssize_t i = 0;
  for (const std::string& name : *methods) {
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));  // new
    // Dropping the half-filled tuple through PyRef is enough: its unfilled slots are still null,
    // which tuple deallocation skips.
    if (text == nullptr) return PyRef();
    PyTuple_SET_ITEM(tuple.get(), i++, text);  // steals `text`
  }
  return tuple;
}

// factory(view, methods) for one member; a new reference or nullptr.
PyObject* call_factory(PyObject* factory, const PoolName& pool, const MemberRef& member, PyObject* methods,
                       PyObject* states, std::size_t index) {
  // index is the member's position in the full roster; states is nullptr with index 0 when slot()
  // or get() have no state batch.
  PyRef view = PyRef::steal(new_member_view(pool, member, states, index));
  if (!view) return nullptr;
  PyObject* args[] = {view.get(), methods};  // both borrowed for the call
  // The view is released when this returns, so a factory that wants it past the call must keep its
  // own reference.
  return PyObject_Vectorcall(factory, args, 2, nullptr);
}

// Shared by materialize and materialize_ready: every member (or the ready
// ones) through factory, each view carrying the state_factory's object and
// its position in the full roster. A new reference or nullptr.
PyObject* materialize_members(SnapshotObject* s, PyObject* factory, PyObject* state_factory, bool ready_only,
                              bool as_tuple) {
  // Methods, batch and states are all built before any factory call, so one failure there means no
  // factory runs.
  PyRef methods = methods_tuple(s->frozen.methods);
  if (!methods) return nullptr;
  PyRef batch = PyRef::steal(new_state_batch(s->frozen.members));
  if (!batch) return nullptr;
  PyObject* batch_arg[] = {batch.get()};  // borrowed for the call
  // state_factory runs exactly once per call, and its single result is shared by every member's
  // view.
  PyRef states = PyRef::steal(PyObject_Vectorcall(state_factory, batch_arg, 1, nullptr));
  if (!states) return nullptr;

  // Results are appended to a list that never holds an unfilled slot: the
  // callbacks run Python code, which could reach a half-built container
  // through the collector (gc.get_objects) and must never see a null item.
  const std::vector<MemberRef>& members = s->frozen.members->members();
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Skipping keeps i counting the full roster: with members [A not ready, B ready], B is made
    // with index 1, element 1 of the batch.
    if (ready_only && !members[i]->ready) continue;
    PyRef item = PyRef::steal(call_factory(factory, s->pool, members[i], methods.get(), states.get(), i));
    // A failed factory or append returns at once; out drops every item made so far and the
    // exception propagates.
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  // The tuple holds its own references to the items, so out is released by PyRef afterwards.
  if (as_tuple) return PyList_AsTuple(out.get());
  return out.release();
}

PyObject* snapshot_materialize(PyObject* self, PyObject* args, PyObject* kwargs) {
  // immutable is an optional flag defaulting to true, chosen here to return a tuple.
  static const Signature sig("materialize", {{"factory", Conv::object},
                                             {"state_factory", Conv::object},
                                             {"immutable", Conv::flag, true, 0, true}});
  Args<3> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  // The immutable flag selects tuple or list output; every member is passed through the factory.
  return materialize_members(as_snapshot(self), a.get<PyObject*>(0), a.get<PyObject*>(1), false, a.get<bool>(2));
}

PyObject* snapshot_materialize_ready(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("materialize_ready", {{"factory", Conv::object}, {"state_factory", Conv::object}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  return materialize_members(as_snapshot(self), a.get<PyObject*>(0), a.get<PyObject*>(1), true, false);
}

PyObject* snapshot_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("slot", {{"slot", Conv::u64}, {"factory", Conv::object}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  SnapshotObject* s = as_snapshot(self);
  PyRef methods = methods_tuple(s->frozen.methods);
  if (!methods) return nullptr;
  // A null result means no member holds the slot, and the factory is then never called.
  MemberRef member = s->frozen.members->slot_arc(a.get<std::uint64_t>(0));
  if (!member) Py_RETURN_NONE;
  // No state batch is made for a single member, so the view gets no states object and index 0.
  return call_factory(a.get<PyObject*>(1), s->pool, member, methods.get(), nullptr, 0);
}

PyObject* snapshot_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("get", {{"identity", Conv::str}, {"factory", Conv::object}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  SnapshotObject* s = as_snapshot(self);
  PyRef methods = methods_tuple(s->frozen.methods);
  if (!methods) return nullptr;
  // Looking up with this snapshot's pool name makes an identity from another pool come back null,
  // hence None.
  MemberRef member = s->frozen.members->get_arc(*s->pool, a.get<std::string>(0));
  if (!member) Py_RETURN_NONE;
  return call_factory(a.get<PyObject*>(1), s->pool, member, methods.get(), nullptr, 0);
}

PyGetSetDef g_getset[] = {
    {"revision", entry<snapshot_revision>, nullptr, "int: the pool's revision when the snapshot was taken.", nullptr},
    {"fingerprint", entry<snapshot_fingerprint>, nullptr, "int: the roster fingerprint of the members in this snapshot.", nullptr},
    {"roster", entry<snapshot_roster>, nullptr, "int: the registry's roster fingerprint of the whole pool (equal to fingerprint when the snapshot holds every member); Client.epoch_valid() takes it.", nullptr},
    {"size", entry<snapshot_size>, nullptr, "int: the pool's declared size, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Every method here accepts positional and keyword arguments, parsed by its Signature.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"materialize", method<snapshot_materialize>(), kArgs,
     "materialize($self, factory, state_factory, immutable=True)\n--\n\n"
     "One object per member, in id order: a tuple, or a list when immutable is False.\n\n"
     "state_factory(batch) is called once with a NativeStateBatch; then factory(member, methods) for "
     "each member, with a NativeMember whose materialize_state() calls states.get(index) on what "
     "state_factory returned, and the tuple of the pool's method names. An exception from either "
     "callable propagates."},
    {"materialize_ready", method<snapshot_materialize_ready>(), kArgs,
     "materialize_ready($self, factory, state_factory)\n--\n\n"
     "As materialize(), for the ready members only, always as a list. A member's index still counts "
     "in the full member list, so it addresses the right element of the batch."},
    {"slot", method<snapshot_slot>(), kArgs, "slot($self, slot, factory)\n--\n\n"
     "factory(member, methods) for the member holding `slot` (the lowest id among several), or None."},
    {"get", method<snapshot_get>(), kArgs, "get($self, identity, factory)\n--\n\n"
     "factory(member, methods) for the member with this identity (NativeMember.identity), or None: "
     "another pool, another incarnation, or a text that is not an identity."},
    {nullptr, nullptr, 0, nullptr},
};

// no_constructor stops Python from creating instances; they come only from new_snapshot_view.
PyType_Slot g_slots[] = {
    {Py_tp_new, slot<no_constructor>()},
    {Py_tp_dealloc, slot<snapshot_dealloc>()},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_mp_length, slot<snapshot_length>()},
    {0, nullptr},
};

// The immutable-type flag keeps Python code from changing the type's attributes after it is made.
PyType_Spec g_spec = {
    "corvane._corvane.NativeSnapshot", sizeof(SnapshotObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

PyObject* new_snapshot_view(std::string pool, FrozenPool frozen) {
  // Everything that can fail is made before the object, so that an object
  // exists only fully built (moves do not throw).
  PoolName name = std::make_shared<const std::string>(std::move(pool));
  PyTypeObject* type = module_state().native_snapshot;
  // The pool name is made before this point, so nothing that can throw runs once the object
  // exists.
  PyObject* self = type->tp_alloc(type, 0);  // new reference, or nullptr
  if (self == nullptr) return nullptr;
  SnapshotObject* s = as_snapshot(self);
  // Moves into the zeroed storage cannot fail, so the object is returned fully built or not at
  // all.
  new (&s->frozen) FrozenPool(std::move(frozen));
  new (&s->pool) PoolName(std::move(name));
  return self;
}

int install_native_snapshot(PyObject* module) {
  // Stores the created type in the module state that new_snapshot_view reads, so this must run
  // before any snapshot is made.
  return add_type(module, &g_spec, "NativeSnapshot", &module_state().native_snapshot);
}

}  // namespace corvane::python
