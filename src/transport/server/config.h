// ServerConfig: what the owner of an RPC server chooses, and the start
// checks that need no socket (run in this order before anything is bound).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "proto/result.h"
#include "transport/budget.h"

namespace corvane::transport::server {

struct ServerConfig {
  // Most requests of this server running at once; none = no limit. Values
  // above Semaphore::kMaxPermits are clamped to it (practically no limit).
  std::optional<std::uint64_t> max_concurrency;
  std::string listen_address;  // "host:port"; port 0 lets the system choose
  std::string identity;        // the name requests must give in `to`
  // Tenure flag: when present and false, calls and batches are refused as
  // "Fenced".
  std::shared_ptr<std::atomic<bool>> held;
  std::uint64_t reply_max_refs = 0;        // most distinct BlobRefs in one reply
  std::uint64_t reply_max_bytes = 0;       // most BlobRef bytes in one reply
  std::uint64_t connection_max_refs = 0;   // each connection's BlobRef reply budget
  std::uint64_t connection_max_bytes = 0;
  std::uint64_t server_max_refs = 0;       // the server-wide BlobRef reply budget
  std::uint64_t server_max_bytes = 0;
};

// The BlobRef reply budgets a server normally runs with (the Python
// RpcServer's): 64 refs and 512 MiB in one reply (the per-message limits of
// the blob layer), 128 refs and 512 MiB per connection, 512 refs and 1 GiB
// per server.
inline constexpr std::uint64_t kDefaultReplyMaxRefs = 64;
inline constexpr std::uint64_t kDefaultReplyMaxBytes = 536870912;
inline constexpr std::uint64_t kDefaultConnectionMaxRefs = 128;
inline constexpr std::uint64_t kDefaultConnectionMaxBytes = 536870912;
inline constexpr std::uint64_t kDefaultServerMaxRefs = 512;
inline constexpr std::uint64_t kDefaultServerMaxBytes = 1073741824;

// A configuration listening on `listen_address` as `identity`, with the
// default reply budgets, no concurrency limit and no tenure flag.
inline ServerConfig default_server_config(std::string listen_address, std::string identity) {
  ServerConfig c;
  c.listen_address = std::move(listen_address);
  c.identity = std::move(identity);
  c.reply_max_refs = kDefaultReplyMaxRefs;
  c.reply_max_bytes = kDefaultReplyMaxBytes;
  c.connection_max_refs = kDefaultConnectionMaxRefs;
  c.connection_max_bytes = kDefaultConnectionMaxBytes;
  c.server_max_refs = kDefaultServerMaxRefs;
  c.server_max_bytes = kDefaultServerMaxBytes;
  return c;
}

// The first failing check's text, or success:
//   "max_concurrency must be positive"
//   "BlobRef reply budgets must be positive and nested reply <= connection <= server"
Status<std::string> check_server_config(const ServerConfig& config);

// The concurrency semaphore of a server: none without a limit, else
// min(max_concurrency, Semaphore::kMaxPermits) permits.
// REQUIRES: check_server_config(config) passed.
std::shared_ptr<Semaphore> concurrency_limit(const ServerConfig& config);

}  // namespace corvane::transport::server
