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

CallCancellation::Reach CallCancellation::cancel() {
  if (pid_ != core::this_pid()) return Reach::maybe;
  // A call still before registration ends at once (it is racing this).
  (void)cancelled_.set();
  std::optional<Target> taken;  // released after the lock
  std::lock_guard<std::mutex> lock(target_mutex_);
  taken = std::move(target_);
  target_.reset();
  // No registration now: none before (and enter() refuses from here on),
  // or one cleared when the call ended, or taken by an earlier cancel().
  if (!taken) return entered_ ? Reach::maybe : Reach::never;
  auto conn = taken->connection.lock();
  if (!conn) return Reach::maybe;  // gone: it gave its calls their outcomes first
  return conn->abandon(taken->request_id, taken->serial) == AbandonResult::queued ? Reach::never : Reach::maybe;
}

asio::awaitable<bool> CallCancellation::wait_cancelled() { return cancelled_.wait(); }

bool CallCancellation::has_target() {
  std::lock_guard<std::mutex> lock(target_mutex_);
  return target_.has_value();
}

}  // namespace corvane::transport::client
