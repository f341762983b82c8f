#include "transport/server/lease.h"

#include <unordered_set>
#include <utility>

namespace corvane::transport::server {

Result<AdmittedReplyBlobs, std::string> admit_reply_blobs(std::vector<ReplyBlob> blobs, ReplyBlobLimits limits,
                                                          BlobReplyBudget& process, BlobReplyBudget& server,
                                                          BlobReplyBudget& connection) {
  std::vector<ReplyBlob> kept;
  kept.reserve(blobs.size());
  std::unordered_set<const void*> seen;
  std::uint64_t total = 0;
  bool overflowed = false;
  for (auto& blob : blobs) {
    if (blob.inner && !seen.insert(blob.inner.get()).second) continue;
    std::uint64_t size = kBlobOverheadBytes;
    if (blob.inner && __builtin_add_overflow(blob.payload_size, kBlobOverheadBytes, &size)) size = UINT64_MAX;
    if (__builtin_add_overflow(total, size, &total)) overflowed = true;
    kept.push_back(std::move(blob));
  }
  blobs.clear();
  if (overflowed) return err(std::string("BlobRef reply byte count overflowed"));
  if (kept.size() > limits.max_references) {
    return err("reply contains " + std::to_string(kept.size()) + " unique BlobRefs, above the limit of " +
               std::to_string(limits.max_references));
  }
  if (total > limits.max_bytes) {
    return err("reply contains " + std::to_string(total) + " BlobRef bytes, above the limit of " +
               std::to_string(limits.max_bytes));
  }
  auto admission = try_admit_blob_reply(process, server, connection, kept.size(), total);
  if (!admission) return err(std::string(text_of(admission.error())));
  return AdmittedReplyBlobs{std::move(kept), std::move(admission).value()};
}

void LeaseTable::insert(std::string id, BlobResponseLease lease) {
  std::optional<BlobResponseLease> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = leases_.find(id);
    if (it != leases_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(lease);
    } else {
      leases_.emplace(std::move(id), std::move(lease));
    }
  }
}

bool LeaseTable::remove(std::string_view id) {
  decltype(leases_)::node_type node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = leases_.find(id);
    if (it == leases_.end()) return false;
    node = leases_.extract(it);
  }
  return true;
}

bool LeaseTable::contains(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return leases_.find(id) != leases_.end();
}

void LeaseTable::clear() {
  decltype(leases_) dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(leases_);
  }
}

std::size_t LeaseTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return leases_.size();
}

std::optional<std::chrono::steady_clock::time_point> LeaseTable::earliest_deadline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const auto& [id, lease] : leases_) {
    if (!earliest || lease.deadline < *earliest) earliest = lease.deadline;
  }
  return earliest;
}

std::chrono::steady_clock::time_point LeaseTable::read_deadline(std::chrono::steady_clock::time_point now) const {
  if (auto earliest = earliest_deadline()) return *earliest;
  return now + kIdleReadTimeout;
}

}  // namespace corvane::transport::server
