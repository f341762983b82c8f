// Threads of this library are started with every asynchronous signal
// blocked.
//
// Why: a signal sent to the process (Ctrl-C's SIGINT, a SIGTERM, a SIGCHLD)
// goes to any one thread that does not block it. Taken by one of ours, it
// would run the application's handler on a thread the application does not
// know, wake none of the application's own blocking waits (a Python main
// thread asleep in a lock or sleep() is woken only by a signal taken on
// that thread), and defeat an application that blocks a signal in its
// threads to take it with sigwait() or a signalfd: the signal's default
// action (ending the process, for SIGTERM) would run on our thread instead.
// Faults that a thread raises on itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS, SIGABRT) stay open, for the handlers of debuggers and
// sanitizers. A thread that runs the application's code (a Python handler,
// which may start a process or a thread of its own that inherits its mask)
// does so with the application's mask (SignalMaskScope).
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace corvane::core {

// Blocks every asynchronous signal in the calling thread for its lifetime
// and restores the thread's mask afterwards: a thread started meanwhile
// inherits the blocked mask from its first instruction.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked();
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
  bool blocked_ = false;
};

// Gives the calling thread the signal mask `mask` for its lifetime and puts
// the previous one back afterwards: for a thread of ours that runs the
// application's own code for a while (whose child processes and threads
// inherit the mask it has then).
class SignalMaskScope {
 public:
  explicit SignalMaskScope(const sigset_t& mask);
  ~SignalMaskScope();
  SignalMaskScope(const SignalMaskScope&) = delete;
  SignalMaskScope& operator=(const SignalMaskScope&) = delete;

 private:
  sigset_t previous_;
  bool set_ = false;
};

// std::thread(f, args...), started with every asynchronous signal blocked.
// Throws as std::thread's constructor does.
template <class F, class... Args>
std::thread start_thread(F&& f, Args&&... args) {
  AsyncSignalsBlocked quiet;
  return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace corvane::core
