#include "python/deferred_release.h"

#include <atomic>
#include <new>

#include "python/interpreter_lock.h"

namespace corvane::python {

namespace {

struct Node {
  PyObject* object;
  Node* next;
};

// Newest on top; drained whole.
std::atomic<Node*> g_stack{nullptr};
std::atomic<std::size_t> g_backlog{0};

int drain_pending(void*) {
  drain_deferred_releases();
  return 0;
}

}  // namespace

void release_reference(PyObject* o) noexcept {
  if (o == nullptr) return;
  if (holds_interpreter_lock()) {
    Py_DECREF(o);
    return;
  }
  Node* node = new (std::nothrow) Node{o, nullptr};
  // Out of memory: the reference is leaked rather than touched without the
  // lock.
  if (node == nullptr) return;
  g_backlog.fetch_add(1, std::memory_order_relaxed);
  Node* head = g_stack.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!g_stack.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  // The first of a batch asks the main thread to drain, so references do
  // not wait for the next RPC call; later pushes ride on that request. A
  // refused request (the interpreter is finalizing, or its queue is full)
  // leaves the batch to the next drain. Once exit has begun the queue is
  // left as it is: the interpreter may be gone.
  if (head == nullptr && !python_closing() && !Py_IsFinalizing()) (void)Py_AddPendingCall(drain_pending, nullptr);
}

void drain_deferred_releases() noexcept {
  if (g_stack.load(std::memory_order_relaxed) == nullptr) return;
  Node* node = g_stack.exchange(nullptr, std::memory_order_acquire);
  while (node != nullptr) {
    Node* next = node->next;
    g_backlog.fetch_sub(1, std::memory_order_relaxed);
    // A decrement may run arbitrary Python (a __del__) that queues more;
    // those are picked up by the next drain.
    Py_DECREF(node->object);
    delete node;
    node = next;
  }
}

std::size_t deferred_release_backlog() noexcept { return g_backlog.load(std::memory_order_relaxed); }

SharedPyObject SharedPyObject::borrow(PyObject* o) {
  SharedPyObject h;
  h.holder_ = std::make_shared<Holder>(nullptr);  // may throw: before the reference is taken
  h.holder_->object = Py_NewRef(o);
  return h;
}

std::pair<SharedPyObject, SharedPyObject> SharedPyObject::borrow_pair(PyObject* a, PyObject* b) {
  auto both = std::make_shared<PairHolder>();  // may throw: before the references are taken
  both->first.object = Py_NewRef(a);
  both->second.object = Py_NewRef(b);
  std::pair<SharedPyObject, SharedPyObject> handles;
  Holder* second = &both->second;
  handles.first.holder_ = std::shared_ptr<Holder>(both, &both->first);
  handles.second.holder_ = std::shared_ptr<Holder>(std::move(both), second);
  return handles;
}

}  // namespace corvane::python
