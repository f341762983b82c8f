#include "transport/blob/blob.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane::transport::blob {

namespace {

constexpr unsigned kBlobSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;  // 15

// ---- decoded-blob accounting ------------------------------------------------

// The three counts are lock-free so that a drop (possibly in a forked child,
// possibly while another thread of the parent held RESOURCES at fork())
// never waits. Increments of `mappings` and `mapped_bytes` happen only under
// RESOURCES, after the limit check, so the limits hold; decrements happen
// anywhere.
std::atomic<std::uint32_t> g_handles{0};
std::atomic<std::uint32_t> g_mappings{0};
std::atomic<std::uint64_t> g_mapped_bytes{0};

// RESOURCES: the sharing map. Guards `by_descriptor`. A leaf lock: nothing
// is taken while it is held, and it is never held across anything but the
// map work, the limit checks and mmap.
struct Resources {
  std::mutex mutex;
  std::unordered_map<BlobDescriptor, std::weak_ptr<const BlobInner>, BlobDescriptorHash> by_descriptor;
};

std::atomic<Resources*> g_resources{nullptr};

// fork() must not copy RESOURCES locked into the child: take it around fork.
void fork_prepare() { g_resources.load(std::memory_order_acquire)->mutex.lock(); }
void fork_parent() { g_resources.load(std::memory_order_acquire)->mutex.unlock(); }
void fork_child() { g_resources.load(std::memory_order_acquire)->mutex.unlock(); }

// Created on first use and never destroyed. Installed by compare-and-swap,
// not a function-local static, so no hidden initialisation lock exists.
Resources& resources() {
  Resources* r = g_resources.load(std::memory_order_acquire);
  if (r) return *r;
  auto* fresh = new Resources;
  if (g_resources.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) {
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    return *fresh;
  }
  delete fresh;
  return *r;
}

// ---- boot fingerprint ------------------------------------------------------------

// BOOT: 0 unset, 1 being stored, 2 set. Lock-free: a reader that finds it
// being stored uses the digest it computed itself.
std::atomic<int> g_boot_state{0};
BootId g_boot{};

// ---- helpers ---------------------------------------------------------------------

Status<BlobError> ensure_proc() {
  struct stat st;
  if (::stat("/proc/self/fd", &st) != 0 || !S_ISDIR(st.st_mode)) {
    return err(BlobError::unsupported("BlobRef requires a mounted /proc filesystem"));
  }
  return Unit{};
}

bool permission_error(int e) { return e == EACCES || e == EPERM; }

std::array<std::uint8_t, kHeaderBytes> make_header(const Token& token, std::uint64_t size) {
  std::array<std::uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  std::memcpy(h.data() + 8, token.data(), token.size());
  for (int k = 0; k < 8; ++k) h[24 + k] = static_cast<std::uint8_t>(size >> (8 * (7 - k)));
  return h;
}

bool header_matches(const std::uint8_t* header, const Token& token, std::uint64_t size) {
  auto want = make_header(token, size);
  return std::memcmp(header, want.data(), want.size()) == 0;
}

Status<BlobError> verify_mapping(const Mapping& m, const Token& token, std::uint64_t size) {
  if (m.len() != size + kHeaderBytes || !header_matches(m.addr(), token, size)) {
    return err(BlobError::stale("BlobRef header/token/size verification failed"));
  }
  return Unit{};
}

Status<BlobError> verify_file_header(int fd, const Token& token, std::uint64_t size) {
  std::uint8_t header[kHeaderBytes];
  std::size_t got = 0;
  while (got < kHeaderBytes) {
    ssize_t n = ::pread(fd, header + got, kHeaderBytes - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(BlobError::stale("cannot read BlobRef header: " + os_error_text(errno)));
    }
    if (n == 0) return err(BlobError::stale("cannot read BlobRef header: unexpected end of file"));
    got += static_cast<std::size_t>(n);
  }
  if (!header_matches(header, token, size)) {
    return err(BlobError::stale("BlobRef header/token/size verification failed"));
  }
  return Unit{};
}

Result<std::unique_ptr<Mapping>, BlobError> map_file(int fd, std::size_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    if (permission_error(e)) return err(BlobError::access("cannot map BlobRef read-only: " + os_error_text(e)));
    return err(BlobError::io(e));
  }
  if (p == nullptr) {
    ::munmap(p, len);
    return err(BlobError::invalid("mmap returned a null pointer"));
  }
  return std::make_unique<Mapping>(static_cast<const std::uint8_t*>(p), len);
}

// Closes a descriptor on every path out of a function unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Status<BlobError> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(BlobError::io(errno));
    }
    if (w == 0) return err(BlobError::io_text("failed to write whole buffer"));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return Unit{};
}

Status<BlobError> fill_random(Token& token) {
  std::size_t got = 0;
  while (got < token.size()) {
    ssize_t n = ::getrandom(token.data() + got, token.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      auto error = BlobError::io_text("cannot generate BlobRef token with getrandom: " + os_error_text(e));
      return err(std::move(error));
    }
    got += static_cast<std::size_t>(n);
  }
  return Unit{};
}

}  // namespace

// ---- Mapping, BlobInner, counted units ----------------------------------------------

Mapping::~Mapping() { ::munmap(const_cast<std::uint8_t*>(addr_), len_); }

DecodedMapping::~DecodedMapping() {
  g_mappings.fetch_sub(1, std::memory_order_acq_rel);
  g_mapped_bytes.fetch_sub(bytes_, std::memory_order_acq_rel);
  // Forget the map entry if its blob is gone, but only if RESOURCES is free
  // at once: a drop must never wait (it may run in a forked child whose
  // RESOURCES a vanished thread held). A skipped entry is dead and the
  // next open purges it.
  Resources* r = g_resources.load(std::memory_order_acquire);
  if (!r || !r->mutex.try_lock()) return;
  auto it = r->by_descriptor.find(key_);
  if (it != r->by_descriptor.end() && it->second.expired()) r->by_descriptor.erase(it);
  r->mutex.unlock();
}

BlobInner::BlobInner(int fd, std::unique_ptr<Mapping> mapping, BlobIdentity identity,
                     std::unique_ptr<DecodedMapping> decoded)
    : decoded_(std::move(decoded)), mapping_(std::move(mapping)), identity_(identity), fd_(fd) {}

BlobInner::~BlobInner() {
  ::close(fd_);
  mapping_.reset();
  decoded_.reset();
}

DecodedHandle::~DecodedHandle() {
  if (held_) g_handles.fetch_sub(1, std::memory_order_acq_rel);
}

Result<DecodedHandle, BlobError> DecodedHandle::acquire() {
  std::uint32_t n = g_handles.load(std::memory_order_acquire);
  do {
    if (n >= kMaxDecodedHandles) {
      return err(BlobError::limit("decoded BlobRef count exceeds the process limit of " +
                                  std::to_string(kMaxDecodedHandles)));
    }
  } while (!g_handles.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return DecodedHandle();
}

// ---- BlobRef -------------------------------------------------------------------------

BlobRef& BlobRef::operator=(const BlobRef& o) {
  if (this != &o) {
    auto inner = o.inner_;
    reset();
    inner_ = std::move(inner);
  }
  return *this;
}

BlobRef& BlobRef::operator=(BlobRef&& o) noexcept {
  if (this != &o) {
    reset();
    inner_ = std::move(o.inner_);
    handle_ = std::move(o.handle_);
    o.handle_.reset();
  }
  return *this;
}

void BlobRef::reset() {
  inner_.reset();
  handle_.reset();
}

Result<BlobRef, BlobError> BlobRef::from_bytes_with_limit(proto::ByteView payload, std::uint64_t limit) {
  const std::uint64_t size = payload.size();
  if (size > limit) return err(BlobError::too_large(size, limit));
  if (auto s = ensure_proc(); !s) return err(std::move(s).error());

  int raw = ::memfd_create("corvane-blob", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (raw < 0) {
    if (errno == ENOSYS) return err(BlobError::unsupported("Linux memfd_create is unavailable"));
    return err(BlobError::io(errno));
  }
  FdGuard fd(raw);
  if (::fchmod(fd.get(), 0600) != 0) return err(BlobError::access(os_error_text(errno)));

  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - kHeaderBytes) {
    return err(BlobError::io(EFBIG));
  }
  const std::uint64_t file_len = size + kHeaderBytes;
  while (::ftruncate(fd.get(), static_cast<off_t>(file_len)) != 0) {
    if (errno != EINTR) return err(BlobError::io(errno));
  }

  BlobIdentity id;
  id.size = size;
  if (auto s = fill_random(id.token); !s) return err(std::move(s).error());

  auto header = make_header(id.token, size);
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return err(BlobError::io(errno));
  if (auto s = write_all(fd.get(), header.data(), header.size()); !s) return err(std::move(s).error());
  if (auto s = write_all(fd.get(), payload.data(), payload.size()); !s) return err(std::move(s).error());

  if (::fcntl(fd.get(), F_ADD_SEALS, kBlobSeals) != 0) {
    return err(BlobError::access("cannot seal BlobRef memfd: " + os_error_text(errno)));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return err(BlobError::io(errno));
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);

  auto boot = boot_fingerprint();
  if (!boot) return err(std::move(boot).error());
  id.boot = *boot;

  auto mapping = map_file(fd.get(), static_cast<std::size_t>(file_len));
  if (!mapping) return err(std::move(mapping).error());
  if (auto s = verify_mapping(**mapping, id.token, size); !s) return err(std::move(s).error());

  auto inner = std::make_shared<const BlobInner>(fd.release(), std::move(*mapping), id, nullptr);
  return BlobRef(std::move(inner), std::nullopt);
}

Result<proto::Bytes, BlobError> BlobRef::descriptor_bytes() const {
  if (!inner_) return err(BlobError::closed());
  const auto& id = inner_->identity();
  BlobDescriptor d;
  d.version = id.version;
  d.boot = id.boot;
  d.owner_pid = static_cast<std::uint32_t>(::getpid());
  d.fd = inner_->fd();
  d.size = id.size;
  d.device = id.device;
  d.inode = id.inode;
  d.token = id.token;
  return encode_descriptor(d);
}

// ---- opening a descriptor ------------------------------------------------------------

Result<BlobRef, BlobError> open_decoded(const BlobDescriptor& d, std::uint64_t max_bytes) {
  // The decoded handle the result will hold, taken first so that a process
  // at its handle limit refuses before any work; every failure below gives
  // it back.
  auto handle = DecodedHandle::acquire();
  if (!handle) return err(std::move(handle).error());

  // What the descriptor alone decides, before any file is touched: the size
  // against the caller's limit (and the header on top of it), the protocol
  // version, this boot, a plausible owner pid and fd, a mounted /proc.
  if (d.size > max_bytes) return err(BlobError::too_large(d.size, max_bytes));
  if (d.size > std::numeric_limits<std::uint64_t>::max() - kHeaderBytes) {
    return err(BlobError::invalid("BlobRef size overflow"));
  }
  const std::uint64_t file_len = d.size + kHeaderBytes;
  if (d.version != kDescriptorVersion) {
    return err(BlobError::invalid("unsupported BlobRef protocol " + std::to_string(d.version)));
  }
  auto boot = boot_fingerprint();
  if (!boot) return err(std::move(boot).error());
  if (d.boot != *boot) return err(BlobError::other_boot());
  if (d.owner_pid == 0 || d.fd < 0) return err(BlobError::invalid("invalid BlobRef pid/fd"));
  if (auto s = ensure_proc(); !s) return err(std::move(s).error());

  // The owner's file itself, outside RESOURCES: reopened through /proc, it
  // must be the descriptor's device and inode, of header plus payload
  // length, fully sealed, with the descriptor's header. O_NONBLOCK and
  // O_NOCTTY: a descriptor may name any file of the owner (a FIFO without
  // writers, a terminal); opening must neither hang nor take a controlling
  // terminal. The checks refuse such files anyway.
  std::string path = "/proc/" + std::to_string(d.owner_pid) + "/fd/" + std::to_string(d.fd);
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    int e = errno;
    std::string text = "cannot open BlobRef owner fd: " + os_error_text(e);
    return err(permission_error(e) ? BlobError::access(std::move(text)) : BlobError::stale(std::move(text)));
  }
  FdGuard fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return err(BlobError::io(errno));
  if (static_cast<std::uint64_t>(st.st_dev) != d.device) {
    return err(BlobError::stale("BlobRef fd device does not match the descriptor"));
  }
  if (static_cast<std::uint64_t>(st.st_ino) != d.inode) {
    return err(BlobError::stale("BlobRef fd was closed or reused for another object"));
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != file_len) {
    return err(BlobError::stale("BlobRef file size is " + std::to_string(st.st_size) + ", descriptor requires " +
                                std::to_string(file_len)));
  }
  int seals = ::fcntl(fd.get(), F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & kBlobSeals) != kBlobSeals) {
    return err(BlobError::access("BlobRef memfd is not fully sealed read-only"));
  }
  if (auto s = verify_file_header(fd.get(), d.token, d.size); !s) return err(std::move(s).error());

  // Under RESOURCES: forget dead entries, share the live mapping of an equal
  // descriptor, or else map the file within the process's mapping count and
  // byte limits, check the mapped header and record it. The file is sealed
  // and its length checked, so it fits in size_t on any machine where it
  // exists.
  Resources& r = resources();
  std::shared_ptr<const BlobInner> inner;
  {
    std::lock_guard lock(r.mutex);
    for (auto it = r.by_descriptor.begin(); it != r.by_descriptor.end();) {
      it = it->second.expired() ? r.by_descriptor.erase(it) : std::next(it);
    }
    if (auto it = r.by_descriptor.find(d); it != r.by_descriptor.end()) inner = it->second.lock();
    if (!inner) {
      if (g_mappings.load(std::memory_order_acquire) >= kMaxDecodedMappings) {
        return err(BlobError::limit("decoded BlobRef mapping count exceeds the process limit of " +
                                    std::to_string(kMaxDecodedMappings)));
      }
      std::uint64_t mapped = g_mapped_bytes.load(std::memory_order_acquire);
      if (mapped > kMaxDecodedBytes || file_len > kMaxDecodedBytes - mapped) {
        return err(BlobError::limit("decoded BlobRef mappings exceed the process byte limit of " +
                                    std::to_string(kMaxDecodedBytes)));
      }
      auto mapping = map_file(fd.get(), static_cast<std::size_t>(file_len));
      if (!mapping) return err(std::move(mapping).error());
      if (auto s = verify_mapping(**mapping, d.token, d.size); !s) return err(std::move(s).error());
      BlobIdentity id{d.version, d.boot, d.size, d.device, d.inode, d.token};
      g_mappings.fetch_add(1, std::memory_order_acq_rel);
      g_mapped_bytes.fetch_add(file_len, std::memory_order_acq_rel);
      auto decoded = std::make_unique<DecodedMapping>(d, file_len);
      inner = std::make_shared<const BlobInner>(fd.release(), std::move(*mapping), id, std::move(decoded));
      r.by_descriptor.insert_or_assign(d, inner);
    }
  }
  // A shared opening closes its own descriptor here (the guard), after the
  // lock is released.
  return BlobRef(std::move(inner), std::move(*handle));
}

Result<BlobRef, BlobError> open_descriptor(proto::ByteView descriptor, std::uint64_t max_bytes) {
  auto d = parse_descriptor(descriptor);
  if (!d) return err(std::move(d).error());
  return open_decoded(*d, max_bytes);
}

DecodedStats decoded_stats() {
  DecodedStats s;
  Resources& r = resources();
  std::lock_guard lock(r.mutex);
  s.handles = g_handles.load(std::memory_order_acquire);
  s.mappings = g_mappings.load(std::memory_order_acquire);
  s.mapped_bytes = g_mapped_bytes.load(std::memory_order_acquire);
  s.shared_entries = r.by_descriptor.size();
  return s;
}

// ---- boot fingerprint ------------------------------------------------------------------

Result<BootId, BlobError> boot_fingerprint() {
  if (g_boot_state.load(std::memory_order_acquire) == 2) return g_boot;

  std::string bytes;
  {
    int raw = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (raw < 0) return err(BlobError::unsupported("cannot read Linux boot identity: " + os_error_text(errno)));
    FdGuard fd(raw);
    char buf[256];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(BlobError::unsupported("cannot read Linux boot identity: " + os_error_text(errno)));
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  BootId digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    return err(BlobError::unsupported("cannot read Linux boot identity: SHA-256 is unavailable"));
  }
  int expected = 0;
  if (g_boot_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    g_boot = digest;
    g_boot_state.store(2, std::memory_order_release);
  }
  return digest;
}

// ---- RPC owner slots -------------------------------------------------------------------

struct RpcBlobOwners::State {
  std::atomic<int> refs{2};  // the handle's and the slot's
  std::atomic<bool> released{false};
  std::vector<BlobRef> blobs;

  void unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Drops the list if nobody did yet; exactly one caller wins.
  void release_blobs() {
    if (!released.exchange(true, std::memory_order_acq_rel)) {
      std::vector<BlobRef> gone = std::move(blobs);
      blobs.clear();
    }
  }
};

namespace {
// SLOTS: constant-initialised (no allocation, no initialisation lock), never
// destroyed. A non-null slot owns one reference to its state.
std::atomic<RpcBlobOwners::State*> g_slots[kRpcOwnerSlots];
}  // namespace

Result<RpcBlobOwners, BlobError> RpcBlobOwners::track(std::vector<BlobRef> blobs) {
  if (blobs.empty()) return RpcBlobOwners();
  auto* state = new State;
  state->blobs = std::move(blobs);
  for (std::size_t k = 0; k < kRpcOwnerSlots; ++k) {
    State* expected = nullptr;
    if (g_slots[k].compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
      return RpcBlobOwners(state, k);
    }
  }
  delete state;  // both references: the blobs go with it
  return err(BlobError::limit("more than " + std::to_string(kRpcOwnerSlots) + " RPC calls retain BlobRef owners"));
}

RpcBlobOwners& RpcBlobOwners::operator=(RpcBlobOwners&& o) noexcept {
  if (this != &o) {
    release();
    state_ = o.state_;
    slot_ = o.slot_;
    o.state_ = nullptr;
    o.slot_ = kNoSlot;
  }
  return *this;
}

void RpcBlobOwners::release() {
  State* state = state_;
  if (!state) return;
  state_ = nullptr;
  state->release_blobs();
  // Free the slot only if it still holds this state: after a fork clear the
  // slot may already belong to another call. The state cannot have been
  // freed and its address reused meanwhile: this handle still holds a
  // reference to it.
  State* expected = state;
  if (g_slots[slot_].compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) state->unref();
  slot_ = kNoSlot;
  state->unref();
}

void clear_inherited_rpc_blob_owners() {
  for (auto& slot : g_slots) {
    RpcBlobOwners::State* state = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (!state) continue;
    state->release_blobs();
    state->unref();
  }
}

std::size_t rpc_owner_slots_in_use() {
  std::size_t n = 0;
  for (auto& slot : g_slots) n += slot.load(std::memory_order_acquire) != nullptr;
  return n;
}

namespace testing {
std::unique_lock<std::mutex> hold_resources() { return std::unique_lock(resources().mutex); }
}  // namespace testing

}  // namespace corvane::transport::blob
