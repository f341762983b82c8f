// Spin, then park: a thread that expects work within a round trip looks
// for it a little before it blocks.
//
// Why: a thread parked on an idle CPU of these virtual machines takes tens
// of microseconds to wake (the guest halts an idle vCPU at once, and
// waking it goes through the host), several times what the work of a small
// call costs. A loop that has just written a reply, or a caller that has
// just written a request, usually has the answer back well within that, so
// it keeps its CPU awake for a short window first. The windows are short
// and start only after work: an idle process spins not at all, a busy one
// spends at most one window per quiet spell.
#pragma once

#include <sched.h>

#include <chrono>

namespace corvane::core {

// How long a loop looks for more work after its last handler before it
// parks in the reactor: above the time a peer takes to answer a small
// reply on the same machine, under one parked wake-up.
inline constexpr std::chrono::microseconds kLoopSpin{50};
// How long a calling thread that reads its own reply polls for it before
// it sleeps in the socket wait: a round trip to a loop that is itself
// parked (one wake-up on the other side) plus a small handler.
inline constexpr std::chrono::microseconds kCallerSpin{100};
// How long one thread of a blocking pool (whichever finds no other spinning)
// looks for the next job before it parks: a caller's turn-around between
// two calls.
inline constexpr std::chrono::microseconds kPoolSpin{100};

// Whether the calling thread may run on more than one CPU: spinning on the
// only CPU there is only delays the thread it waits for. Looked up again at
// most once a second per thread (affinity can change under a process); a
// loop asks once, when it starts, and then runs without spinning for good
// when the answer is no.
bool spinning_helps();

// Calls `ready` until it returns true (then true) or `window` has passed
// (then false). `ready` is called at least once; only once on a thread
// confined to one CPU.
template <class Ready>
bool spin_until_ready(std::chrono::nanoseconds window, Ready&& ready) {
  if (!spinning_helps()) return ready();
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Between looks the CPU goes to any other thread that can run on it,
    // and comes straight back when there is none. Where threads outnumber
    // CPUs (a client and its server on one machine, a pinned set), a spinner
    // that only paused would hold its CPU until it was preempted, keeping
    // waiting the very thread whose work it is looking for.
    ::sched_yield();
  }
}

}  // namespace corvane::core
