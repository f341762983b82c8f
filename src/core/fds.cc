/*
 * Keeps descriptors in fixed atomic slots, each update a single compare-exchange or exchange, so
 * no lock is needed.
 */
#include "core/fds.h"

#include <unistd.h>

namespace corvane::core {

FdTable::FdTable(std::size_t slots) : size_(slots), slots_(new std::atomic<int>[slots]) {
  for (std::size_t k = 0; k < size_; ++k) slots_[k].store(kEmpty, std::memory_order_relaxed);
}

bool FdTable::track(int fd) {
  for (std::size_t k = 0; k < size_; ++k) {
    int expected = kEmpty;
    // Claims only an empty slot; a full table is scanned to the end and reports false.
    if (slots_[k].compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool FdTable::untrack(int fd) {
  for (std::size_t k = 0; k < size_; ++k) {
    int expected = fd;
    if (slots_[k].compare_exchange_strong(expected, kEmpty, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void FdTable::close_all() {
  for (std::size_t k = 0; k < size_; ++k) {
    // Exchange hands the descriptor to whichever of this and untrack empties the slot first, so it
    // is closed once.
    int fd = slots_[k].exchange(kEmpty, std::memory_order_acq_rel);
    if (fd >= 0) (void)::close(fd);
  }
}

std::vector<int> FdTable::snapshot() const {
  std::vector<int> out;
  for (std::size_t k = 0; k < size_; ++k) {
    int fd = slots_[k].load(std::memory_order_acquire);
    if (fd >= 0) out.push_back(fd);
  }
  return out;
}

}  // namespace corvane::core
