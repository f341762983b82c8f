#include "core/pid.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace corvane::core {
namespace {

std::atomic<std::uint32_t> g_pid{0};

void refresh() { g_pid.store(static_cast<std::uint32_t>(::getpid()), std::memory_order_relaxed); }

}  // namespace

std::uint32_t this_pid() {
  // Registered once, before the first read can be cached: a fork after it
  // always refreshes the value.
  static const bool registered = [] {
    (void)::pthread_atfork(nullptr, nullptr, refresh);
    refresh();
    return true;
  }();
  (void)registered;
  return g_pid.load(std::memory_order_relaxed);
}

}  // namespace corvane::core
