// BlobRef reply leases: the BlobRefs of a reply kept alive, with their
// share of the process, server and connection reply budgets, until the
// caller acknowledges them with a "blob_ack" for the reply's id.
//
//   admit_reply_blobs  de-duplicates a reply's BlobRefs, checks the per-reply
//                      limits and takes the three budgets (all or nothing);
//   LeaseTable         one connection's leases by request id; its earliest
//                      deadline bounds the connection's read wait.
//
// Contract: admit_reply_blobs is a pure function of its arguments and the
// budgets (any thread). LeaseTable may be used from any thread: one mutex,
// held only for map operations; leases taken out of the map are destroyed
// after it is released (destroying one releases BlobRefs and takes the
// budgets' locks).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"
#include "transport/blob/blob.h"
#include "transport/budget.h"
#include "transport/service.h"

namespace corvane::transport::server {

// How long a lease waits for its acknowledgement before the connection
// ends (and with it every lease of the connection).
inline constexpr std::chrono::seconds kLeaseTimeout{60};
// The read deadline of a connection that holds no lease.
inline constexpr std::chrono::seconds kIdleReadTimeout{15};
// Bytes each BlobRef of a reply counts on top of its payload (its header).
inline constexpr std::uint64_t kBlobOverheadBytes = 32;

// The BlobRefs of one reply that passed admission: the distinct ones, in
// list order, parked in an RPC owner slot (so that a forked child can give
// them back), and their permits.
struct AdmittedReplyBlobs {
  blob::RpcBlobOwners owners;
  std::size_t count = 0;        // distinct BlobRefs kept
  std::uint64_t bytes = 0;      // their payloads + 32 each
  BlobReplyAdmission admission;
};

// Per-reply limits, copied from the server's configuration.
struct ReplyBlobLimits {
  std::uint64_t max_references = 0;
  std::uint64_t max_bytes = 0;
};

// What a reply's BlobRefs count, as admit_reply_blobs measures them: each
// open BlobRef kept once, in list order (two handles on one BlobInner are
// one), a closed one kept as it is; each counts its payload + 32 bytes (a
// closed one 32), and a sum past 2^64-1 is flagged as overflowed. For any
// handle with is_open(), inner() and size() (BlobRef; tests use stand-ins to
// reach sizes no memory holds).
template <class B>
struct MeasuredReplyBlobs {
  std::vector<B> kept;
  std::uint64_t bytes = 0;
  bool overflowed = false;
};
template <class B>
MeasuredReplyBlobs<B> measure_reply_blobs(std::vector<B> blobs) {
  MeasuredReplyBlobs<B> m;
  m.kept.reserve(blobs.size());
  std::vector<const void*> seen;  // replies carry at most a few hundred
  for (auto& b : blobs) {
    if (b.is_open()) {
      const void* id = b.inner();
      bool dup = false;
      for (const void* s : seen) dup = dup || s == id;
      if (dup) continue;
      seen.push_back(id);
    }
    std::uint64_t size = kBlobOverheadBytes;
    if (b.is_open() && __builtin_add_overflow(b.size(), kBlobOverheadBytes, &size)) size = UINT64_MAX;
    if (__builtin_add_overflow(m.bytes, size, &m.bytes)) m.overflowed = true;
    m.kept.push_back(std::move(b));
  }
  return m;
}

// The per-reply limits over a measured reply: an overflowed byte count, then
// more distinct BlobRefs than `limits.max_references`, then more bytes than
// `limits.max_bytes` is refused with its text; anything else passes.
Status<std::string> check_reply_blob_limits(std::size_t count, std::uint64_t bytes, bool overflowed,
                                            ReplyBlobLimits limits);

// Admits the BlobRefs of one reply. REQUIRES: `blobs` is not empty.
//  1. De-duplicates in list order (two handles on one BlobInner are one
//     BlobRef); each kept BlobRef counts its payload + 32 bytes (saturating),
//     a closed one is kept and counts 32.
//  2. Refuses, with the reply's BlobError message:
//     "BlobRef reply byte count overflowed",
//     "reply contains {} unique BlobRefs, above the limit of {}",
//     "reply contains {} BlobRef bytes, above the limit of {}",
//     then "process/server/connection BlobRef reply budget is full",
//     then the owner-slot limit of RpcBlobOwners::track (its display text).
// A refusal drops the BlobRefs and leaves no budget taken.
Result<AdmittedReplyBlobs, std::string> admit_reply_blobs(std::vector<blob::BlobRef> blobs, ReplyBlobLimits limits,
                                                          BlobReplyBudget& process, BlobReplyBudget& server,
                                                          BlobReplyBudget& connection);

// One reply's BlobRefs held for the caller. Dropping it releases them and
// gives the three budget permits back.
struct BlobResponseLease {
  AdmittedReplyBlobs blobs;
  std::chrono::steady_clock::time_point deadline;
};

class LeaseTable {
 public:
  // Stores `lease` under `id`; a lease already stored there is replaced
  // and dropped.
  void insert(std::string id, BlobResponseLease lease);
  // Removes and drops the lease under `id`; false when there was none.
  bool remove(std::string_view id);
  bool contains(std::string_view id) const;
  // Drops every lease.
  void clear();
  std::size_t size() const;
  // The earliest deadline among the held leases, or none.
  std::optional<std::chrono::steady_clock::time_point> earliest_deadline() const;
  // The connection's read deadline: the earliest lease deadline, however
  // far away, or `now + kIdleReadTimeout` when no lease is held.
  std::chrono::steady_clock::time_point read_deadline(std::chrono::steady_clock::time_point now) const;

 private:
  // Guards leases_. A leaf lock: nothing else is taken while it is held.
  mutable std::mutex mutex_;
  std::map<std::string, BlobResponseLease, std::less<>> leases_;
};

}  // namespace corvane::transport::server
