// FdTable: a fixed table of atomic descriptor slots recording the sockets a
// component has open, so that a forked child can close its inherited copies
// without touching (or destroying) the objects that own them.
//
// Any thread may call any operation at any time; there is no lock. The table
// owns no descriptor: only close_all closes anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace corvane::core {

class FdTable {
 public:
  static constexpr int kEmpty = -1;

  explicit FdTable(std::size_t slots);
  FdTable(const FdTable&) = delete;
  FdTable& operator=(const FdTable&) = delete;

  // Records `fd` in the first empty slot; a full table records nothing.
  // REQUIRES: fd >= 0
  void track(int fd);
  // Empties the first slot holding `fd`, if any.
  void untrack(int fd);
  // Empties every slot and closes each descriptor that was recorded. Meant
  // for a forked child, before anything there uses the inherited sockets.
  void close_all();
  // The recorded descriptors, in slot order.
  std::vector<int> snapshot() const;

  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<std::atomic<int>[]> slots_;
};

}  // namespace corvane::core
