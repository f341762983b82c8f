// ConnectionState: what one server connection's tasks share besides the
// socket: the ids of running requests, their cancellation tokens, the
// BlobRef reply leases with their budgets, and the closed flag. The
// socket's writer lives beside it in the connection itself.
//
// Contract (which threads may call what): the connection's loop only, as
// the connection itself (its reading loop and its request tasks run there).
// The tokens it hands out may be cancelled or read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/rpc.h"
#include "transport/budget.h"
#include "transport/service.h"
#include "transport/server/lease.h"

namespace corvane::transport::server {

struct ConnectionLimits {
  ReplyBlobLimits reply;                   // per reply
  std::uint64_t connection_max_refs = 0;   // the connection's own reply budget
  std::uint64_t connection_max_bytes = 0;
  // How long a lease waits for its "blob_ack"; tests shorten it.
  std::chrono::steady_clock::duration lease_timeout = kLeaseTimeout;
};

class ConnectionState {
 public:
  // `process_replies` and `server_replies` are the process-wide and the
  // server's BlobRef reply budgets; the connection's own is made here.
  ConnectionState(std::shared_ptr<BlobReplyBudget> process_replies, std::shared_ptr<BlobReplyBudget> server_replies,
                  ConnectionLimits limits);
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // ---- requests ----
  // Marks `id` in flight; false (and nothing changes) when it already is.
  // An id whose request has handed its reply to the writer (its `replied`
  // flag, see register_cancellation) is free again: the peer may have the
  // reply already, while the request's end is still on its way to the loop.
  bool try_start(const std::string& id);
  // Takes `id` out of flight again (a request refused after try_start).
  void unstart(std::string_view id);
  // A new token for a started request, stored under `id` (replacing any).
  // `owner` names the request for finish(); `replied` (may be null) is set
  // by the request, from any thread, before its reply goes to the writer,
  // and outlives the entry.
  CancellationToken register_cancellation(const std::string& id, const void* owner = nullptr,
                                          const std::atomic<bool>* replied = nullptr);
  // The request's end: drops its token and takes the id out of flight,
  // unless a newer request of the same id took the entry over.
  void finish(std::string_view id, const void* owner = nullptr);
  std::size_t in_flight() const;

  // ---- BlobRef reply leases ----
  static constexpr std::string_view kClosedBeforeLeaseText =
      "the connection closed before the reply's BlobRefs could be leased";
  // Leases the reply's BlobRefs until the caller acknowledges them and sets
  // `reply.blobs`; or, when they are refused or the connection is closed
  // (kClosedBeforeLeaseText), turns the reply into the "BlobError" refusal
  // (status 7) and drops them. Nothing for no BlobRefs.
  void admit_blob_response(proto::rpc::RpcReply& reply, std::vector<blob::BlobRef> blobs);
  // A "blob_ack": drops the lease of `id` if any.
  void acknowledge_blobs(std::string_view id);
  bool has_unacknowledged_blobs(std::string_view id) const { return leases_.contains(id); }
  // A reply that was not written: its lease goes.
  void drop_lease(std::string_view id) { leases_.remove(id); }
  std::chrono::steady_clock::time_point read_deadline(std::chrono::steady_clock::time_point now) const {
    return leases_.read_deadline(now);
  }
  std::optional<std::chrono::steady_clock::time_point> earliest_lease_deadline() const {
    return leases_.earliest_deadline();
  }
  const BlobReplyBudget& connection_replies() const { return *connection_replies_; }

  // ---- close ----
  // The first call cancels every token (the entries stay for their tasks to
  // remove) and drops every lease; returns whether this call did it.
  bool close();
  bool closed() const { return closed_; }

 private:
  const std::shared_ptr<BlobReplyBudget> process_replies_;
  const std::shared_ptr<BlobReplyBudget> server_replies_;
  const std::shared_ptr<BlobReplyBudget> connection_replies_;
  const ConnectionLimits limits_;

  struct Running {
    std::optional<CancellationToken> token;  // from register_cancellation
    const void* owner = nullptr;
    const std::atomic<bool>* replied = nullptr;
  };

  bool closed_ = false;
  // One node per running request: its id, token and owner.
  std::map<std::string, Running, std::less<>> in_flight_;

  LeaseTable leases_;
};

}  // namespace corvane::transport::server
