// What keeps a part of a connection alive while the loop has work of it
// pending (a handed-over batch, a watchdog wait, a posted reap): the
// connection that owns the part.
#pragma once

#include <memory>

namespace corvane::transport::server {

class KeepAlive {
 public:
  // Any thread. REQUIRES: the owner is held by a shared_ptr.
  virtual std::shared_ptr<void> keep_alive() = 0;

 protected:
  ~KeepAlive() = default;
};

}  // namespace corvane::transport::server
