// A scripted RPC peer on 127.0.0.1 for the client's socket tests: it does
// what a real server will not (stall, lie, close mid-frame), one script per
// accepted connection, each on a thread of its own, with plain blocking
// POSIX sockets so that nothing of the client's own machinery is involved.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/rpc.h"
#include "proto/wire.h"

namespace corvane::transport::client::testing {

inline bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

inline bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// One request frame, decoded; nullopt at end of stream.
inline std::optional<proto::rpc::RpcRequest> read_request(int fd) {
  std::uint8_t prefix[4];
  if (!read_exact(fd, prefix, 4)) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  std::vector<std::uint8_t> body(n);
  if (!read_exact(fd, body.data(), n)) return std::nullopt;
  auto req = proto::wire::decode_message<proto::rpc::RpcRequest>(proto::ByteView(body));
  if (!req) return std::nullopt;
  return std::move(*req);
}

inline std::vector<std::uint8_t> frame_of(std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t b : proto::wire::length_prefix(static_cast<std::uint32_t>(body.size()))) out.push_back(b);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<std::uint8_t> reply_bytes(const proto::rpc::RpcReply& reply) {
  auto body = proto::wire::encode_message(reply, 33554432);
  return std::move(body).value();
}

// The echo reply to `req`: its body back, status success.
inline proto::rpc::RpcReply echo_reply(const proto::rpc::RpcRequest& req) {
  proto::rpc::RpcReply r;
  r.id = req.id;
  r.body = req.body;
  return r;
}

// A listening socket on 127.0.0.1, on a port of the system's choosing
// (stored in `port`). A nonzero `receive_buffer` fixes the accepted
// sockets' receive buffer (they inherit it), so that a peer that stops
// reading stalls its client after a known amount.
inline int listen_loopback(std::uint16_t& port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

class ScriptedPeer {
 public:
  using Script = std::function<void(int fd, ScriptedPeer& peer)>;

  explicit ScriptedPeer(Script script, int receive_buffer = 0) : script_(std::move(script)) {
    listen_fd_ = listen_loopback(port_, receive_buffer);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    for (auto& t : handlers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fds_.size();
  }

  // Requests seen so far: (connection index, request).
  struct Seen {
    std::size_t connection;
    int fd;
    proto::rpc::RpcRequest request;
  };
  void record(int fd, proto::rpc::RpcRequest req) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t index = 0;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] == fd) index = i;
      }
      seen_.push_back(Seen{index, fd, std::move(req)});
    }
    cv_.notify_all();
  }
  // Waits (with a generous bound that only a hang reaches) until `n`
  // requests were seen; a copy of them.
  std::vector<Seen> wait_seen(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.size() >= n; });
    return seen_;
  }
  // Echoes every request seen so far (from the calling thread), once.
  void answer_seen() {
    std::vector<Seen> todo;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = answered_; i < seen_.size(); ++i) todo.push_back(seen_[i]);
      answered_ = seen_.size();
    }
    for (const auto& s : todo) write_all(s.fd, frame_of(reply_bytes(echo_reply(s.request))));
  }
  // Blocks a script until release() (or the peer's end).
  void wait_released() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return released_ || stopping_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
      handlers_.emplace_back([this, fd] { script_(fd, *this); });
    }
  }

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> fds_;  // closed by the destructor only, so numbers stay unique
  std::vector<std::thread> handlers_;
  std::vector<Seen> seen_;
  std::size_t answered_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

// Scripts.
inline void echo_script(int fd, ScriptedPeer& peer) {
  while (auto req = read_request(fd)) {
    auto reply = reply_bytes(echo_reply(*req));
    peer.record(fd, std::move(*req));
    if (!write_all(fd, frame_of(std::move(reply)))) return;
  }
}

// Reads every request and answers none (answer_seen() answers them).
inline void hold_script(int fd, ScriptedPeer& peer) {
  while (auto req = read_request(fd)) peer.record(fd, std::move(*req));
}

}  // namespace corvane::transport::client::testing
