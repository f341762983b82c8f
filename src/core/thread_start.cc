/*
 * Implements the signal-mask guards: each constructor saves the thread's previous mask, and the
 * destructor restores it only if that constructor's own pthread_sigmask call succeeded.
 */
#include "core/thread_start.h"

#include <pthread.h>

namespace corvane::core {

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  // The synchronous fault signals are taken out of the full set, so they stay deliverable.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, sig);
  blocked_ = ::pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
  if (blocked_) (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

SignalMaskScope::SignalMaskScope(const sigset_t& mask) {
  set_ = ::pthread_sigmask(SIG_SETMASK, &mask, &previous_) == 0;
}

SignalMaskScope::~SignalMaskScope() {
  if (set_) (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace corvane::core
