// ServerConfig: what the owner of an RPC server chooses, and the start
// checks that need no socket (run in this order before anything is bound).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

// The first failing check's text, or success:
//   "max_concurrency must be positive"
//   "BlobRef reply budgets must be positive and nested reply <= connection <= server"
Status<std::string> check_server_config(const ServerConfig& config);

// The concurrency semaphore of a server: none without a limit, else
// min(max_concurrency, Semaphore::kMaxPermits) permits.
// REQUIRES: check_server_config(config) passed.
std::shared_ptr<Semaphore> concurrency_limit(const ServerConfig& config);

}  // namespace corvane::transport::server
