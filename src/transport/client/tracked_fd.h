// ClientTrackedFd: the registration of one open client connection's socket
// in the client's descriptor table (core::FdTable), so that a forked child
// can close the inherited descriptors without touching the Asio objects
// that own them.
//
// The descriptor was recorded in the table before the socket was used
// (connect's job); this value counts it in the client's tracked
// connections and, when dropped, empties its slot (by compare-and-swap,
// first slot holding the number) and uncounts it. It never closes the
// descriptor: the socket object owns it, and drops it after this value.
// Dropping it is safe on any thread; a dead client is left alone.
#pragma once

#include <memory>

namespace corvane::transport::client {

class ClientInner;

class ClientTrackedFd {
 public:
  // Counts `fd` (already in `client`'s table) as one tracked connection.
  static ClientTrackedFd from_registered(int fd, const std::shared_ptr<ClientInner>& client);

  ClientTrackedFd(ClientTrackedFd&& o) noexcept : client_(std::move(o.client_)), fd_(o.fd_) { o.fd_ = -1; }
  ClientTrackedFd& operator=(ClientTrackedFd&& o) noexcept;
  ClientTrackedFd(const ClientTrackedFd&) = delete;
  ClientTrackedFd& operator=(const ClientTrackedFd&) = delete;
  ~ClientTrackedFd() { (void)reset(); }

  int fd() const { return fd_; }
  // Uncounts the descriptor and empties its slot; true when this emptied
  // it (false when a forked child's close_all took it first, or the client
  // is gone).
  bool reset();

 private:
  ClientTrackedFd(std::weak_ptr<ClientInner> client, int fd) : client_(std::move(client)), fd_(fd) {}

  std::weak_ptr<ClientInner> client_;
  int fd_ = -1;
};

}  // namespace corvane::transport::client
