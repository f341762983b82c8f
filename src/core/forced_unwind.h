// Catching the forced unwind of a thread that is being ended.
//
// pthread_exit() ends a thread by unwinding its stack with
// abi::__forced_unwind; CPython ends a thread that wants the interpreter
// lock during finalization that way. A catch-all that swallows it aborts
// the process ("exception not rethrown"), so every catch-all on a thread
// that may run Python first rethrows it:
//
//   } catch (const abi::__forced_unwind&) {
//     throw;
//   } catch (...) {
//
// The ABI hands that clause a reference to an object that does not exist,
// which UndefinedBehaviorSanitizer's null check reports; a function with
// such a clause is marked CORVANE_CATCHES_FORCED_UNWIND.
#pragma once

#include <cxxabi.h>

#define CORVANE_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
