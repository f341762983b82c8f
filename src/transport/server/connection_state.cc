#include "transport/server/connection_state.h"

#include <optional>
#include <utility>

#include "transport/server/reply.h"

namespace corvane::transport::server {

ConnectionState::ConnectionState(std::shared_ptr<BlobReplyBudget> process_replies,
                                 std::shared_ptr<BlobReplyBudget> server_replies, ConnectionLimits limits)
    : process_replies_(std::move(process_replies)),
      server_replies_(std::move(server_replies)),
      connection_replies_(BlobReplyBudget::create(limits.connection_max_refs, limits.connection_max_bytes)),
      limits_(limits) {}

bool ConnectionState::try_start(const std::string& id) {
  auto [it, inserted] = in_flight_.try_emplace(id);
  if (inserted) return true;
  const std::atomic<bool>* replied = it->second.replied;
  if (replied == nullptr || !replied->load(std::memory_order_acquire)) return false;
  it->second = Running{};  // the earlier request's end will find the entry taken over
  return true;
}

void ConnectionState::unstart(std::string_view id) {
  if (auto it = in_flight_.find(id); it != in_flight_.end()) in_flight_.erase(it);
}

CancellationToken ConnectionState::register_cancellation(const std::string& id, const void* owner,
                                                         const std::atomic<bool>* replied) {
  CancellationToken token;
  Running& r = in_flight_[id];
  r.token = token;
  r.owner = owner;
  r.replied = replied;
  // A connection closed before this request registered: its token must not
  // miss the close.
  if (closed()) token.cancel();
  return token;
}

void ConnectionState::finish(std::string_view id, const void* owner) {
  auto it = in_flight_.find(id);
  if (it != in_flight_.end() && it->second.owner == owner) in_flight_.erase(it);
}

std::size_t ConnectionState::in_flight() const {
  return in_flight_.size();
}

void ConnectionState::admit_blob_response(proto::rpc::RpcReply& reply, std::vector<blob::BlobRef> blobs) {
  if (blobs.empty()) return;
  // After close() the connection keeps no lease (its teardown dropped them
  // all), yet the teardown still sends what was queued: the reply must not
  // offer BlobRefs nobody holds for the caller any more.
  if (closed()) {
    reject_blob_response(reply, std::string(kClosedBeforeLeaseText));
    return;
  }
  auto admitted =
      admit_reply_blobs(std::move(blobs), limits_.reply, *process_replies_, *server_replies_, *connection_replies_);
  if (!admitted) {
    reject_blob_response(reply, std::move(admitted).error());
    return;
  }
  reply.blobs = true;
  leases_.insert(reply.id, BlobResponseLease{std::move(admitted).value(),
                                             std::chrono::steady_clock::now() + limits_.lease_timeout});
}

void ConnectionState::acknowledge_blobs(std::string_view id) { leases_.remove(id); }

bool ConnectionState::close() {
  if (std::exchange(closed_, true)) return false;
  for (const auto& [id, running] : in_flight_) {
    if (running.token) running.token->cancel();
  }
  leases_.clear();
  return true;
}

}  // namespace corvane::transport::server
