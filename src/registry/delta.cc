#include "registry/delta.h"


namespace corvane::registry {

void Deferred::finish() {
  // Taken out first, so that a waker's callback sees an empty Deferred.
  auto lists = std::move(waiters);
  auto released = std::move(evicted);
  waiters.clear();
  evicted.clear();
  for (auto& list : lists) {
    for (auto& weak : list) {
      if (auto waker = weak.lock()) waker->signal();
    }
  }
  released.clear();
}

}  // namespace corvane::registry
