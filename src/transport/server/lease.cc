/*
 * Admits a reply's BlobRefs against the per-reply limits and the three reply budgets, and keeps
 * one connection's leases in a mutex-guarded map keyed by request id. Each LeaseTable method that
 * removes or replaces leases moves them out under the lock and lets them be destroyed after the
 * lock is released, because destroying a lease releases BlobRefs and takes the budgets' locks.
 */
#include "transport/server/lease.h"

#include <utility>

namespace corvane::transport::server {

Status<std::string> check_reply_blob_limits(std::size_t count, std::uint64_t bytes, bool overflowed,
                                            ReplyBlobLimits limits) {
  // An overflow is reported before the count and byte limits, whatever those limits are.
  if (overflowed) return err(std::string("BlobRef reply byte count overflowed"));
  if (count > limits.max_references) {
    return err("reply contains " + std::to_string(count) + " unique BlobRefs, above the limit of " +
               std::to_string(limits.max_references));
  }
  if (bytes > limits.max_bytes) {
    return err("reply contains " + std::to_string(bytes) + " BlobRef bytes, above the limit of " +
               std::to_string(limits.max_bytes));
  }
  return Unit{};
}

Result<AdmittedReplyBlobs, std::string> admit_reply_blobs(std::vector<blob::BlobRef> blobs, ReplyBlobLimits limits,
                                                          BlobReplyBudget& process, BlobReplyBudget& server,
                                                          BlobReplyBudget& connection) {
  auto m = measure_reply_blobs(std::move(blobs));
  if (auto s = check_reply_blob_limits(m.kept.size(), m.bytes, m.overflowed, limits); !s) {
    return err(std::move(s).error());
  }
  auto admission = try_admit_blob_reply(process, server, connection, m.kept.size(), m.bytes);
  if (!admission) return err(std::string(text_of(admission.error())));
  // The count is read here because m.kept is moved into the owner slot on the next line.
  const std::size_t count = m.kept.size();
  auto owners = blob::RpcBlobOwners::track(std::move(m.kept));
  // The admission is dropped with the refusal: every permit goes back.
  if (!owners) return err(owners.error().display());
  return AdmittedReplyBlobs{std::move(owners).value(), count, m.bytes, std::move(admission).value()};
}

void LeaseTable::insert(std::string id, BlobResponseLease lease) {
  std::optional<BlobResponseLease> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = leases_.find(id);
    if (it != leases_.end()) {
      // The displaced lease lives in replaced until the function returns, past the lock's scope,
      // so it is destroyed unlocked.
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
    // Extracting the node moves the lease out of the map; it is destroyed when node goes out of
    // scope, after the lock is released.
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
    // Swapping leaves the member map empty and destroys the old leases with dropped, outside the
    // lock.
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
    // A linear scan; an empty table leaves earliest empty.
    if (!earliest || lease.deadline < *earliest) earliest = lease.deadline;
  }
  return earliest;
}

std::chrono::steady_clock::time_point LeaseTable::read_deadline(std::chrono::steady_clock::time_point now) const {
  // earliest_deadline takes the lock itself, so none is held here. With no lease and now at T, the
  // result is T plus 15 seconds.
  if (auto earliest = earliest_deadline()) return *earliest;
  return now + kIdleReadTimeout;
}

}  // namespace corvane::transport::server
