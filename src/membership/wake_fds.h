// The bell's wake descriptors: descriptors an outside event loop registers
// (Client.add_wake_fd) so that every ring of the bell (Shared::ring) writes
// one byte 0x01 to each, in the order added, duplicates allowed.
//
// A ring never blocks, whatever the mode of a descriptor, and no lock is
// held across its writes: a pipe left in blocking mode whose reader stopped
// reading must hold up neither the ringing thread (the heartbeat) nor a
// thread adding or dropping a descriptor (with the Python interpreter lock
// held). How each kind of descriptor is written is in write_wake_byte.
//
// Contract: any thread may call any member at any time; rings from several
// threads interleave freely. After drop() returns, no ring writes to that
// descriptor any more (drop waits for the rings that copied the list before
// it, whose writes never block), so its owner may then close it. A
// descriptor closed without a drop is still written, and the error ignored;
// if its number has been reused meanwhile, the byte goes to the new owner,
// which is why drop comes first.
#pragma once

#include <mutex>
#include <vector>

#include "core/rwlock.h"

namespace corvane::membership {

// Writes the byte 0x01 to `fd` with one write call that cannot block,
// ignoring every failure (a negative value is no descriptor and is skipped):
//  - a socket: send(MSG_DONTWAIT | MSG_NOSIGNAL), non-blocking for this call
//    only;
//  - a descriptor already in non-blocking mode, or a regular file: write;
//  - a pipe or FIFO in blocking mode: written through a non-blocking open
//    file description of its own (opened from /proc/self/fd), since the
//    owner's O_NONBLOCK flag belongs to the open file it shares and is never
//    changed here; a pipe with no reader left is skipped;
//  - anything else (a character device) in blocking mode: written only when
//    poll() with a zero timeout finds room.
// A broken pipe never raises SIGPIPE in this process.
void write_wake_byte(int fd);

class WakeDescriptors {
 public:
  WakeDescriptors() = default;
  WakeDescriptors(const WakeDescriptors&) = delete;
  WakeDescriptors& operator=(const WakeDescriptors&) = delete;

  // Appends `fd` (any value; a negative one is kept but never written).
  void add(int fd);
  // Removes every entry equal to `fd`, then waits for the rings that may
  // still write to it.
  void drop(int fd);
  // The list, in the order added.
  std::vector<int> list() const;
  // Writes one byte to each descriptor of the list as it stands when the
  // ring starts.
  void ring();

 private:
  // Read side: a ring between copying the list and its last write. Write
  // side: a drop waiting for those rings. Writer-preferring, so a steady
  // stream of rings cannot keep a drop waiting. Taken before fds_mu_.
  core::RwLock writing_;
  // Guards fds_. A leaf: held only to copy or change the list.
  mutable std::mutex fds_mu_;
  std::vector<int> fds_;
};

}  // namespace corvane::membership
