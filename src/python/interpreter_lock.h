// Who holds the interpreter lock, and how threads the interpreter did not
// start (the RPC runtime's loops, the handler pool) take it.
//
// Ownership is this module's own record, not PyGILState_Check(), which
// CPython 3.11 turns into "always true" once a subinterpreter has existed:
// a thread holds the lock when the thread state it last recorded (an entry
// point through the barrier, or a WorkerGil) is the one the interpreter
// runs now. A thread that CPython parked or is ending (a forced unwind out
// of a lock take during finalization) therefore never counts as holding it.
//
// WorkerGil gives each such thread one thread state, created at its first
// take, reused by every later take and freed when the thread ends (left
// allocated when the interpreter is finalizing or closing). Two kinds of
// take:
//  - bounded (a runtime loop handing an outcome over, when the pool could
//    not start a thread for it): short, and counted.
//    Interpreter exit waits for them before finalization starts, since
//    CPython ends a thread that waits for the lock during finalization by a
//    forced unwind, which no coroutine frame on a loop can survive.
//  - unbounded (a thread of the handler pool: a Python handler, or an
//    outcome's hand-over, whose call_soon_threadsafe is the user's and may
//    block for ever): not waited for.
//    If finalization ends such a thread inside Python, the forced unwind
//    passes up through plain frames that rethrow it and drop no reference.
// Once exit has begun (close_python_work), no take succeeds.
//
// Every catch-all on a thread that may run Python rethrows
// abi::__forced_unwind first: swallowing it aborts the process.
#pragma once

#include <cstddef>

#include "python/compat.h"

namespace corvane::python {

// True when the calling thread holds the interpreter lock by this module's
// record. Any thread, any time (also during and after finalization).
bool holds_interpreter_lock() noexcept;

// Records, for the scope of an entry point called by CPython, that this
// thread holds the lock under its current thread state.
// REQUIRES: the interpreter lock is held
class EntryMark {
 public:
  EntryMark() noexcept;
  ~EntryMark();
  EntryMark(const EntryMark&) = delete;
  EntryMark& operator=(const EntryMark&) = delete;

 private:
  PyThreadState* previous_;
};

// The one way a runtime or pool thread takes the interpreter lock.
// REQUIRES: not already held by this thread; not on a thread CPython made
class WorkerGil {
 public:
  enum class Kind { bounded, unbounded };
  // Not noexcept: CPython may end the thread inside, by a forced unwind.
  explicit WorkerGil(Kind kind);
  // Gives the lock back with any Python error cleared; does nothing when
  // the lock was not taken or the thread no longer has it (a forced unwind
  // out of Python during finalization).
  ~WorkerGil();
  WorkerGil(const WorkerGil&) = delete;
  WorkerGil& operator=(const WorkerGil&) = delete;

  // False when the lock was not taken: the interpreter is finalizing or
  // exit has begun, or no thread state could be made. Python is then off
  // limits to this thread.
  explicit operator bool() const { return state_ != nullptr; }

 private:
  Kind kind_;
  PyThreadState* state_ = nullptr;
  PyThreadState* previous_mark_ = nullptr;
};

// True once interpreter exit has begun (close_python_work ran).
bool python_closing() noexcept;

// Interpreter exit: no take succeeds from now on, and the bounded takes
// under way finish first (waited for with the lock released), as does any
// thread's first take that is making its thread state.
// REQUIRES: the interpreter lock is held
void close_python_work();

// Registers close_python_work with the atexit module, so that it runs
// before finalization begins. Called once at import; -1 with an exception.
int register_exit_hook();

}  // namespace corvane::python
