/*
 * Caches, per thread, whether the thread's CPU affinity mask allows more than one CPU.
 */
#include "core/spin.h"

#include <sched.h>

namespace corvane::core {

bool spinning_helps() {
  thread_local bool helps = false;
  thread_local std::chrono::steady_clock::time_point looked{};
  const auto now = std::chrono::steady_clock::now();
  // A default time point means this thread has never looked; a failed sched_getaffinity counts as
  // no.
  if (looked == std::chrono::steady_clock::time_point{} || now - looked >= std::chrono::seconds(1)) {
    cpu_set_t set;
    CPU_ZERO(&set);
    helps = ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
    looked = now;
  }
  return helps;
}

}  // namespace corvane::core
