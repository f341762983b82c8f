// A scripted stand-in for the registry, for the faults a real one never
// commits: silence, a close in the middle of a frame, a reply to another
// request, bytes that are not a frame. A plain listening socket on
// 127.0.0.1:0; every accepted connection is handed to the test's script on
// a thread of its own, with blocking helpers to read beats and write replies.
// Every beat read is also recorded, with the connection it came on.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "membership/shared.h"
#include "proto/beat.h"
#include "proto/envelope.h"
#include "proto/wire.h"

namespace corvane::membership::testing {

using namespace std::chrono_literals;

// A client of the registry at `endpoint`, as the Python layer would build one.
// A member that watches its own pool, so that its beats are held.
inline std::shared_ptr<Shared> make_member(const std::string& endpoint, std::string pool, std::uint64_t id,
                                           std::uint64_t coalesce_ms = 50, std::string policy = "fifo") {
  auto shared = Shared::create(endpoint, pool, id, 1, std::move(policy), std::nullopt, std::nullopt, std::nullopt,
                               {}, false, coalesce_ms);
  (void)shared->watch_pool(std::move(pool));
  return shared;
}

inline proto::BeatAck accepted_ack(std::uint64_t ttl_ms = 5000, std::uint64_t epoch = 0x5eed0001) {
  proto::BeatAck a;
  a.epoch = epoch;
  a.protocol = 3;
  a.version = "0.18.0";
  a.ttl_ms = ttl_ms;
  a.accepted = true;
  return a;
}

template <class M>
proto::Bytes encode(const M& m) {
  auto body = proto::wire::encode_message(m, proto::wire::kMaxFrameLength);
  EXPECT_TRUE(body.ok());
  return body.ok() ? std::move(body).value() : proto::Bytes{};
}

template <class P>
proto::Bytes envelope(std::uint64_t request_id, std::string operation, P payload) {
  proto::wire::RegistryEnvelope<P> e;
  e.request_id = request_id;
  e.operation = std::move(operation);
  e.payload = std::move(payload);
  return encode(e);
}

struct FakeRequest {
  std::uint64_t request_id = 0;
  proto::Beat beat;
  std::size_t seq = 0;  // beats read before this one, on every connection
};

// One beat as the fake registry saw it.
struct SeenBeat {
  std::size_t connection = 0;  // 0 for the first connection accepted
  std::uint64_t request_id = 0;
  std::uint64_t hold_ms = 0;
  proto::Value state;
  bool leaving = false;
};

class FakeRegistry;

class FakeConn {
 public:
  FakeConn(int fd, std::size_t index, FakeRegistry& owner) : fd_(fd), index_(index), owner_(owner) {}

  std::size_t index() const { return index_; }

  // The next beat request; nullopt at end of stream or on a bad frame.
  std::optional<FakeRequest> read_request();

  void send_raw(std::string_view bytes) { send_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); }
  void send_bytes(const std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t k = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
      if (k <= 0) return;
      done += static_cast<std::size_t>(k);
    }
  }
  void send_prefix(std::uint32_t n) {
    const auto prefix = proto::wire::length_prefix(n);
    send_bytes(prefix.data(), prefix.size());
  }
  void send_frame(const proto::Bytes& body) {
    send_prefix(static_cast<std::uint32_t>(body.size()));
    send_bytes(body.data(), body.size());
  }
  void send_ack(std::uint64_t request_id, proto::BeatAck ack = accepted_ack()) {
    send_frame(envelope(request_id, "beat_ack", std::move(ack)));
  }

  // Waits until the client closes its side (true) or `limit` passes (false),
  // discarding anything it sends meanwhile.
  bool wait_closed(std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t sink[256];
      const ssize_t k = ::recv(fd_, sink, sizeof sink, 0);
      if (k <= 0) return true;
    }
  }

  // True when the client stayed silent (and connected) for `span`; false as
  // soon as it closes or sends something.
  bool quiet_for(std::chrono::milliseconds span) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(span.count())) == 0;
  }

  // Answers beats the way a registry paces them: at once without a hold,
  // else after the hold unless the client gives up first (then the
  // connection ends). `ack_for(k)` is the acknowledgement of the k-th beat on
  // any connection, counting from 0.
  void serve_like_registry(const std::function<proto::BeatAck(std::size_t)>& ack_for);

  void close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t k = ::recv(fd_, p + done, n - done, 0);
      if (k <= 0) return false;
      done += static_cast<std::size_t>(k);
    }
    return true;
  }

  int fd_;
  std::size_t index_;
  FakeRegistry& owner_;
};

class FakeRegistry {
 public:
  using Script = std::function<void(FakeConn&)>;

  explicit FakeRegistry(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeRegistry() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  std::size_t accepted() const {
    std::lock_guard<std::mutex> g(mu_);
    return fds_.size();
  }
  std::vector<SeenBeat> seen() const {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  // Waits until at least `n` beats were read.
  bool wait_beats(std::size_t n, std::chrono::milliseconds limit = 10s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (seen().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Waits until the script of every connection accepted so far has
  // returned: every byte a closed client sent has been read by then.
  bool wait_scripts_done(std::chrono::milliseconds limit = 10s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (done_ == fds_.size()) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Returns the beat's sequence number.
  std::size_t record(SeenBeat beat) {
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back(std::move(beat));
    return seen_.size() - 1;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> g(mu_);
      const std::size_t index = fds_.size();
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, index] {
        FakeConn conn(fd, index, *this);
        script_(conn);
        conn.close();
        std::lock_guard<std::mutex> done(mu_);
        ++done_;
      });
    }
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards fds_, threads_, seen_, done_
  std::vector<int> fds_;
  std::size_t done_ = 0;  // connections whose script returned
  std::vector<std::thread> threads_;
  std::vector<SeenBeat> seen_;
};

inline std::optional<FakeRequest> FakeConn::read_request() {
  std::uint8_t prefix[4];
  if (!read_exact(prefix, 4)) return std::nullopt;
  const std::uint32_t n = proto::wire::prefix_length(prefix);
  if (n == 0 || n > (1u << 20)) return std::nullopt;
  proto::Bytes body(n);
  if (!read_exact(body.data(), n)) return std::nullopt;
  auto decoded = proto::wire::decode_message<proto::wire::RegistryEnvelope<proto::Beat>>(proto::ByteView(body));
  EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().display());
  if (!decoded.ok()) return std::nullopt;
  EXPECT_EQ(decoded->operation, "beat");
  const std::size_t seq =
      owner_.record(SeenBeat{index_, decoded->request_id, decoded->payload.hold_ms, decoded->payload.state,
                             decoded->payload.leaving});
  return FakeRequest{decoded->request_id, std::move(decoded->payload), seq};
}

inline void FakeConn::serve_like_registry(const std::function<proto::BeatAck(std::size_t)>& ack_for) {
  while (auto request = read_request()) {
    if (request->beat.hold_ms != 0 && !quiet_for(std::chrono::milliseconds(request->beat.hold_ms))) return;
    send_ack(request->request_id, ack_for(request->seq));
  }
}

}  // namespace corvane::membership::testing
