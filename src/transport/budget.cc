/*
 * Implements the non-waiting admission budgets: a Semaphore is one atomic count changed by
 * compare-and-exchange, and a SemaphorePermit or BlobReplyPermit gives its share back when reset,
 * reassigned or destroyed. Every multi-scope admission (frames, frame intake, connections, BlobRef
 * replies) takes its permits wider scope first into local guards, so an early return gives back
 * whatever was already taken. BlobReplyBudget keeps two counters under a spin lock that the fork
 * reset can force open. The process-wide instances are created on first call and never freed, and
 * the BlobRef reply budget also publishes its raw pointer for the fork reset.
 */
#include "transport/budget.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace corvane::transport {

// ---- Semaphore ------------------------------------------------------------------

std::shared_ptr<Semaphore> Semaphore::create(std::uint64_t permits) { return std::make_shared<Semaphore>(permits); }

bool Semaphore::try_acquire(std::uint64_t n) {
  // A relaxed load is enough for the first guess: a failed compare_exchange_weak reloads `have`,
  // so the check below runs again on the fresh count, and a spurious failure just loops. Example:
  // 5 available, n = 3 leaves 2; n = 6 returns false with nothing taken; n = 0 always succeeds.
  std::uint64_t have = available_.load(std::memory_order_relaxed);
  do {
    if (have < n) return false;
  } while (!available_.compare_exchange_weak(have, have - n, std::memory_order_acquire, std::memory_order_relaxed));
  return true;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    // Gives back this permit's own share before taking over o's. Zeroing o's count, with its
    // semaphore moved out, leaves o's destructor nothing to release.
    reset();
    sem_ = std::move(o.sem_);
    count_ = o.count_;
    o.count_ = 0;
  }
  return *this;
}

std::optional<SemaphorePermit> SemaphorePermit::try_acquire(const std::shared_ptr<Semaphore>& sem, std::uint64_t n) {
  if (!sem->try_acquire(n)) return std::nullopt;
  return SemaphorePermit(sem, n);
}

bool SemaphorePermit::try_grow(std::uint64_t n) {
  // A default-constructed or moved-from permit has no semaphore, so it cannot grow.
  if (!sem_ || !sem_->try_acquire(n)) return false;
  count_ += n;
  return true;
}

void SemaphorePermit::shrink(std::uint64_t n) {
  // Zero is a no-op, so shrinking by nothing never touches the semaphore.
  if (!sem_ || n == 0) return;
  sem_->release(n);
  count_ -= n;
}

// ---- FrameBudgets -----------------------------------------------------------------

FrameBudgets::FrameBudgets(std::uint64_t frames, std::uint64_t small_bytes, std::uint64_t bulk_bytes)
    : frames_(Semaphore::create(frames)),
      small_(Semaphore::create(small_bytes)),
      bulk_(Semaphore::create(bulk_bytes)),
      frames_capacity_(frames_->available()),
      small_capacity_(small_->available()),
      bulk_capacity_(bulk_->available()) {}

std::shared_ptr<FrameBudgets> FrameBudgets::create(std::uint64_t frames, std::uint64_t small_bytes,
                                                   std::uint64_t bulk_bytes) {
  return std::make_shared<FrameBudgets>(frames, small_bytes, bulk_bytes);
}

std::optional<FrameAdmission> try_admit_frame(const FrameBudgets& wider, const FrameBudgets& narrower,
                                              std::uint64_t length) {
  if (length > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Each refusal below returns with the permits taken so far still in their
  // guards, which give them back as they go out of scope.
  auto wider_frame = SemaphorePermit::try_acquire(wider.frames(), 1);
  if (!wider_frame) return std::nullopt;
  auto narrower_frame = SemaphorePermit::try_acquire(narrower.frames(), 1);
  if (!narrower_frame) return std::nullopt;
  // The boundary belongs to the small pool: a frame of exactly 1048576 bytes draws on small bytes,
  // and one of 1048577 draws on bulk.
  const bool small = length <= kSmallFrameBytes;
  auto wider_bytes = SemaphorePermit::try_acquire(small ? wider.small_bytes() : wider.bulk_bytes(), length);
  if (!wider_bytes) return std::nullopt;
  auto narrower_bytes = SemaphorePermit::try_acquire(small ? narrower.small_bytes() : narrower.bulk_bytes(), length);
  if (!narrower_bytes) return std::nullopt;
  return FrameAdmission{std::move(*wider_frame), std::move(*narrower_frame), std::move(*wider_bytes),
                        std::move(*narrower_bytes)};
}

// ---- FrameIntake ---------------------------------------------------------------------

namespace {
// The small or bulk byte pool of `b` for a frame of `length` bytes.
const std::shared_ptr<Semaphore>& bytes_pool(const FrameBudgets& b, std::uint64_t length) {
  return length <= kSmallFrameBytes ? b.small_bytes() : b.bulk_bytes();
}
}  // namespace

// Zero permits are always granted: the byte permits start holding only
// their semaphore.
FrameIntake::FrameIntake(const FrameBudgets& wider, const FrameBudgets& narrower, std::uint64_t length)
    : wider_frames_(wider.frames()),
      narrower_frames_(narrower.frames()),
      wider_bytes_(*SemaphorePermit::try_acquire(bytes_pool(wider, length), 0)),
      narrower_bytes_(*SemaphorePermit::try_acquire(bytes_pool(narrower, length), 0)),
      length_(length) {}

bool FrameIntake::grow(std::uint64_t n) {
  // Clamps to what is still owed. Example: length 100, charged 60, n 50 charges 40; once charged
  // equals length, further calls return true and charge nothing.
  n = std::min(n, length_ - charged());
  if (n == 0) return true;
  if (!wider_bytes_.try_grow(n)) return false;
  // Takes back the wider scope's bytes on refusal, so both byte permits always hold the same
  // count. charged() relies on this when it reads only the narrower one.
  if (!narrower_bytes_.try_grow(n)) {
    wider_bytes_.shrink(n);
    return false;
  }
  return true;
}

std::optional<FrameAdmission> FrameIntake::complete() {
  // On refusal the byte permits stay in this intake, so complete may be called again later. On
  // success they are moved out and charged() reads 0.
  auto wider_frame = SemaphorePermit::try_acquire(wider_frames_, 1);
  if (!wider_frame) return std::nullopt;
  auto narrower_frame = SemaphorePermit::try_acquire(narrower_frames_, 1);
  if (!narrower_frame) return std::nullopt;
  return FrameAdmission{std::move(*wider_frame), std::move(*narrower_frame), std::move(wider_bytes_),
                        std::move(narrower_bytes_)};
}

// ---- connections ---------------------------------------------------------------------

std::optional<ConnectionAdmission> try_admit_connection(const std::shared_ptr<Semaphore>& process,
                                                        const std::shared_ptr<Semaphore>& server) {
  auto p = SemaphorePermit::try_acquire(process, 1);
  if (!p) return std::nullopt;
  auto s = SemaphorePermit::try_acquire(server, 1);
  // Returning here drops `p`, which gives its process permit back.
  if (!s) return std::nullopt;
  return ConnectionAdmission{std::move(*p), std::move(*s)};
}

// ---- BlobReplyBudget -------------------------------------------------------------------

// The usage lock is a spin lock rather than a std::mutex: the process-wide
// budget is reset in a forked child, and a mutex that a parent thread held
// at fork() would stay locked for ever there. A spin lock can be forced
// open by the reset. It is held only for a few additions.
class BlobReplyBudget::Guard {
 public:
  explicit Guard(std::atomic<bool>& lock) : lock_(lock) {
    // Test-and-test-and-set: the exchange tries to take the lock. While another holder keeps it,
    // relaxed loads and yields spin until it looks free, and then the exchange is retried. The
    // acquire pairs with the destructor's release store.
    while (lock_.exchange(true, std::memory_order_acquire)) {
      while (lock_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  ~Guard() { lock_.store(false, std::memory_order_release); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::atomic<bool>& lock_;
};

std::shared_ptr<BlobReplyBudget> BlobReplyBudget::create(std::uint64_t max_references, std::uint64_t max_bytes) {
  // Plain new because the constructor is private and make_shared cannot reach it. Owning the
  // budget through a shared_ptr is what lets try_acquire call shared_from_this.
  return std::shared_ptr<BlobReplyBudget>(new BlobReplyBudget(max_references, max_bytes));
}

std::optional<BlobReplyPermit> BlobReplyBudget::try_acquire(std::uint64_t references, std::uint64_t bytes) {
  {
    Guard g(locked_);
    std::uint64_t new_references;
    std::uint64_t new_bytes;
    // Both sums are checked before either counter is written, so a refusal changes nothing.
    // Example: max_references 2048 with 2047 used grants 1 reference and refuses 2.
    if (__builtin_add_overflow(references_used_, references, &new_references) || new_references > max_references_) {
      return std::nullopt;
    }
    if (__builtin_add_overflow(bytes_used_, bytes, &new_bytes) || new_bytes > max_bytes_) return std::nullopt;
    references_used_ = new_references;
    bytes_used_ = new_bytes;
  }
  // The permit is built after the lock is released, so the lock covers only the arithmetic.
  return BlobReplyPermit(shared_from_this(), references, bytes);
}

void BlobReplyBudget::give_back(std::uint64_t references, std::uint64_t bytes) {
  Guard g(locked_);
  // Subtraction stops at zero: after the fork reset, permits taken in the parent may give back
  // more than is counted here.
  references_used_ = references_used_ > references ? references_used_ - references : 0;
  bytes_used_ = bytes_used_ > bytes ? bytes_used_ - bytes : 0;
}

BlobReplyBudget::Usage BlobReplyBudget::usage() const {
  Guard g(locked_);
  return {references_used_, bytes_used_};
}

void BlobReplyBudget::reset_usage_after_fork() {
  // Forces the lock open first, in case a parent thread held it at fork(). The Guard then takes it
  // normally.
  locked_.store(false, std::memory_order_relaxed);
  Guard g(locked_);
  references_used_ = 0;
  bytes_used_ = 0;
}

BlobReplyPermit& BlobReplyPermit::operator=(BlobReplyPermit&& o) noexcept {
  if (this != &o) {
    // o's counts are left as they are, but its budget pointer is moved out, so its reset gives
    // nothing back.
    reset();
    budget_ = std::move(o.budget_);
    references_ = o.references_;
    bytes_ = o.bytes_;
  }
  return *this;
}

void BlobReplyPermit::reset() {
  if (budget_) {
    budget_->give_back(references_, bytes_);
    budget_.reset();
  }
  references_ = 0;
  bytes_ = 0;
}

std::string_view text_of(BlobReplyRefusal r) {
  switch (r) {
    case BlobReplyRefusal::Process:
      return "process BlobRef reply budget is full";
    case BlobReplyRefusal::Server:
      return "server BlobRef reply budget is full";
    case BlobReplyRefusal::Connection:
      return "connection BlobRef reply budget is full";
  }
  // Reached only for a value outside the three enumerators.
  return "BlobRef reply budget is full";
}

Result<BlobReplyAdmission, BlobReplyRefusal> try_admit_blob_reply(BlobReplyBudget& process, BlobReplyBudget& server,
                                                                  BlobReplyBudget& connection,
                                                                  std::uint64_t references, std::uint64_t bytes) {
  // Each early return drops the permits already taken, which gives their counts back to the wider
  // budgets.
  auto p = process.try_acquire(references, bytes);
  if (!p) return err(BlobReplyRefusal::Process);
  auto s = server.try_acquire(references, bytes);
  if (!s) return err(BlobReplyRefusal::Server);
  auto c = connection.try_acquire(references, bytes);
  if (!c) return err(BlobReplyRefusal::Connection);
  return BlobReplyAdmission{std::move(*p), std::move(*s), std::move(*c)};
}

// ---- process-wide budgets -----------------------------------------------------------------

namespace {

// Leaked on purpose (never destroyed at exit): worker threads may still
// hold permits of these while static destructors run.
std::atomic<BlobReplyBudget*> g_blob_replies_created{nullptr};

}  // namespace

std::shared_ptr<FrameBudgets> server_global_frames() {
  // The shared_ptr is heap-allocated and never deleted, so no static destructor runs for it at
  // exit. Initialising the function-local static is thread-safe.
  static auto* const frames = new std::shared_ptr<FrameBudgets>(
      FrameBudgets::create(kProcessServerFrames, kProcessServerSmallBytes, kProcessServerBulkBytes));
  return *frames;
}

std::shared_ptr<Semaphore> server_global_requests() {
  static auto* const requests = new std::shared_ptr<Semaphore>(Semaphore::create(kProcessServerRequests));
  return *requests;
}

std::shared_ptr<Semaphore> server_global_connections() {
  static auto* const connections =
      new std::shared_ptr<Semaphore>(Semaphore::create(kProcessServerConnections));
  return *connections;
}

std::shared_ptr<BlobReplyBudget> server_global_blob_replies() {
  static auto* const replies = [] {
    auto* p = new std::shared_ptr<BlobReplyBudget>(
        BlobReplyBudget::create(kProcessBlobReplyReferences, kProcessBlobReplyBytes));
    // The release store pairs with the acquire load in reset_blob_reply_budgets_after_fork, so a
    // reader that sees the pointer also sees a constructed budget.
    g_blob_replies_created.store(p->get(), std::memory_order_release);
    return p;
  }();
  return *replies;
}

void reset_blob_reply_budgets_after_fork() {
  // Reads the published pointer rather than the function-local static: the
  // static's initialisation guard could be held by a parent thread at fork().
  if (BlobReplyBudget* b = g_blob_replies_created.load(std::memory_order_acquire)) b->reset_usage_after_fork();
}

}  // namespace corvane::transport
