// Admission budgets of the RPC transport: counting budgets for frames and
// their bytes, the connection permits of RPC servers, the budgets for the
// BlobRefs that server replies keep alive, and the process-wide instances
// shared by every RPC server of the process.
//
// Every admission is non-waiting and all-or-nothing: a budget grants all it
// is asked for at once or refuses, and a refusal gives back exactly what it
// took on the way. Nothing ever waits for a permit, so a server under load
// refuses work instead of queueing it and its memory stays bounded by these
// numbers. Admissions take the wider scope first: process-wide (or
// client-wide) before server (or endpoint), server before connection.
//
// Permits are move-only guards; dropping one gives its share back. A permit
// holds a shared reference to its budget, so it may outlive whoever took it
// (a reply lease outliving its connection keeps the budgets alive).
//
// Contract (which threads may call what): every operation here may be
// called from any thread at any time. Semaphore operations are lock-free
// compare-and-exchange loops; a multi-step admission (try_admit_frame) is
// not one atomic act across its semaphores, so two concurrent admissions may
// each take some permits, give them back and both be refused where either
// alone would have been granted. BlobReplyBudget usage is guarded by a
// spin lock held only for its arithmetic (see budget.cc for why not a
// mutex); no other lock is ever taken while it is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/blocking_pool.h"
#include "proto/result.h"
#include "transport/client/limits.h"

namespace corvane::transport {

// ---- counting semaphore -------------------------------------------------------

// An atomic count of available permits. Nobody waits on one: permits are
// only ever taken with try_acquire.
class Semaphore {
 public:
  // The most permits one semaphore holds. Larger requested capacities are
  // clamped to this (a max_concurrency of 2^64-1 means "practically no
  // limit", not a wrapped small number).
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  // A semaphore holding min(permits, kMaxPermits) permits.
  static std::shared_ptr<Semaphore> create(std::uint64_t permits);

  explicit Semaphore(std::uint64_t permits) : available_(permits < kMaxPermits ? permits : kMaxPermits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n permits if at least n are available, else takes nothing.
  bool try_acquire(std::uint64_t n);
  // Gives n permits back. REQUIRES: they were taken from this semaphore.
  void release(std::uint64_t n) { available_.fetch_add(n, std::memory_order_release); }
  std::uint64_t available() const { return available_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> available_;
};

// n permits of one semaphore, given back when dropped.
class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(std::move(o.sem_)), count_(o.count_) { o.count_ = 0; }
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { reset(); }

  // Takes n permits of `sem`, or returns none and takes nothing.
  static std::optional<SemaphorePermit> try_acquire(const std::shared_ptr<Semaphore>& sem, std::uint64_t n);
  // try_acquire into this permit, which holds none: false, and this permit
  // still none, when `sem` refuses. Spares a caller that fills a struct of
  // permits the optional and the moves. REQUIRES: this permit holds none.
  bool try_take(const std::shared_ptr<Semaphore>& sem, std::uint64_t n) {
    if (!sem->try_acquire(n)) return false;
    sem_ = sem;
    count_ = n;
    return true;
  }

  std::uint64_t count() const { return count_; }
  // Takes n more permits of the same semaphore, or nothing. False also for
  // a permit that holds no semaphore.
  bool try_grow(std::uint64_t n);
  // Gives n of the permits back now. REQUIRES: n <= count().
  void shrink(std::uint64_t n);
  // Gives the permits back now. Inline: every moved-from permit runs it as
  // it goes, and for those it is one test.
  void reset() {
    if (sem_) {
      if (count_ > 0) sem_->release(count_);
      sem_.reset();
    }
    count_ = 0;
  }

 private:
  SemaphorePermit(std::shared_ptr<Semaphore> sem, std::uint64_t n) : sem_(std::move(sem)), count_(n) {}

  std::shared_ptr<Semaphore> sem_;
  std::uint64_t count_ = 0;
};

// ---- frame budgets ------------------------------------------------------------

// Frames of at most this many bytes draw on the small-bytes pools, larger
// ones on the bulk-bytes pools, so bulk frames never use up the bytes that
// small requests need.
inline constexpr std::uint64_t kSmallFrameBytes = 1048576;

// One scope's frame budget: frames in flight, and their bytes split into
// small and bulk pools.
class FrameBudgets {
 public:
  // Three semaphores with exactly these counts (clamped as Semaphore does);
  // checks nothing.
  static std::shared_ptr<FrameBudgets> create(std::uint64_t frames, std::uint64_t small_bytes,
                                              std::uint64_t bulk_bytes);

  FrameBudgets(std::uint64_t frames, std::uint64_t small_bytes, std::uint64_t bulk_bytes);

  const std::shared_ptr<Semaphore>& frames() const { return frames_; }
  const std::shared_ptr<Semaphore>& small_bytes() const { return small_; }
  const std::shared_ptr<Semaphore>& bulk_bytes() const { return bulk_; }

  // Capacity minus available permits, for statistics.
  std::uint64_t frames_in_use() const { return frames_capacity_ - frames_->available(); }
  std::uint64_t small_bytes_in_use() const { return small_capacity_ - small_->available(); }
  std::uint64_t bulk_bytes_in_use() const { return bulk_capacity_ - bulk_->available(); }

 private:
  std::shared_ptr<Semaphore> frames_;
  std::shared_ptr<Semaphore> small_;
  std::shared_ptr<Semaphore> bulk_;
  std::uint64_t frames_capacity_;
  std::uint64_t small_capacity_;
  std::uint64_t bulk_capacity_;
};

// The four permits of one admitted frame: the wider scope's frame permit,
// the narrower scope's, then n bytes of each scope's small or bulk pool.
struct [[nodiscard]] FrameAdmission {
  SemaphorePermit wider_frame;
  SemaphorePermit narrower_frame;
  SemaphorePermit wider_bytes;
  SemaphorePermit narrower_bytes;
};

// Admits one frame of `length` bytes against two scopes, wider first. A
// length that does not fit in 32 bits is refused before any semaphore is
// touched; every other refusal gives back whatever it had taken.
std::optional<FrameAdmission> try_admit_frame(const FrameBudgets& wider, const FrameBudgets& narrower,
                                              std::uint64_t length);

// A frame whose body is still arriving. Its bytes are charged as they come
// in (grow), so a peer that declares a large frame and then stalls holds
// only what it really sent, not what it promised; the two frame permits are
// taken once the body is whole (complete). A peer can thus hold budget only
// with bytes it has actually delivered.
class FrameIntake {
 public:
  // Charges nothing yet. REQUIRES: length fits in 32 bits.
  FrameIntake(const FrameBudgets& wider, const FrameBudgets& narrower, std::uint64_t length);
  FrameIntake(FrameIntake&&) = default;
  FrameIntake& operator=(FrameIntake&&) = default;

  std::uint64_t length() const { return length_; }
  std::uint64_t charged() const { return narrower_bytes_.count(); }
  // Charges min(n, length - charged) more bytes in both scopes (wider
  // first), or nothing: false when either scope refuses.
  bool grow(std::uint64_t n);
  // The frame permits of both scopes, wider first, with the charged bytes
  // moved in; none (the bytes stay charged here) when a scope refuses.
  // REQUIRES: charged() == length().
  std::optional<FrameAdmission> complete();

 private:
  std::shared_ptr<Semaphore> wider_frames_;
  std::shared_ptr<Semaphore> narrower_frames_;
  SemaphorePermit wider_bytes_;
  SemaphorePermit narrower_bytes_;
  std::uint64_t length_;
};

// ---- request permits ------------------------------------------------------------

// Request tasks of one connection running at once: as many calls as the
// RPC client keeps in flight on one connection, so a well-behaved client is
// never refused here. Beyond it a request is refused on its own ("Busy", its
// id, the connection kept): one pipelining socket cannot start requests
// without bound, nor fill the handler pool alone.
inline constexpr std::uint64_t kConnectionRequests = client::kConnectionInFlight;
// Request tasks of all RPC servers of the process running at once: the
// handler threads of the pool that runs the handlers (which has room for
// these and the outcome hand-over besides), so a handler always finds a
// thread and nothing queues behind it unbounded. Beyond it a request is
// refused on its own, as at kConnectionRequests.
inline constexpr std::uint64_t kProcessServerRequests = core::BlockingPool::kDefaultMaxThreads;

// Created on first use and never destroyed (as the other process-wide
// budgets below).
std::shared_ptr<Semaphore> server_global_requests();

// ---- connection permits --------------------------------------------------------

// Connections of all RPC servers of the process, and of one server.
inline constexpr std::uint64_t kProcessServerConnections = 2048;
inline constexpr std::uint64_t kServerConnections = 512;

// One connection's permits: the process-wide one, then the server's.
struct [[nodiscard]] ConnectionAdmission {
  SemaphorePermit process;
  SemaphorePermit server;
};

std::optional<ConnectionAdmission> try_admit_connection(const std::shared_ptr<Semaphore>& process,
                                                        const std::shared_ptr<Semaphore>& server);

// ---- BlobRef reply budgets ------------------------------------------------------

class BlobReplyPermit;

// The BlobRefs (and their bytes) that replies keep alive until the caller
// acknowledges them.
class BlobReplyBudget : public std::enable_shared_from_this<BlobReplyBudget> {
 public:
  struct Usage {
    std::uint64_t references = 0;
    std::uint64_t bytes = 0;
  };

  // Always owned by a shared_ptr: a permit holds the budget alive.
  static std::shared_ptr<BlobReplyBudget> create(std::uint64_t max_references, std::uint64_t max_bytes);

  BlobReplyBudget(const BlobReplyBudget&) = delete;
  BlobReplyBudget& operator=(const BlobReplyBudget&) = delete;

  // Grants both amounts or neither: refused when either sum overflows or
  // exceeds its maximum. Reaching a maximum exactly is granted.
  std::optional<BlobReplyPermit> try_acquire(std::uint64_t references, std::uint64_t bytes);

  Usage usage() const;
  std::uint64_t max_references() const { return max_references_; }
  std::uint64_t max_bytes() const { return max_bytes_; }

  // Sets the usage to zero, also when a thread of the parent held the
  // usage lock at fork() (the lock is forced open).
  // REQUIRES: called in a forked child before any other thread of the child
  // uses this budget; the permits counted here belong to the parent.
  void reset_usage_after_fork();

 private:
  friend class BlobReplyPermit;
  BlobReplyBudget(std::uint64_t max_references, std::uint64_t max_bytes)
      : max_references_(max_references), max_bytes_(max_bytes) {}
  void give_back(std::uint64_t references, std::uint64_t bytes);

  class Guard;
  const std::uint64_t max_references_;
  const std::uint64_t max_bytes_;
  // Spin lock over the usage below; held only for the arithmetic.
  mutable std::atomic<bool> locked_{false};
  std::uint64_t references_used_ = 0;  // guarded by locked_
  std::uint64_t bytes_used_ = 0;       // guarded by locked_
};

// A share of one BlobReplyBudget, given back when dropped. Giving back never
// takes usage below zero (the reset after fork may already have zeroed it).
class [[nodiscard]] BlobReplyPermit {
 public:
  BlobReplyPermit(BlobReplyPermit&& o) noexcept
      : budget_(std::move(o.budget_)), references_(o.references_), bytes_(o.bytes_) {}
  BlobReplyPermit& operator=(BlobReplyPermit&& o) noexcept;
  BlobReplyPermit(const BlobReplyPermit&) = delete;
  BlobReplyPermit& operator=(const BlobReplyPermit&) = delete;
  ~BlobReplyPermit() { reset(); }

  std::uint64_t references() const { return references_; }
  std::uint64_t bytes() const { return bytes_; }
  void reset();

 private:
  friend class BlobReplyBudget;
  BlobReplyPermit(std::shared_ptr<BlobReplyBudget> budget, std::uint64_t references, std::uint64_t bytes)
      : budget_(std::move(budget)), references_(references), bytes_(bytes) {}

  std::shared_ptr<BlobReplyBudget> budget_;
  std::uint64_t references_ = 0;
  std::uint64_t bytes_ = 0;
};

// The three permits of one reply's BlobRefs: process, server, connection.
struct [[nodiscard]] BlobReplyAdmission {
  BlobReplyPermit process;
  BlobReplyPermit server;
  BlobReplyPermit connection;
};

// Which scope refused a BlobReplyAdmission, and its reply text.
enum class BlobReplyRefusal : std::uint8_t { Process, Server, Connection };
// "process BlobRef reply budget is full" and its server and connection
// siblings.
std::string_view text_of(BlobReplyRefusal r);

// Admits `references` BlobRefs of `bytes` bytes against the three scopes,
// widest first. On a refusal the permits already taken are given back and
// the refusing scope is reported.
Result<BlobReplyAdmission, BlobReplyRefusal> try_admit_blob_reply(BlobReplyBudget& process,
                                                                  BlobReplyBudget& server,
                                                                  BlobReplyBudget& connection,
                                                                  std::uint64_t references, std::uint64_t bytes);

// ---- process-wide budgets of all RPC servers ------------------------------------

inline constexpr std::uint64_t kProcessServerFrames = 512;
inline constexpr std::uint64_t kProcessServerSmallBytes = 33554432;
inline constexpr std::uint64_t kProcessServerBulkBytes = 134217728;
inline constexpr std::uint64_t kServerFrames = 128;
inline constexpr std::uint64_t kServerSmallBytes = 8388608;
inline constexpr std::uint64_t kServerBulkBytes = 67108864;
inline constexpr std::uint64_t kProcessBlobReplyReferences = 2048;
inline constexpr std::uint64_t kProcessBlobReplyBytes = 2147483648;

// Created on first use (thread-safe) and never destroyed: a worker thread
// may still hold a permit while the process exits.
std::shared_ptr<FrameBudgets> server_global_frames();
std::shared_ptr<Semaphore> server_global_connections();
std::shared_ptr<BlobReplyBudget> server_global_blob_replies();

// In a forked child: zeroes the usage of the process-wide BlobRef reply
// budget if it exists (it is not created here). Frame and connection
// budgets are left as they are. Takes no lock a parent thread could have
// held at fork().
void reset_blob_reply_budgets_after_fork();

}  // namespace corvane::transport
