// Shared-memory blobs: sealed, read-only memory files that other processes
// on this boot reopen through /proc.
//
// A creating process copies the payload once into a new memfd behind a
// 32-byte header, seals the file against every change (seal, shrink, grow,
// write) and maps it read-only. Its descriptor (descriptor.h) names this
// process, the descriptor number, the file's device, inode and size and the
// header's random token; a receiver checks all of it before it maps the
// file. Nothing is written to a blob after creation, so readers need no
// lock.
//
// Blob file layout:
//   0   8     magic "CVBLOB01"
//   8   16    token (random, drawn per blob)
//   24  8     payload size, unsigned big-endian
//   32  size  payload
//
// Threads: every function here may be called from any thread; BlobRef is a
// value (copy it per thread or guard the variable, as with shared_ptr).
//
// Process-wide state, all created on first use and never destroyed (static
// destructors at exit would race live workers):
//  - the decoded-blob accounting: three lock-free counters (handles,
//    mappings, mapped bytes) and the sharing map under the mutex RESOURCES.
//    Lock order: RESOURCES is a leaf; nothing is taken while it is held. It
//    is taken by open_decoded and decoded_stats; a drop only tries it
//    (try_lock) and never waits for it.
//  - the boot fingerprint, a once-set lock-free cell;
//  - the 1024 RPC owner slots, lock-free.
//
// fork(): the drop of any BlobRef, the release of an RpcBlobOwners and
// clear_inherited_rpc_blob_owners never wait on a lock, so they are safe in
// a forked child whatever the parent's threads held at fork(): counts are
// atomics, and the sharing map is cleaned by a drop only if its mutex is
// free at once (otherwise the dead entry is purged by the next open). A
// fork handler takes RESOURCES around fork() so that a child never inherits
// it locked and can open descriptors itself.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "proto/msgpack.h"
#include "proto/result.h"
#include "transport/blob/blob_error.h"
#include "transport/blob/descriptor.h"

namespace corvane::transport::blob {

inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr char kMagic[8] = {'C', 'V', 'B', 'L', 'O', 'B', '0', '1'};

// Limits on what descriptors received from peers can make this process
// map. Created blobs count against none of them.
inline constexpr std::uint32_t kMaxDecodedHandles = 128;
inline constexpr std::uint32_t kMaxDecodedMappings = 64;
inline constexpr std::uint64_t kMaxDecodedBytes = 536870912;
// The default `max_bytes` of the Python layer (create and open).
inline constexpr std::uint64_t kDefaultMaxBytes = 268435456;
// RPC calls and replies that may park blobs at one time.
inline constexpr std::size_t kRpcOwnerSlots = 1024;
// Published for the Python package and the RPC server's per-reply limits:
// the MessagePack extension type under which Python code embeds
// descriptors, the BlobRefs one message may carry and their bytes.
inline constexpr int kBlobExtCode = 124;
inline constexpr std::size_t kMaxRefsPerMessage = 64;
inline constexpr std::uint64_t kMaxMappedBytesPerMessage = 536870912;

using BootId = std::array<std::uint8_t, 32>;
using Token = std::array<std::uint8_t, 16>;

// A read-only shared mapping of a whole blob file; unmapped on drop.
class Mapping {
 public:
  Mapping(const std::uint8_t* addr, std::size_t len) : addr_(addr), len_(len) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  const std::uint8_t* addr() const { return addr_; }
  std::size_t len() const { return len_; }

 private:
  const std::uint8_t* addr_;
  std::size_t len_;
};

// What a descriptor says about a blob, apart from who holds it.
struct BlobIdentity {
  std::uint8_t version = kDescriptorVersion;
  BootId boot{};
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  Token token{};
};

// One unit of the decoded mappings and their bytes; given back on drop.
class DecodedMapping {
 public:
  DecodedMapping(BlobDescriptor key, std::uint64_t bytes) : key_(key), bytes_(bytes) {}
  DecodedMapping(const DecodedMapping&) = delete;
  DecodedMapping& operator=(const DecodedMapping&) = delete;
  ~DecodedMapping();

 private:
  BlobDescriptor key_;
  std::uint64_t bytes_;
};

// The shared, immutable core of a blob in this process: the descriptor
// kept open, the mapping, the identity. Its drop closes the descriptor,
// unmaps, then gives back its decoded mapping (if any).
class BlobInner {
 public:
  BlobInner(int fd, std::unique_ptr<Mapping> mapping, BlobIdentity identity,
            std::unique_ptr<DecodedMapping> decoded);
  BlobInner(const BlobInner&) = delete;
  BlobInner& operator=(const BlobInner&) = delete;
  ~BlobInner();

  int fd() const { return fd_; }
  const BlobIdentity& identity() const { return identity_; }
  const Mapping& mapping() const { return *mapping_; }
  bool decoded() const { return decoded_ != nullptr; }
  // The payload: `size` bytes from 32 bytes into the mapping.
  const std::uint8_t* data() const { return mapping_->addr() + kHeaderBytes; }
  std::uint64_t size() const { return identity_.size; }

 private:
  // Declared so that destruction runs decoded_ last (after the explicit
  // close and unmap in the destructor).
  std::unique_ptr<DecodedMapping> decoded_;
  std::unique_ptr<Mapping> mapping_;
  BlobIdentity identity_;
  int fd_;
};

// One unit of the decoded-handle count; given back on drop. Move-only.
class DecodedHandle {
 public:
  DecodedHandle(DecodedHandle&& o) noexcept : held_(o.held_) { o.held_ = false; }
  DecodedHandle& operator=(DecodedHandle&& o) noexcept {
    std::swap(held_, o.held_);
    return *this;
  }
  DecodedHandle(const DecodedHandle&) = delete;
  ~DecodedHandle();

  // Takes one unit, or Limit when kMaxDecodedHandles are taken.
  static Result<DecodedHandle, BlobError> acquire();

 private:
  DecodedHandle() : held_(true) {}
  bool held_;
};

// A handle on one blob: absent (closed) or sharing one BlobInner.
//
// Copies share the BlobInner and never carry a decoded handle, so copies
// (for the RPC layer's owner lists, for a Python clone) are free of the
// 128-handle limit. Only the BlobRef that open_decoded returns holds one.
// Dropping a BlobRef drops its BlobInner reference, then its handle.
class BlobRef {
 public:
  BlobRef() = default;
  BlobRef(const BlobRef& o) : inner_(o.inner_) {}
  BlobRef& operator=(const BlobRef& o);
  BlobRef(BlobRef&& o) noexcept : handle_(std::move(o.handle_)), inner_(std::move(o.inner_)) {
    o.handle_.reset();
  }
  BlobRef& operator=(BlobRef&& o) noexcept;
  ~BlobRef() { reset(); }

  // Copies `payload` into a new sealed blob. TooLarge when it is longer
  // than `limit` (equal is accepted).
  static Result<BlobRef, BlobError> from_bytes_with_limit(proto::ByteView payload, std::uint64_t limit);

  // The descriptor by which another process on this boot opens the blob,
  // naming this process (getpid() now) and this process's descriptor
  // number. Closed for a closed handle.
  Result<proto::Bytes, BlobError> descriptor_bytes() const;

  bool is_open() const { return inner_ != nullptr; }
  // The payload; stays valid while any reference to the blob lives (this
  // handle, a copy, an owner list). REQUIRES: is_open() for data().
  const std::uint8_t* data() const { return inner_->data(); }
  std::uint64_t size() const { return inner_ ? inner_->size() : 0; }
  proto::ByteView payload() const {
    return inner_ ? proto::ByteView(inner_->data(), inner_->size()) : proto::ByteView{};
  }
  // True on the handle open_decoded returned (and not on its copies).
  bool holds_decoded_handle() const { return handle_.has_value(); }
  // The same blob: both share one BlobInner.
  bool same_blob(const BlobRef& o) const { return inner_ && inner_ == o.inner_; }
  const BlobInner* inner() const { return inner_.get(); }

  // Closes this handle: drops the BlobInner reference, then the decoded
  // handle. Never waits on a lock (safe in a forked child).
  void reset();

 private:
  friend Result<BlobRef, BlobError> open_decoded(const BlobDescriptor&, std::uint64_t);
  BlobRef(std::shared_ptr<const BlobInner> inner, std::optional<DecodedHandle> handle)
      : handle_(std::move(handle)), inner_(std::move(inner)) {}

  std::optional<DecodedHandle> handle_;
  std::shared_ptr<const BlobInner> inner_;
};

// Opens the blob a decoded descriptor names, refusing a payload larger
// than `max_bytes`. Checks, in this order (the first failure is returned,
// with every descriptor it opened closed and its handle given back):
// handle limit, size vs max_bytes, size overflow, version, boot, pid/fd,
// /proc, open of /proc/{pid}/fd/{fd}, fstat, device, inode, length, seals,
// the header read from the file; then, under RESOURCES: sharing with a live
// opening of the same descriptor, mapping limit, byte limit, mmap and the
// mapped header. The result holds one decoded handle.
Result<BlobRef, BlobError> open_decoded(const BlobDescriptor& descriptor, std::uint64_t max_bytes);

// parse_descriptor, then open_decoded: what Python's from_descriptor does.
Result<BlobRef, BlobError> open_descriptor(proto::ByteView descriptor, std::uint64_t max_bytes);

// The decoded-blob accounting now (diagnostics and tests; takes RESOURCES).
struct DecodedStats {
  std::uint32_t handles = 0;
  std::uint32_t mappings = 0;
  std::uint64_t mapped_bytes = 0;
  std::size_t shared_entries = 0;  // entries of the sharing map, dead or alive
};
DecodedStats decoded_stats();

// SHA-256 of /proc/sys/kernel/random/boot_id as read (trailing newline
// included), computed once per process. Unsupported when unreadable (and
// then not cached).
Result<BootId, BlobError> boot_fingerprint();

// A keep-alive for the blobs of one RPC call or reply, parked in one of the
// process's 1024 owner slots so that a forked child can give them back
// (clear_inherited_rpc_blob_owners) without the structures that own the
// handle. Move-only; its drop releases the list exactly once (whichever of
// the drop and the fork clear comes first) and frees its slot only if the
// slot still holds its own state (a compare-and-swap: a slot cleared by
// the fork clear and reused by a later call is left alone).
class RpcBlobOwners {
 public:
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

  RpcBlobOwners() = default;
  RpcBlobOwners(RpcBlobOwners&& o) noexcept : state_(o.state_), slot_(o.slot_) {
    o.state_ = nullptr;
    o.slot_ = kNoSlot;
  }
  RpcBlobOwners& operator=(RpcBlobOwners&& o) noexcept;
  RpcBlobOwners(const RpcBlobOwners&) = delete;
  RpcBlobOwners& operator=(const RpcBlobOwners&) = delete;
  ~RpcBlobOwners() { release(); }

  // An empty list takes no slot. Limit "more than 1024 RPC calls retain
  // BlobRef owners" when every slot is taken; the blobs are dropped then.
  static Result<RpcBlobOwners, BlobError> track(std::vector<BlobRef> blobs);

  std::size_t slot() const { return slot_; }
  bool empty() const { return state_ == nullptr; }
  // Releases now what the drop would release.
  void release();

  struct State;  // defined in blob.cc

 private:
  RpcBlobOwners(State* state, std::size_t slot) : state_(state), slot_(slot) {}

  State* state_ = nullptr;  // one reference
  std::size_t slot_ = kNoSlot;
};

// In a forked child: empties every owner slot and releases each parked
// list that its owner has not released yet, giving back the descriptors,
// mappings and decoded accounting of the parent's in-flight calls. Handles
// elsewhere (inherited, abandoned structures) keep their own references and
// release nothing twice. Never waits on a lock.
void clear_inherited_rpc_blob_owners();

// Owner slots taken now (diagnostics and tests).
std::size_t rpc_owner_slots_in_use();

namespace testing {
// Holds RESOURCES until the returned lock is released: lets a test show
// that drops never wait on it.
std::unique_lock<std::mutex> hold_resources();
}  // namespace testing

}  // namespace corvane::transport::blob
