// BlobRef, BlobError, the BLOB_* constants and blob_close_after_fork.
//
// Object model. Each BlobRef object owns one shared BlobState, never
// replaced. The state holds the core BlobRef (heap-allocated, behind an
// atomic pointer: present while open, null once closed), the number of
// buffers currently exported through the buffer protocol and the fork-close
// flag. STATES, one process-wide list of weak references to every state,
// lets blob_close_after_fork reach every object that exists.
//
// Locks, in this order: STATES, then one state's lock, then (inside the
// drop of a core BlobRef, which only tries it) the core's RESOURCES. Both of
// ours are taken only with the interpreter lock held and never across
// Python code, so Python threads never contend for them; they keep the
// state consistent for the RPC layer's clone_inner as well.
//
// After fork(): STATES and the state locks are ForkAwareLocks
// (fork_lock.h), so the fork close in a child never waits for a thread of
// the parent, whatever it held at fork(). For that, every change of the data
// they guard is one atomic step: a close takes the core BlobRef out with one
// atomic exchange, and STATES is a singly linked list changed only by one
// atomic store per insertion or removal. A child that takes a lock over
// from a dead holder finds the blob either still present (and closes it) or
// already taken out, and the list walkable (a node the holder had unlinked
// but not freed is leaked).
#include "python/blob.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <structmember.h>

#include "python/args.h"
#include "python/barrier.h"
#include "python/fork_lock.h"
#include "python/module.h"
#include "python/module_state.h"
#include "python/pyref.h"

namespace corvane::python {

namespace {

namespace core_blob = transport::blob;
using core_blob::BlobError;

// ---- state -------------------------------------------------------------------

struct BlobState {
  explicit BlobState(core_blob::BlobRef b) : blob(new core_blob::BlobRef(std::move(b))) {}
  BlobState(const BlobState&) = delete;
  BlobState& operator=(const BlobState&) = delete;
  ~BlobState() { delete blob.load(std::memory_order_acquire); }

  // Guards the reads of `blob` and its taking out. Taken after STATES.
  ForkAwareLock lock;
  // The open core BlobRef, or null once closed. Changed only by one
  // exchange to null, under `lock`.
  std::atomic<core_blob::BlobRef*> blob;
  // Buffers exported and not yet released (incremented under `lock`).
  std::atomic<std::uint32_t> exports{0};
  // Set by the fork close: the last buffer release closes the object.
  std::atomic<bool> fork_closed{false};
};

class StateGuard {
 public:
  explicit StateGuard(BlobState& s) : s_(s) { s_.lock.lock(); }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  ~StateGuard() { s_.lock.unlock(); }

  // The open core BlobRef with a shared blob, or null (closed).
  const core_blob::BlobRef* open_blob() const {
    const core_blob::BlobRef* b = s_.blob.load(std::memory_order_acquire);
    return b != nullptr && b->is_open() ? b : nullptr;
  }
  bool present() const { return s_.blob.load(std::memory_order_acquire) != nullptr; }
  // Takes the core BlobRef out and drops it (giving back its decoded handle
  // and, with the last reference to its blob, its descriptor and mapping;
  // the core never waits on a lock there).
  void take_out_and_drop() { delete s_.blob.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  BlobState& s_;
};

// ---- STATES ------------------------------------------------------------------

struct StateNode {
  explicit StateNode(std::weak_ptr<BlobState> s) : state(std::move(s)) {}
  std::weak_ptr<BlobState> state;
  std::atomic<StateNode*> next{nullptr};
};

// Entries whose state is gone are removed when a new state is registered
// (amortised: once the list has doubled since the last sweep, so registering
// stays O(1) with many live objects) and by blob_close_after_fork.
constexpr std::size_t kFirstSweep = 64;

struct StateList {
  ForkAwareLock lock;  // STATES: first in the blob layer's lock order
  std::atomic<StateNode*> head{nullptr};
  std::size_t entries = 0;         // under lock
  std::size_t sweep_at = kFirstSweep;  // under lock
};

// Process-wide, constant-initialised, never destroyed (nodes left at exit
// are reclaimed with the process).
constinit StateList g_states;

class StatesGuard {
 public:
  StatesGuard() { g_states.lock.lock(); }
  StatesGuard(const StatesGuard&) = delete;
  StatesGuard& operator=(const StatesGuard&) = delete;
  ~StatesGuard() { g_states.lock.unlock(); }
};

// Walks STATES, removing the entries whose state is gone and calling
// `live(state)` on the others, in list order.
// REQUIRES: STATES held
template <class F>
void walk_states(F&& live) {
  std::atomic<StateNode*>* link = &g_states.head;
  StateNode* node = link->load(std::memory_order_acquire);
  while (node != nullptr) {
    StateNode* next = node->next.load(std::memory_order_acquire);
    std::shared_ptr<BlobState> state = node->state.lock();
    if (state) {
      live(*state);
      link = &node->next;
    } else {
      link->store(next, std::memory_order_release);  // one store: the list stays walkable
      delete node;
      --g_states.entries;
    }
    node = next;
  }
}

void register_state(const std::shared_ptr<BlobState>& state) {
  auto node = std::make_unique<StateNode>(state);
  StatesGuard held;
  if (g_states.entries >= g_states.sweep_at) {
    walk_states([](BlobState&) {});
    g_states.sweep_at = std::max(kFirstSweep, 2 * g_states.entries);
  }
  node->next.store(g_states.head.load(std::memory_order_relaxed), std::memory_order_relaxed);
  g_states.head.store(node.release(), std::memory_order_release);  // one store publishes the node
  ++g_states.entries;
}

// The fork close of one state: marks it, and closes it now unless buffers
// are exported (then the last release closes it).
void fork_close(BlobState& state) {
  state.fork_closed.store(true, std::memory_order_release);
  StateGuard held(state);
  if (state.exports.load(std::memory_order_acquire) == 0) held.take_out_and_drop();
}

// ---- the object --------------------------------------------------------------

struct BlobObject {
  PyObject_HEAD
  PyObject* weakrefs;  // list of weak references, managed by CPython
  std::shared_ptr<BlobState> state;
};

BlobObject* as_blob(PyObject* self) { return reinterpret_cast<BlobObject*>(self); }
BlobState& state_of(PyObject* self) { return *as_blob(self)->state; }

PyObject* raise_closed() { return raise_blob_error(BlobError::closed()); }

void blob_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; released below
  BlobObject* b = as_blob(self);
  if (b->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  // The last reference to the state drops the core BlobRef if still open.
  b->state.~shared_ptr<BlobState>();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- create and open ---------------------------------------------------------

// Releases a buffer export however the caller leaves.
class BufferGuard {
 public:
  explicit BufferGuard(Py_buffer& view) : view_(view) {}
  BufferGuard(const BufferGuard&) = delete;
  BufferGuard& operator=(const BufferGuard&) = delete;
  ~BufferGuard() { PyBuffer_Release(&view_); }

 private:
  Py_buffer& view_;
};

// True for the unsigned-byte formats: "B" or "c", alone or after one
// byte-order prefix; a missing format counts as "B".
bool unsigned_byte_format(const char* format) {
  if (format == nullptr) return true;
  if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
  return (format[0] == 'B' || format[0] == 'c') && format[1] == '\0';
}

PyObject* blob_create(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("create", {{"data", Conv::object},
                                        {"max_bytes", Conv::u64, true, core_blob::kDefaultMaxBytes}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  PyObject* data = a.get<PyObject*>(0);  // borrowed from the call
  const std::uint64_t max_bytes = a.get<std::uint64_t>(1);

  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_FULL_RO) < 0) return nullptr;  // the exporter's own exception
  BufferGuard release(view);
  if (view.shape == nullptr) {
    PyErr_SetString(PyExc_BufferError, "shape is null");
    return nullptr;
  }
  if (view.strides == nullptr) {
    PyErr_SetString(PyExc_BufferError, "strides is null");
    return nullptr;
  }
  if (view.itemsize != 1 || !unsigned_byte_format(view.format)) {
    PyErr_Format(PyExc_BufferError, "buffer contents are not compatible with unsigned bytes (format '%s', item size %zd)",
                 view.format != nullptr ? view.format : "B", view.itemsize);
    return nullptr;
  }
  if (!PyBuffer_IsContiguous(&view, 'C')) {
    PyErr_SetString(PyExc_BufferError, "BlobRef input must be a contiguous bytes-like object");
    return nullptr;
  }
  const proto::ByteView payload(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
  Result<core_blob::BlobRef, BlobError> made = core_blob::BlobRef::from_bytes_with_limit(payload, max_bytes);
  if (!made) return raise_blob_error(made.error());
  return new_blob_ref(std::move(made.value()));
}

PyObject* blob_from_descriptor(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("from_descriptor", {{"descriptor", Conv::bytes_like},
                                                 {"max_bytes", Conv::u64, true, core_blob::kDefaultMaxBytes}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  // Borrowed from the argument; no Python code runs before it is parsed
  // (parse_descriptor refuses more than 4096 bytes before decoding).
  const proto::ByteView descriptor = a.get<proto::ByteView>(0);
  const std::uint64_t max_bytes = a.get<std::uint64_t>(1);
  Result<core_blob::BlobRef, BlobError> opened = core_blob::open_descriptor(descriptor, max_bytes);
  if (!opened) return raise_blob_error(opened.error());
  return new_blob_ref(std::move(opened.value()));
}

// ---- members -----------------------------------------------------------------

PyObject* blob_descriptor(PyObject* self, PyObject*) {
  StateGuard held(state_of(self));
  const core_blob::BlobRef* b = held.open_blob();
  if (b == nullptr) return raise_closed();
  Result<proto::Bytes, BlobError> bytes = b->descriptor_bytes();
  if (!bytes) return raise_blob_error(bytes.error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.value().data()),
                                   static_cast<Py_ssize_t>(bytes.value().size()));
}

// The close of close() and __exit__: refused while buffers are exported.
bool close_object(PyObject* self) {
  BlobState& state = state_of(self);
  StateGuard held(state);
  if (state.exports.load(std::memory_order_acquire) != 0) {
    PyErr_SetString(PyExc_BufferError, "cannot close BlobRef while a memoryview is exported");
    return false;
  }
  held.take_out_and_drop();
  return true;
}

PyObject* blob_close(PyObject* self, PyObject*) {
  if (!close_object(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* blob_after_fork_close(PyObject* self, PyObject*) {
  fork_close(state_of(self));
  Py_RETURN_NONE;
}

PyObject* blob_get_closed(PyObject* self, void*) {
  StateGuard held(state_of(self));
  return PyBool_FromLong(held.present() ? 0 : 1);
}

PyObject* blob_bytes(PyObject* self, PyObject*) {
  StateGuard held(state_of(self));
  const core_blob::BlobRef* b = held.open_blob();
  if (b == nullptr) return raise_closed();
  // A bytes object is not tracked by the collector: its allocation runs no
  // Python code under the state's lock.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()), static_cast<Py_ssize_t>(b->size()));
}

// The memoryview of the module "builtins". At interpreter exit, once the
// modules are gone, a finalizer may still ask for a view: then the
// built-in type itself makes it.
PyObject* blob_view(PyObject* self, PyObject*) {
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins && Py_IsFinalizing()) {
    PyErr_Clear();
    return PyMemoryView_FromObject(self);
  }
  if (!builtins) return nullptr;
  PyRef memoryview = PyRef::steal(PyObject_GetAttrString(builtins.get(), "memoryview"));
  if (!memoryview) return nullptr;
  return PyObject_CallOneArg(memoryview.get(), self);
}

PyObject* blob_clone(PyObject* self, PyObject*) {
  Result<core_blob::BlobRef, BlobError> copy = clone_inner(self);
  if (!copy) return raise_blob_error(copy.error());
  return new_blob_ref(std::move(copy.value()));
}

PyObject* blob_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* blob_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("__exit__", {{"_type", Conv::object, true},
                                          {"_value", Conv::object, true},
                                          {"_traceback", Conv::object, true}});
  Args<3> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  if (!close_object(self)) return nullptr;
  Py_RETURN_FALSE;
}

Py_ssize_t blob_length(PyObject* self) {
  StateGuard held(state_of(self));
  const core_blob::BlobRef* b = held.open_blob();
  if (b == nullptr) {
    if (held.present()) return 0;  // present without a shared blob: length 0
    raise_closed();
    return -1;
  }
  return static_cast<Py_ssize_t>(b->size());
}

PyObject* blob_repr(PyObject* self) {
  StateGuard held(state_of(self));
  const core_blob::BlobRef* b = held.present() ? held.open_blob() : nullptr;
  const unsigned long long len = b != nullptr ? b->size() : 0;
  return PyUnicode_FromFormat("<BlobRef len=%llu%s>", len, held.present() ? "" : " closed");
}

// ---- buffer protocol ---------------------------------------------------------

char g_byte_format[] = "B";

int blob_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "buffer view is null");
    return -1;
  }
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "BlobRef is read-only");
    return -1;
  }
  BlobState& state = state_of(self);
  StateGuard held(state);
  const core_blob::BlobRef* b = held.open_blob();
  if (b == nullptr) {
    raise_closed();
    return -1;
  }
  state.exports.fetch_add(1, std::memory_order_acq_rel);
  view->obj = Py_NewRef(self);  // the export keeps the object (and so its blob) alive
  view->buf = const_cast<std::uint8_t*>(b->data());
  view->len = static_cast<Py_ssize_t>(b->size());
  view->readonly = 1;
  view->itemsize = 1;
  view->ndim = 1;
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? g_byte_format : nullptr;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &view->len : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &view->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

void blob_releasebuffer(PyObject* self, Py_buffer*) {
  BlobState& state = state_of(self);
  const std::uint32_t before = state.exports.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1 && state.fork_closed.load(std::memory_order_acquire)) {
    StateGuard held(state);
    if (state.exports.load(std::memory_order_acquire) == 0) held.take_out_and_drop();
  }
}

// ---- module function ---------------------------------------------------------

PyObject* blob_close_after_fork(PyObject*, PyObject*) {
  StatesGuard held;
  walk_states(fork_close);
  Py_RETURN_NONE;
}

// ---- type --------------------------------------------------------------------

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"create", method<blob_create>(), METH_CLASS | kArgs,
     "create($cls, data, max_bytes=...)\n--\n\n"
     "A new BlobRef holding a copy of `data` (any C-contiguous bytes-like object) in a sealed, read-only "
     "memory file. max_bytes (default BLOB_MAX_BYTES) bounds the size; BlobError when it cannot be made."},
    {"from_descriptor", method<blob_from_descriptor>(), METH_CLASS | kArgs,
     "from_descriptor($cls, descriptor, max_bytes=...)\n--\n\n"
     "Open the blob that `descriptor` (the bytes of descriptor(), from a process on this boot that "
     "still holds the blob) names, verified and mapped read-only. max_bytes (default BLOB_MAX_BYTES) "
     "bounds the size accepted; BlobError when it cannot be opened."},
    {"descriptor", method<blob_descriptor>(), METH_NOARGS,
     "descriptor($self)\n--\n\n"
     "bytes: the small MessagePack descriptor that another process on this boot passes to "
     "BlobRef.from_descriptor() while this process still holds the blob."},
    {"close", method<blob_close>(), METH_NOARGS,
     "close($self)\n--\n\n"
     "Let go of the blob (the file and mapping go once no holder is left); closing again does nothing. "
     "BufferError while a memoryview of it is alive."},
    {"_after_fork_close", method<blob_after_fork_close>(), METH_NOARGS, "_after_fork_close($self)\n--\n\n"},
    {"__bytes__", method<blob_bytes>(), METH_NOARGS, "__bytes__($self)\n--\n\nA copy of the payload."},
    {"view", method<blob_view>(), METH_NOARGS,
     "view($self)\n--\n\nA read-only memoryview over the payload, without a copy; close() is refused "
     "until it is released."},
    {"_clone", method<blob_clone>(), METH_NOARGS, "_clone($self)\n--\n\n"},
    {"__enter__", method<blob_enter>(), METH_NOARGS, "__enter__($self)\n--\n\nThe BlobRef itself."},
    {"__exit__", method<blob_exit>(), kArgs,
     "__exit__($self, _type=None, _value=None, _traceback=None)\n--\n\n"
     "close() the BlobRef; an exception of the with block propagates."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getsets[] = {
    {"closed", entry<blob_get_closed>, nullptr, "bool: True once the BlobRef is closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef g_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BlobObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, slot<no_constructor>()},
    {Py_tp_dealloc, slot<blob_dealloc>()},
    {Py_tp_repr, slot<blob_repr>()},
    {Py_mp_length, slot<blob_length>()},
    {Py_bf_getbuffer, slot<blob_getbuffer>()},
    {Py_bf_releasebuffer, slot<blob_releasebuffer>()},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getsets},
    {Py_tp_members, g_members},
    {Py_tp_doc, const_cast<char*>("A read-only same-host shared-memory payload backed by a sealed Linux memfd.")},
    {0, nullptr},
};

// Not Py_TPFLAGS_BASETYPE: a subclass could override the buffer slots or
// add state that outlives the blob.
PyType_Spec g_spec = {
    "corvane._corvane.BlobRef",
    static_cast<int>(sizeof(BlobObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

PyMethodDef g_close_after_fork = {"blob_close_after_fork", method<blob_close_after_fork>(), METH_NOARGS,
                                  "blob_close_after_fork()\n--\n\n"
                                  "For a forked child: close every BlobRef that exists, inherited ones "
                                  "included (one with a live memoryview at that view's release), so that the "
                                  "child keeps none of the parent's blob files and mappings."};

PyObject* make_blob_error() {
  PyObject* type = PyErr_NewExceptionWithDoc("_corvane.BlobError",
                                             "A BlobRef could not be created, validated, mapped, or accessed.",
                                             PyExc_RuntimeError, nullptr);  // new reference, or nullptr
  if (type == nullptr) {
    PyErr_Clear();
    return raise_impossible("Failed to initialize new exception type.");
  }
  return type;
}

}  // namespace

bool is_blob_ref(PyObject* obj) {
  PyTypeObject* type = module_state().blob_ref;
  return type != nullptr && Py_IS_TYPE(obj, type);
}

Result<core_blob::BlobRef, BlobError> clone_inner(PyObject* obj) {
  StateGuard held(state_of(obj));
  const core_blob::BlobRef* b = held.open_blob();
  if (b == nullptr) return Err(BlobError::closed());
  return core_blob::BlobRef(*b);  // the same blob, no decoded handle
}

PyObject* raise_blob_error(const BlobError& error) {
  PyObject* type = module_state().blob_error;  // borrowed from the module state
  if (type == nullptr) return raise_impossible("BlobError raised before the module was initialised");
  PyErr_SetString(type, error.display().c_str());
  return nullptr;
}

bool clone_blob_refs(PyObject* seq, const char* what, std::vector<core_blob::BlobRef>& out) {
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "%s '%s' object is not a sequence of BlobRef", what, Py_TYPE(seq)->tp_name);
    return false;
  }
  PyRef fast = PyRef::steal(PySequence_Fast(seq, "not a sequence"));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  // Every item is checked before any is cloned: a wrong type is the
  // TypeError wherever it sits, ahead of a closed blob's error.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);  // borrowed from fast
    if (!is_blob_ref(item)) {
      PyErr_Format(PyExc_TypeError, "%s '%s' object is not a BlobRef", what, Py_TYPE(item)->tp_name);
      return false;
    }
  }
  out.reserve(out.size() + static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);  // borrowed from fast
    auto cloned = clone_inner(item);
    if (!cloned) {
      raise_blob_error(cloned.error());
      return false;
    }
    out.push_back(std::move(cloned).value());
  }
  return true;
}

PyObject* new_blob_ref(core_blob::BlobRef blob) {
  // The state exists before the object, so that an object exists only fully
  // built; if the object cannot be made, the state's drop gives the blob back.
  auto state = std::make_shared<BlobState>(std::move(blob));
  PyTypeObject* type = module_state().blob_ref;
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  BlobObject* b = as_blob(self.get());
  b->weakrefs = nullptr;
  new (&b->state) std::shared_ptr<BlobState>(state);
  register_state(state);
  return self.release();
}

int install_blob(PyObject* module) {
  count_forks();
  ModuleState& ms = module_state();
  if (ms.blob_error == nullptr) {
    ms.blob_error = make_blob_error();
    if (ms.blob_error == nullptr) return -1;
  }
  if (add_export(module, "BlobError", Py_NewRef(ms.blob_error)) < 0) return -1;
  struct Constant {
    const char* name;
    unsigned long long value;
  };
  static constexpr Constant kConstants[] = {
      {"BLOB_EXT_CODE", static_cast<unsigned long long>(core_blob::kBlobExtCode)},
      {"BLOB_MAX_BYTES", core_blob::kDefaultMaxBytes},
      {"BLOB_MAX_REFS_PER_MESSAGE", core_blob::kMaxRefsPerMessage},
      {"BLOB_MAX_MAPPED_BYTES_PER_MESSAGE", core_blob::kMaxMappedBytesPerMessage},
      {"BLOB_MAX_DECODED_HANDLES", core_blob::kMaxDecodedHandles},
      {"BLOB_MAX_DECODED_MAPPINGS", core_blob::kMaxDecodedMappings},
      {"BLOB_MAX_DECODED_BYTES", core_blob::kMaxDecodedBytes},
  };
  for (const Constant& c : kConstants) {
    if (add_export(module, c.name, PyLong_FromUnsignedLongLong(c.value)) < 0) return -1;
  }
  if (add_type(module, &g_spec, "BlobRef", &ms.blob_ref) < 0) return -1;
  return add_export(module, "blob_close_after_fork", PyCFunction_NewEx(&g_close_after_fork, nullptr, nullptr));
}

}  // namespace corvane::python
