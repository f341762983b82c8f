// Python references held by native work that may end on a thread without
// the interpreter lock (an RPC runtime worker, a blocking-pool thread).
//
// No such thread touches a reference count: release_reference() decrements
// at once only when the calling thread holds the interpreter lock, and
// otherwise pushes the object onto a process-wide lock-free stack. The
// stack is drained by the next thread that holds the lock and calls
// drain_deferred_releases() (every RPC entry point and handler job does),
// and, when a push finds the stack empty, by the interpreter's own pending
// call on the main thread. Lock-free because a forked child may inherit it
// mid-push from a thread it lacks; a mutex could be inherited locked.
#pragma once

#include <memory>
#include <utility>

#include "python/compat.h"

namespace corvane::python {

// Gives up one strong reference to `o` (nullptr allowed) from any thread.
void release_reference(PyObject* o) noexcept;

// Releases every queued reference.
// REQUIRES: the interpreter lock is held by the calling thread
void drain_deferred_releases() noexcept;

// Objects queued now (tests and debugging; a racy snapshot).
std::size_t deferred_release_backlog() noexcept;

// A strong reference that native code shares across threads: copies share
// one reference, and the last copy dropped gives it up through
// release_reference(), wherever that happens.
class SharedPyObject {
 public:
  SharedPyObject() = default;
  // Takes a new reference to the borrowed `o`.
  // REQUIRES: the interpreter lock is held
  static SharedPyObject borrow(PyObject* o);
  // Two handles made with one allocation: new references to `a` and `b`,
  // both given up when the last copy of either handle is dropped. For two
  // objects that always travel together (an event loop and its callback).
  // REQUIRES: the interpreter lock is held
  static std::pair<SharedPyObject, SharedPyObject> borrow_pair(PyObject* a, PyObject* b);

  // Borrowed; valid while this handle (or a copy) lives.
  // REQUIRES: used only with the interpreter lock held
  PyObject* get() const { return holder_ ? holder_->object : nullptr; }

 private:
  struct Holder {
    explicit Holder(PyObject* o) : object(o) {}
    ~Holder() { release_reference(object); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    PyObject* object;
  };
  struct PairHolder {
    Holder first{nullptr};
    Holder second{nullptr};
  };
  std::shared_ptr<Holder> holder_;
};

}  // namespace corvane::python
