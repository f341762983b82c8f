// NativeMember: one member of a roster, as the cache holds it.
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "python/barrier.h"
#include "python/convert.h"
#include "python/module.h"
#include "python/module_state.h"
#include "python/pyref.h"
#include "python/views.h"

namespace corvane::python {

namespace {

using membership::MemberRef;

// A Python object whose pool and member fields are C++ objects placed into tp_alloc's memory by
// placement new in new_member_view. member_dealloc destroys them explicitly, since CPython runs no
// C++ constructors or destructors.
struct MemberObject {
  PyObject_HEAD
  PoolName pool;
  MemberRef member;
  // The object made by the snapshot's state_factory (strong, may be null).
  // The only Python reference a view holds, hence the GC support.
  PyObject* states;
  // The position passed to states.get() by materialize_state. It is only consulted when states is
  // non-null.
  std::size_t index;
};

MemberObject* as_member(PyObject* self) { return reinterpret_cast<MemberObject*>(self); }

// Visits the type as well, because each instance of a heap type holds a strong reference to it.
int member_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_member(self)->states);
  return 0;
}

int member_clear(PyObject* self) {
  Py_CLEAR(as_member(self)->states);
  return 0;
}

// The object is untracked before it is cleared, so the collector never walks a half-destroyed
// object. The type is read first and released last, because tp_free still needs it and the
// instance's reference keeps it alive until then.
void member_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; the instance's reference is released below
  PyObject_GC_UnTrack(self);
  member_clear(self);
  MemberObject* m = as_member(self);
  m->pool.~PoolName();
  m->member.~MemberRef();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* member_pool(PyObject* self, void*) { return new_text(*as_member(self)->pool); }

PyObject* member_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_member(self)->member->id); }

PyObject* member_slot(PyObject* self, void*) {
  const auto& slot = as_member(self)->member->slot;
  if (!slot) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*slot);
}

PyObject* member_incarnation(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_member(self)->member->incarnation);
}

PyObject* member_url(PyObject* self, void*) {
  const auto& url = as_member(self)->member->url;
  if (!url) Py_RETURN_NONE;
  return new_text(*url);
}

PyObject* member_ready(PyObject* self, void*) { return PyBool_FromLong(as_member(self)->member->ready ? 1 : 0); }

// "{pool}/{slot or id}#{incarnation}": the text FrozenMembers::get_arc and
// the departure waiter parse back.
PyObject* member_identity(PyObject* self, void*) {
  const MemberObject* m = as_member(self);
  std::string out = *m->pool;
  out += '/';
  // A slot, when present, wins over the id. Pool "p", slot 3, incarnation 7 gives "p/3#7"; with no
  // slot and id 42 it gives "p/42#7".
  out += std::to_string(m->member->slot ? *m->member->slot : m->member->id);
  out += '#';
  out += std::to_string(m->member->incarnation);
  return new_text(out);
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
    // Only the low 16 bits survive, so id 0x12345 prints as "2345", and distinct ids can share a
    // label.
    std::snprintf(key, sizeof key, "%04" PRIx64, m->member->id & 0xffffu);
  }
  char incarnation[8];
  // Incarnation 0x1abc prints as "abc", and 5 prints as "005".
  std::snprintf(incarnation, sizeof incarnation, "%03" PRIx64, m->member->incarnation & 0xfffu);
  std::string out = *m->pool;
  out += '/';
  out += key;
  out += '#';
  out += incarnation;
  return new_text(out);
}

PyObject* member_materialize_state(PyObject* self, PyObject*) {
  const MemberObject* m = as_member(self);
  // Without a state factory, the member's JSON state is converted afresh on each call, giving new
  // Python objects every time.
  if (m->states == nullptr) return json_to_py(m->member->state);
  PyRef index = PyRef::steal(PyLong_FromSize_t(m->index));
  if (!index) return nullptr;
  PyRef name = PyRef::steal(PyUnicode_InternFromString("get"));
  if (!name) return nullptr;
  // Whatever the factory object's get(index) returns, or raises, is passed straight back to the
  // caller.
  return PyObject_CallMethodOneArg(m->states, name.get(), index.get());
}

PyGetSetDef g_getset[] = {
    {"pool", entry<member_pool>, nullptr, "str: the pool name.", nullptr},
    {"id", entry<member_id>, nullptr, "int: the member's id.", nullptr},
    {"slot", entry<member_slot>, nullptr, "int: the member's slot, or None.", nullptr},
    {"incarnation", entry<member_incarnation>, nullptr, "int: the member's incarnation.", nullptr},
    {"url", entry<member_url>, nullptr, "str: the URL the member published, or None.", nullptr},
    {"ready", entry<member_ready>, nullptr, "bool: the ready flag the member published.", nullptr},
    {"identity", entry<member_identity>, nullptr, "str: \"pool/slot#incarnation\" (the id in place of a slot the member lacks), as departure_waiter() and NativeSnapshot.get() take it.", nullptr},
    {"label", entry<member_label>, nullptr, "str: a short name for logs, \"pool/slot#iii\": the low 12 bits of the incarnation in 3 hex digits (the low 16 bits of the id in 4 hex digits in place of a missing slot).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"materialize_state", method<member_materialize_state>(), METH_NOARGS, "materialize_state($self)\n--\n\n"
     "The member's published state as new Python objects (dict, list, str, int, float, bool, None). "
     "A member made by NativeSnapshot.materialize() asks its state_factory's object instead: "
     "states.get(index)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, slot<no_constructor>()},
    {Py_tp_dealloc, slot<member_dealloc>()},
    {Py_tp_traverse, slot<member_traverse>()},
    {Py_tp_clear, slot<member_clear>()},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "corvane._corvane.NativeMember", sizeof(MemberObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, g_slots,
};

}  // namespace

// Requires install_native_member to have run, so the type slot is set. Ownership of pool and
// member moves into the view, and states gains a new reference when it is non-null.
PyObject* new_member_view(PoolName pool, MemberRef member, PyObject* states, std::size_t index) {
  PyTypeObject* type = module_state().native_member;
  PyObject* self = type->tp_alloc(type, 0);  // new reference (tracked), or nullptr
  if (self == nullptr) return nullptr;
  MemberObject* m = as_member(self);
  new (&m->pool) PoolName(std::move(pool));
  new (&m->member) MemberRef(std::move(member));
  m->states = Py_XNewRef(states);
  m->index = index;
  return self;
}

int install_native_member(PyObject* module) {
  // The type is made on the first call and kept in the module state; any later call only registers
  // the same type object again.
  return add_type(module, &g_spec, "NativeMember", &module_state().native_member);
}

}  // namespace corvane::python
