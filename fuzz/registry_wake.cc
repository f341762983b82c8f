// The fuzz build's stand-in for src/registry/wake.cc: clang 14 cannot
// compile the runtime's coroutine headers, and the fuzzed registry's wakers
// have no loop, so each signal runs where it is sent. A waker with a loop
// here is a bug of the fuzz target.
#include <cstdlib>

#include "registry/delta.h"

namespace corvane::registry {

void Waker::signal_into(const std::shared_ptr<Waker>& waker, core::LoopBatch&) {
  if (waker->loop() != nullptr) std::abort();
  waker->signal();
}

void Deferred::finish() {
  auto lists = std::move(waiters);
  auto released = std::move(evicted);
  waiters.clear();
  evicted.clear();
  for (auto& list : lists) {
    for (auto& weak : list) {
      if (auto waker = weak.lock()) {
        if (waker->loop() != nullptr) std::abort();
        waker->signal();
      }
    }
  }
  released.clear();
}

}  // namespace corvane::registry
