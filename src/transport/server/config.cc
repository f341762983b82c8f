/*
 * Validates a server configuration and builds its optional concurrency semaphore.
 */
#include "transport/server/config.h"

namespace corvane::transport::server {

Status<std::string> check_server_config(const ServerConfig& c) {
  if (c.max_concurrency && *c.max_concurrency == 0) return err(std::string("max_concurrency must be positive"));
  // Reply budgets must be positive and nested, e.g. reply 64 refs, connection 128, server 512
  // passes, while connection 32 fails.
  if (!(c.reply_max_refs > 0 && c.reply_max_bytes > 0 && c.connection_max_refs >= c.reply_max_refs &&
        c.connection_max_bytes >= c.reply_max_bytes && c.server_max_refs >= c.connection_max_refs &&
        c.server_max_bytes >= c.connection_max_bytes)) {
    return err(std::string("BlobRef reply budgets must be positive and nested reply <= connection <= server"));
  }
  return Unit{};
}

std::shared_ptr<Semaphore> concurrency_limit(const ServerConfig& c) {
  // No limit set means no semaphore.
  if (!c.max_concurrency) return nullptr;
  return Semaphore::create(*c.max_concurrency);
}

}  // namespace corvane::transport::server
