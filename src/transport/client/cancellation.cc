#include "transport/client/cancellation.h"

#include "transport/client/connection.h"

namespace corvane::transport::client {

bool CallCancellation::register_target(const std::shared_ptr<ClientConnection>& connection,
                                       std::string_view request_id, std::uint64_t serial) {
  return enter(connection, request_id, [serial] { return serial; }) == Entry::entered;
}

void CallCancellation::clear(std::string_view request_id) {
  std::optional<Target> taken;
  std::lock_guard<std::mutex> lock(target_mutex_);
  if (target_ && target_->request_id == request_id) {
    taken = std::move(target_);
    target_.reset();
  }
}

void CallCancellation::cancel() {
  if (pid_ != core::this_pid()) return;
  // A call still before registration ends at once (it is racing this).
  (void)cancelled_.set();
  std::optional<Target> taken;  // released after the lock
  std::lock_guard<std::mutex> lock(target_mutex_);
  taken = std::move(target_);
  target_.reset();
  if (!taken) return;
  if (auto conn = taken->connection.lock()) (void)conn->abandon(taken->request_id, taken->serial);
}

asio::awaitable<bool> CallCancellation::wait_cancelled() { return cancelled_.wait(); }

bool CallCancellation::has_target() {
  std::lock_guard<std::mutex> lock(target_mutex_);
  return target_.has_value();
}

}  // namespace corvane::transport::client
