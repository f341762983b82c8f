/*
 * Exposes frozen membership data to Python as three read-only native classes that Python cannot
 * instantiate: a snapshot over one pool's FrozenPool, a member view over one MemberRef, and a
 * state batch over the roster. Snapshot methods build member views and pass each one, with a tuple
 * of the pool's method names, to a caller-supplied factory, returning whatever it makes.
 * materialize and materialize_ready first wrap the roster in a batch and hand it to state_factory.
 * The object it returns is stored in every member view with the member's roster position, so
 * materialize_state can ask it for that member's state. install_views creates each class once per
 * process and exports it.
 */
#include "python/views.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "python/client.h"
#include "python/convert.h"
#include "python/module.h"
#include "python/native_wait.h"
#include "python/pyref.h"

namespace corvane::python {

namespace {

using membership::FrozenMembersRef;
using membership::FrozenPool;
using membership::MemberRef;

// The class objects, made once by install_views and kept for the life of
// the process (the module object is made once per process).
PyTypeObject* g_member_type = nullptr;
// new_member_view, new_snapshot_view and new_batch allocate through these three pointers, so they
// need install_views to have set them first.
PyTypeObject* g_snapshot_type = nullptr;
PyTypeObject* g_batch_type = nullptr;

// ---- NativeMember ------------------------------------------------------------

struct MemberObject {
  // pool, member and the other fields live inside a Python allocation: tp_alloc runs no
  // constructors, so new_member_view placement-constructs pool and member, and member_dealloc
  // destroys them by hand before tp_free.
  PyObject_HEAD
  PoolName pool;
  // Every getter below dereferences this without a check.
  MemberRef member;
  // The object made by the snapshot's state_factory (strong, may be null).
  // The only Python reference a view holds, hence the GC support.
  PyObject* states;
  // The member's position in the full roster, also when only ready members were materialized;
  // member_materialize_state passes it to states.get. Zero in views made by slot and get, which
  // carry no states.
  std::size_t index;
};

MemberObject* as_member(PyObject* self) { return reinterpret_cast<MemberObject*>(self); }

// Visits the heap type as well, since every instance holds a strong reference to it; states is the
// only other object reported.
int member_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_member(self)->states);
  return 0;
}

// Breaks reference cycles through states only; the C++ fields stay valid until member_dealloc.
int member_clear(PyObject* self) {
  Py_CLEAR(as_member(self)->states);
  return 0;
}

void member_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; the instance's reference is released below
  // Untracked first so a collection cannot visit the object while it is torn down.
  PyObject_GC_UnTrack(self);
  member_clear(self);
  MemberObject* m = as_member(self);
  m->pool.~PoolName();
  m->member.~MemberRef();
  type->tp_free(self);
  // Last, because dropping the instance's reference may free the type whose tp_free was just used.
  Py_DECREF(type);
}

PyObject* member_pool(PyObject* self, void*) {
  const std::string& pool = *as_member(self)->pool;
  return PyUnicode_FromStringAndSize(pool.data(), static_cast<Py_ssize_t>(pool.size()));
}

PyObject* member_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_member(self)->member->id); }

PyObject* member_slot(PyObject* self, void*) {
  const auto& slot = as_member(self)->member->slot;
  // An absent slot reads as None, not 0.
  if (!slot) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*slot);
}

PyObject* member_incarnation(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_member(self)->member->incarnation);
}

PyObject* member_url(PyObject* self, void*) {
  const auto& url = as_member(self)->member->url;
  if (!url) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(url->data(), static_cast<Py_ssize_t>(url->size()));
}

PyObject* member_ready(PyObject* self, void*) { return PyBool_FromLong(as_member(self)->member->ready ? 1 : 0); }

// "{pool}/{slot or id}#{incarnation}": the text FrozenMembers::get_arc and
// the departure waiter parse back.
PyObject* member_identity(PyObject* self, void*) {
  const MemberObject* m = as_member(self);
  std::string text = *m->pool;
  text += '/';
  // The slot when there is one, else the id: pool "jobs", slot 3, incarnation 7 gives "jobs/3#7";
  // without a slot, id 42 gives "jobs/42#7".
  text += std::to_string(m->member->slot ? *m->member->slot : m->member->id);
  text += '#';
  text += std::to_string(m->member->incarnation);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A short, fixed-width form for logs: the slot in decimal, or the low 16
// bits of the id as 4 hex digits, then the low 12 bits of the incarnation
// as 3 hex digits.
PyObject* member_label(PyObject* self, void*) {
  const MemberObject* m = as_member(self);
  // 24 bytes hold the 20 decimal digits of any 64-bit slot plus the terminator.
  char key[24];
  if (m->member->slot) {
    std::snprintf(key, sizeof key, "%" PRIu64, *m->member->slot);
  } else {
    // Example: id 0x12345 keeps 0x2345 and prints "2345"; id 0x7 prints "0007".
    std::snprintf(key, sizeof key, "%04" PRIx64, m->member->id & 0xffffu);
  }
  char incarnation[8];
  // Masked to 12 bits the value needs at most 3 hex digits, so 8 bytes never truncate: incarnation
  // 0x1abc prints "abc", 5 prints "005".
  std::snprintf(incarnation, sizeof incarnation, "%03" PRIx64, m->member->incarnation & 0xfffu);
  std::string text = *m->pool;
  text += '/';
  text += key;
  text += '#';
  text += incarnation;
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* member_materialize_state(PyObject* self, PyObject*) {
  const MemberObject* m = as_member(self);
  // Views without a states object (from slot and get) convert the member's own JSON state;
  // otherwise the result is whatever states.get(index) returns from the object state_factory
  // built.
  if (m->states == nullptr) return json_to_py(m->member->state);
  PyRef index = PyRef::steal(PyLong_FromSize_t(m->index));
  if (!index) return nullptr;
  PyRef name = PyRef::steal(PyUnicode_InternFromString("get"));
  if (!name) return nullptr;
  // PyObject_CallMethodOneArg returns a new reference, or null with the error raised by get left
  // set.
  return PyObject_CallMethodOneArg(m->states, name.get(), index.get());
}

PyGetSetDef g_member_getset[] = {
    {"pool", member_pool, nullptr, nullptr, nullptr},
    {"id", member_id, nullptr, nullptr, nullptr},
    {"slot", member_slot, nullptr, nullptr, nullptr},
    {"incarnation", member_incarnation, nullptr, nullptr, nullptr},
    {"url", member_url, nullptr, nullptr, nullptr},
    {"ready", member_ready, nullptr, nullptr, nullptr},
    {"identity", member_identity, nullptr, nullptr, nullptr},
    {"label", member_label, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_member_methods[] = {
    {"materialize_state", member_materialize_state, METH_NOARGS, "materialize_state($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// no_constructor as tp_new makes instances impossible to create from Python; only new_member_view
// makes them.
PyType_Slot g_member_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(member_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(member_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(member_clear)},
    {Py_tp_getset, g_member_getset},
    {Py_tp_methods, g_member_methods},
    {0, nullptr},
};

// The GC flag matches tp_traverse and tp_clear, needed because of states; the class is built from
// this spec by PyType_FromSpec in register_view_type.
PyType_Spec g_member_spec = {
    "corvane._corvane.NativeMember", sizeof(MemberObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, g_member_slots,
};

// ---- NativeStateBatch ----------------------------------------------------------

struct BatchObject {
  // Holds no Python reference, so unlike NativeMember this class needs no collector support.
  PyObject_HEAD
  FrozenMembersRef members;
};

BatchObject* as_batch(PyObject* self) { return reinterpret_cast<BatchObject*>(self); }

void batch_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; released below
  as_batch(self)->members.~FrozenMembersRef();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* new_batch(FrozenMembersRef members) {
  PyObject* self = g_batch_type->tp_alloc(g_batch_type, 0);  // new reference, or nullptr
  if (self == nullptr) return nullptr;
  // tp_alloc returns raw zeroed storage, so the reference is moved in with placement new and
  // destroyed by hand in batch_dealloc.
  new (&as_batch(self)->members) FrozenMembersRef(std::move(members));
  return self;
}

// The states of the roster, member i at element i; encoded once per roster
// and shared by every batch of it.
PyObject* batch_materialize(PyObject* self, PyObject*) {
  membership::SharedBytes bytes = as_batch(self)->members->serialized_states();
  // The encoding is shared, but each call copies it into a new bytes object.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

PyMethodDef g_batch_methods[] = {
    {"materialize", batch_materialize, METH_NOARGS, "materialize($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_batch_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_methods, g_batch_methods},
    {0, nullptr},
};

PyType_Spec g_batch_spec = {
    "corvane._corvane.NativeStateBatch", sizeof(BatchObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_batch_slots,
};

// ---- NativeSnapshot ------------------------------------------------------------

struct SnapshotObject {
  // Both fields are placement-constructed by new_snapshot_view and destroyed by hand in
  // snapshot_dealloc; pool is copied into each member view the snapshot makes.
  PyObject_HEAD
  FrozenPool frozen;
  PoolName pool;
};

SnapshotObject* as_snapshot(PyObject* self) { return reinterpret_cast<SnapshotObject*>(self); }

void snapshot_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; released below
  SnapshotObject* s = as_snapshot(self);
  s->frozen.~FrozenPool();
  s->pool.~PoolName();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* snapshot_revision(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_snapshot(self)->frozen.revision);
}

PyObject* snapshot_fingerprint(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_snapshot(self)->frozen.members->fingerprint());
}

PyObject* snapshot_roster(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_snapshot(self)->frozen.roster);
}

PyObject* snapshot_size(PyObject* self, void*) {
  const auto& size = as_snapshot(self)->frozen.size;
  if (!size) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*size);
}

Py_ssize_t snapshot_length(PyObject* self) {
  // Registered as the mapping length, so len(snapshot) counts every member, ready or not.
  return static_cast<Py_ssize_t>(as_snapshot(self)->frozen.members->size());
}

// The pool's method names as a tuple, built once per call and handed to
// every factory call of it.
PyRef methods_tuple(const membership::MethodList& methods) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(methods->size())));
  if (!tuple) return tuple;
  Py_ssize_t i = 0;
  for (const std::string& name : *methods) {
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));  // new
    // Returning an empty PyRef releases the partly filled tuple.
    if (text == nullptr) return PyRef();
    PyTuple_SET_ITEM(tuple.get(), i++, text);  // steals `text`
  }
  return tuple;
}

// factory(view, methods) for one member; a new reference or nullptr.
PyObject* call_factory(PyObject* factory, const PoolName& pool, const MemberRef& member, PyObject* methods,
                       PyObject* states, std::size_t index) {
  // This reference is dropped after the call, so the view outlives it only if factory keeps one.
  PyRef view = PyRef::steal(new_member_view(pool, member, states, index));
  if (!view) return nullptr;
  PyObject* args[] = {view.get(), methods};  // both borrowed for the call
  return PyObject_Vectorcall(factory, args, 2, nullptr);
}

// Shared by materialize and materialize_ready: every member (or the ready
// ones) through factory, each view carrying the state_factory's object and
// its position in the full roster. A new reference or nullptr.
PyObject* materialize_members(SnapshotObject* s, PyObject* factory, PyObject* state_factory, bool ready_only,
                              bool as_tuple) {
  PyRef methods = methods_tuple(s->frozen.methods);
  if (!methods) return nullptr;
  // One batch and one state_factory call per materialize; the returned object is shared by every
  // member view made below.
  PyRef batch = PyRef::steal(new_batch(s->frozen.members));
  if (!batch) return nullptr;
  PyObject* batch_arg[] = {batch.get()};  // borrowed for the call
  PyRef states = PyRef::steal(PyObject_Vectorcall(state_factory, batch_arg, 1, nullptr));
  if (!states) return nullptr;

  // Results are appended to a list that never holds an unfilled slot: the
  // callbacks run Python code, which could reach a half-built container
  // through the collector (gc.get_objects) and must never see a null item.
  const std::vector<MemberRef>& members = s->frozen.members->members();
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  // Example: members a (ready), b (not ready), c (ready) with ready_only give views for a at index
  // 0 and c at index 2, so c's materialize_state asks states.get(2).
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (ready_only && !members[i]->ready) continue;
    PyRef item = PyRef::steal(call_factory(factory, s->pool, members[i], methods.get(), states.get(), i));
    // On a failure from factory or from the append, the partial list is released and the error
    // propagates.
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  // The list's items are copied into a new tuple and the list itself is freed with its PyRef.
  if (as_tuple) return PyList_AsTuple(out.get());
  return out.release();
}

PyObject* snapshot_materialize(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"factory", "state_factory", "immutable", nullptr};
  PyObject* factory = nullptr;        // borrowed from the arguments
  PyObject* state_factory = nullptr;  // borrowed from the arguments
  PyObject* immutable_obj = Py_True;  // borrowed from the arguments (or the default)
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:materialize", const_cast<char**>(keywords), &factory,
                                   &state_factory, &immutable_obj)) {
    return nullptr;
  }
  // immutable=True, the default, returns a tuple; False returns the list.
  auto immutable = arg_bool(immutable_obj, "immutable");
  if (!immutable) return nullptr;
  return materialize_members(as_snapshot(self), factory, state_factory, false, *immutable);
}

PyObject* snapshot_materialize_ready(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"factory", "state_factory", nullptr};
  PyObject* factory = nullptr;        // borrowed from the arguments
  PyObject* state_factory = nullptr;  // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:materialize_ready", const_cast<char**>(keywords), &factory,
                                   &state_factory)) {
    return nullptr;
  }
  // Always returns a list, with views only for ready members.
  return materialize_members(as_snapshot(self), factory, state_factory, true, false);
}

PyObject* snapshot_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"slot", "factory", nullptr};
  PyObject* slot_obj = nullptr;  // borrowed from the arguments
  PyObject* factory = nullptr;   // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:slot", const_cast<char**>(keywords), &slot_obj, &factory)) {
    return nullptr;
  }
  auto slot = arg_u64(slot_obj, "slot");
  if (!slot) return nullptr;
  SnapshotObject* s = as_snapshot(self);
  PyRef methods = methods_tuple(s->frozen.methods);
  if (!methods) return nullptr;
  // No member in that slot gives None without calling factory; a view made here carries no states,
  // so materialize_state converts the member's JSON.
  MemberRef member = s->frozen.members->slot_arc(*slot);
  if (!member) Py_RETURN_NONE;
  return call_factory(factory, s->pool, member, methods.get(), nullptr, 0);
}

PyObject* snapshot_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"identity", "factory", nullptr};
  PyObject* identity_obj = nullptr;  // borrowed from the arguments
  PyObject* factory = nullptr;       // borrowed from the arguments
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:get", const_cast<char**>(keywords), &identity_obj, &factory)) {
    return nullptr;
  }
  auto identity = arg_str(identity_obj, "identity");
  if (!identity) return nullptr;
  SnapshotObject* s = as_snapshot(self);
  PyRef methods = methods_tuple(s->frozen.methods);
  if (!methods) return nullptr;
  // No match gives None without calling factory; like slot, the view carries no states.
  MemberRef member = s->frozen.members->get_arc(*s->pool, *identity);
  if (!member) Py_RETURN_NONE;
  return call_factory(factory, s->pool, member, methods.get(), nullptr, 0);
}

PyGetSetDef g_snapshot_getset[] = {
    {"revision", snapshot_revision, nullptr, nullptr, nullptr},
    {"fingerprint", snapshot_fingerprint, nullptr, nullptr, nullptr},
    {"roster", snapshot_roster, nullptr, nullptr, nullptr},
    {"size", snapshot_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_snapshot_methods[] = {
    {"materialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(snapshot_materialize)),
     METH_VARARGS | METH_KEYWORDS, "materialize($self, factory, state_factory, immutable=True)\n--\n\n"},
    {"materialize_ready", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(snapshot_materialize_ready)),
     METH_VARARGS | METH_KEYWORDS, "materialize_ready($self, factory, state_factory)\n--\n\n"},
    {"slot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(snapshot_slot)),
     METH_VARARGS | METH_KEYWORDS, "slot($self, slot, factory)\n--\n\n"},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(snapshot_get)), METH_VARARGS | METH_KEYWORDS,
     "get($self, identity, factory)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_snapshot_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(snapshot_dealloc)},
    {Py_tp_getset, g_snapshot_getset},
    {Py_tp_methods, g_snapshot_methods},
    {Py_mp_length, reinterpret_cast<void*>(snapshot_length)},
    {0, nullptr},
};

PyType_Spec g_snapshot_spec = {
    "corvane._corvane.NativeSnapshot", sizeof(SnapshotObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_snapshot_slots,
};

}  // namespace

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  // tp_name is "corvane._corvane.<Name>": the message names the class only.
  const char* name = std::strrchr(type->tp_name, '.');
  // Example: "corvane._corvane.NativeMember" reports "NativeMember"; a name without a dot is used
  // whole.
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name != nullptr ? name + 1 : type->tp_name);
  return nullptr;
}

int register_view_type(PyObject* module, PyType_Spec* spec, const char* name, PyTypeObject** out) {
  // The type is made on the first call only; a later install of the module reuses the same class
  // object.
  if (*out == nullptr) {
    PyObject* type = PyType_FromSpec(spec);  // new reference, kept in *out for the process
    if (type == nullptr) return -1;
    *out = reinterpret_cast<PyTypeObject*>(type);
  }
  // *out keeps its own reference for the process, so the one given to the module is added here.
  Py_INCREF(*out);  // the reference add_export steals
  return add_export(module, name, reinterpret_cast<PyObject*>(*out));
}

PyObject* new_member_view(PoolName pool, MemberRef member, PyObject* states, std::size_t index) {
  PyObject* self = g_member_type->tp_alloc(g_member_type, 0);  // new reference (tracked), or nullptr
  if (self == nullptr) return nullptr;
  MemberObject* m = as_member(self);
  new (&m->pool) PoolName(std::move(pool));
  new (&m->member) MemberRef(std::move(member));
  // states may be null; a non-null one gains the strong reference that member_clear and
  // member_dealloc release.
  Py_XINCREF(states);
  m->states = states;
  m->index = index;
  return self;
}

PyObject* new_snapshot_view(std::string pool, FrozenPool frozen) {
  PyObject* self = g_snapshot_type->tp_alloc(g_snapshot_type, 0);  // new reference, or nullptr
  if (self == nullptr) return nullptr;
  SnapshotObject* s = as_snapshot(self);
  new (&s->frozen) FrozenPool(std::move(frozen));
  // The name is put into one shared string, which every member view made from this snapshot then
  // shares.
  new (&s->pool) PoolName(std::make_shared<const std::string>(std::move(pool)));
  return self;
}

int install_views(PyObject* module) {
  // A failure returns -1 at once and leaves the classes already registered in place; the native
  // wait part is installed only after all three.
  if (register_view_type(module, &g_member_spec, "NativeMember", &g_member_type) < 0) return -1;
  if (register_view_type(module, &g_snapshot_spec, "NativeSnapshot", &g_snapshot_type) < 0) return -1;
  if (register_view_type(module, &g_batch_spec, "NativeStateBatch", &g_batch_type) < 0) return -1;
  return install_native_wait(module);
}

}  // namespace corvane::python
