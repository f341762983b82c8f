// FdTable: a fixed table of atomic descriptor slots recording the sockets a
// component has open, so that a forked child can close its inherited copies
// without touching (or destroying) the objects that own them.
//
// Any thread may call any operation at any time; there is no lock.
//
// Who closes a recorded descriptor: whoever empties its slot. An owner that
// finds its slot already emptied by close_all (untrack returns false) must
// not close the number again, since close_all did, and the number may
// already name something else; it lets go of the descriptor unclosed. So a
// close_all racing with owners that release their sockets closes each
// recorded descriptor exactly once.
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

  // Records `fd` in the first empty slot; false when the table was full
  // (nothing recorded: the owner closes the descriptor itself).
  // REQUIRES: fd >= 0
  bool track(int fd);
  // Empties the first slot holding `fd`; false when no slot held it (a
  // close_all took it, and closed it).
  bool untrack(int fd);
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
