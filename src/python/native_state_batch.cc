// NativeStateBatch: the states of one roster, encoded once per roster and
// shared by every batch of it.
#include <new>
#include <utility>

#include "python/barrier.h"
#include "python/module.h"
#include "python/module_state.h"
#include "python/views.h"

namespace corvane::python {

namespace {

using membership::FrozenMembersRef;

struct BatchObject {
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

// The states of the roster as one MessagePack array, member i at element i.
PyObject* batch_materialize(PyObject* self, PyObject*) {
  membership::SharedBytes bytes = as_batch(self)->members->serialized_states();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                   static_cast<Py_ssize_t>(bytes->size()));
}

PyMethodDef g_methods[] = {
    {"materialize", method<batch_materialize>(), METH_NOARGS, "materialize($self)\n--\n\n"
     "bytes: one MessagePack array whose element i is the state of member i of the snapshot (id "
     "order). Encoded once per roster and shared: decode it once rather than one state per member."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, slot<no_constructor>()},
    {Py_tp_dealloc, slot<batch_dealloc>()},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "corvane._corvane.NativeStateBatch", sizeof(BatchObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

PyObject* new_state_batch(FrozenMembersRef members) {
  PyTypeObject* type = module_state().native_state_batch;
  PyObject* self = type->tp_alloc(type, 0);  // new reference, or nullptr
  if (self == nullptr) return nullptr;
  new (&as_batch(self)->members) FrozenMembersRef(std::move(members));
  return self;
}

int install_native_state_batch(PyObject* module) {
  return add_type(module, &g_spec, "NativeStateBatch", &module_state().native_state_batch);
}

}  // namespace corvane::python
