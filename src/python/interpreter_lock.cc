#include "python/interpreter_lock.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "python/barrier.h"
#include "python/pyref.h"

namespace corvane::python {

namespace {

// The thread state this thread recorded when it last came to hold the
// lock; compared with the running one, so a stale record is harmless.
thread_local PyThreadState* tls_mark = nullptr;

std::atomic<bool> g_closing{false};
// Bounded takes between their announcement and their release.
std::atomic<std::size_t> g_bounded{0};
// Wakes close_python_work when the last bounded take leaves. Leaf lock.
std::mutex g_bounded_mutex;
std::condition_variable g_bounded_done;

// How long close_python_work sleeps between looks at the count, in case a
// wake-up is missed.
constexpr std::chrono::milliseconds kCloseLook{10};

void leave_bounded() {
  if (g_bounded.fetch_sub(1, std::memory_order_seq_cst) == 1 && g_closing.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> lock(g_bounded_mutex);
    g_bounded_done.notify_all();
  }
}

// A thread of the parent that was taking the lock does not exist in the
// child.
void after_fork_child() {
  g_bounded.store(0, std::memory_order_relaxed);
}

// This thread's own thread state, made at its first take.
struct ThreadStateSlot {
  PyThreadState* state = nullptr;
  ThreadStateSlot() = default;
  ThreadStateSlot(const ThreadStateSlot&) = delete;
  ThreadStateSlot& operator=(const ThreadStateSlot&) = delete;
  // At thread exit. While exit is under way (or the thread is being ended
  // by finalization) the state is left to the interpreter, which frees the
  // thread states it still lists.
  ~ThreadStateSlot() {
    if (state == nullptr) return;
    g_bounded.fetch_add(1, std::memory_order_seq_cst);
    if (!g_closing.load(std::memory_order_seq_cst) && !Py_IsFinalizing()) {
      PyEval_RestoreThread(state);
      PyThreadState_Clear(state);
      PyThreadState_DeleteCurrent();
    }
    state = nullptr;
    leave_bounded();
  }
};
thread_local ThreadStateSlot tls_slot;

PyObject* exit_hook(PyObject*, PyObject*) {
  close_python_work();
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook = {"_corvane_exit", method<exit_hook>(), METH_NOARGS, nullptr};

}  // namespace

bool holds_interpreter_lock() noexcept {
  PyThreadState* mark = tls_mark;
  return mark != nullptr && mark == PyThreadState_GetUnchecked();
}

EntryMark::EntryMark() noexcept : previous_(tls_mark) { tls_mark = PyThreadState_GetUnchecked(); }

EntryMark::~EntryMark() { tls_mark = previous_; }

WorkerGil::WorkerGil(Kind kind) : kind_(kind) {
  PyThreadState* state = tls_slot.state;
  // A thread's first take makes its thread state, which must be done
  // before exit begins or not at all: once finalization has emptied the
  // interpreter's list of thread states, CPython aborts the process on a
  // new one ("thread state already initialized"). An unbounded taker would
  // otherwise slip through between its look at the flags below and the
  // making, if it were held up there for the whole of exit; so the making
  // is counted as a bounded take, which exit waits for.
  const bool counted = kind_ == Kind::bounded || state == nullptr;
  if (counted) g_bounded.fetch_add(1, std::memory_order_seq_cst);
  if (g_closing.load(std::memory_order_seq_cst) || Py_IsFinalizing()) {
    if (counted) leave_bounded();
    return;
  }
  if (state == nullptr) {
    // Needs no lock; registers itself as this thread's state.
    state = PyThreadState_New(PyInterpreterState_Main());
    if (kind_ == Kind::unbounded || state == nullptr) leave_bounded();
    if (state == nullptr) return;
    tls_slot.state = state;
  }
  // During finalization CPython ends an unbounded taker here, by a forced
  // unwind; this object is then not constructed and its destructor not run.
  PyEval_RestoreThread(state);
  previous_mark_ = tls_mark;
  tls_mark = state;
  state_ = state;
}

WorkerGil::~WorkerGil() {
  if (state_ == nullptr) return;
  tls_mark = previous_mark_;
  // A forced unwind out of Python leaves this thread without the lock.
  if (PyThreadState_GetUnchecked() == state_) {
    PyErr_Clear();
    (void)PyEval_SaveThread();
  }
  if (kind_ == Kind::bounded) leave_bounded();
}

bool python_closing() noexcept { return g_closing.load(std::memory_order_relaxed); }

void close_python_work() {
  g_closing.store(true, std::memory_order_seq_cst);
  if (g_bounded.load(std::memory_order_seq_cst) == 0) return;
  Py_BEGIN_ALLOW_THREADS
  std::unique_lock<std::mutex> lock(g_bounded_mutex);
  while (g_bounded.load(std::memory_order_seq_cst) != 0) g_bounded_done.wait_for(lock, kCloseLook);
  Py_END_ALLOW_THREADS
}

int register_exit_hook() {
  static bool fork_handler = false;
  if (!fork_handler) {
    fork_handler = true;
    (void)pthread_atfork(nullptr, nullptr, after_fork_child);
  }
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&g_exit_hook, nullptr, nullptr));
  if (!hook) return -1;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return done ? 0 : -1;
}



}  // namespace corvane::python
