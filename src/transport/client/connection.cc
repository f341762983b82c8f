#include "transport/client/connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <new>

#include <utility>

#include "core/pid.h"
#include "core/spin.h"
#include "net/gather_send.h"
#include "net/io_error.h"
#include "proto/text.h"
#include "proto/wire.h"
#include "transport/client/client.h"
#include "transport/client/limits.h"
#include "transport/client/text.h"
#include "transport/client/pool.h"

namespace corvane::transport::client {

namespace {

constexpr std::string_view kNoEndpoint = "the RPC endpoint";

template <class Map>
std::string first_ids(const Map& m) {
  std::string out = "[";
  std::size_t n = 0;
  for (const auto& entry : m) {
    if (n == 4) break;
    if (n > 0) out += ", ";
    out += proto::debug_quoted(entry.first);
    ++n;
  }
  out += "]";
  return out;
}

// Whether `m` holds `id`. A lookup by string_view hashes the id even in an
// empty map, and a call's registration looks in three maps that are
// usually empty (nothing else pending, abandoned or unacknowledged): those
// are answered without hashing.
template <class Map>
bool holds(const Map& m, std::string_view id) {
  return !m.empty() && m.contains(id);
}

}  // namespace

CallResult outcome_of(std::optional<CallResult>&& received) {
  if (received) return std::move(*received);
  return err(CallError::outcome_unknown(std::string(kEndedWithoutOutcomeText)));
}

// ---- BlobReplyAck ----------------------------------------------------------------

BlobReplyAck::~BlobReplyAck() {
  if (auto conn = connection_.lock()) conn->ack_dropped(request_id_);
}

void ClientConnection::ack_dropped(const std::string& id) {
  // A forked child dropping an outcome it inherited: the connection, its
  // locks (a parent thread may have held one at fork()) and its tasks are
  // the parent's, so nothing is touched.
  if (pid_ != core::this_pid()) return;
  std::optional<WriteCommand> ack = blob_ack_command(id);  // encoded before the lock
  proto::Bytes own;  // freed after the lock
  bool close_instead;
  bool queued = false;
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    auto it = state_.unacked.find(id);
    if (it == state_.unacked.end()) return;  // poisoned meanwhile: nothing to send
    // The id leaves unacked and its acknowledgement enters the queue under
    // one lock: a later call of the id may enter as soon as the id is free,
    // and its frame must go out behind the acknowledgement. Ahead of it,
    // the request would reach a server whose leases for the id are still
    // held, which refuses it and closes the connection.
    state_.unacked.erase(it);
    state_.last_activity = core::Clock::now();
    close_instead = mark_idle_locked();
    if (!close_instead && ack) queued = push_locked(*ack, own);
  }
  activity_notify_.notify_waiters();
  wake_pool();
  if (close_instead) {
    poison(CallError::not_delivered("idle connection cap reached"),
           CallError::outcome_unknown("idle connection cap reached"), true);
    return;
  }
  after_ack_push(queued, ack.has_value());
}

// ---- construction -------------------------------------------------------------------

ClientConnection::ClientConnection(const std::shared_ptr<ConnectionPool>& pool,
                                   const std::shared_ptr<ClientInner>& client,
                                   std::optional<SemaphorePermit> connection_permit,
                                   std::optional<ClientTrackedFd> tracked)
    : pool_(pool),
      pool_waiters_(pool ? pool->waiters() : nullptr),
      client_(client),
      pid_(client ? client->pid() : core::this_pid()),
      permits_(Semaphore::create(kConnectionInFlight)),
      tracked_(std::move(tracked)),
      connection_permit_(std::move(connection_permit)) {
  state_.last_activity = core::Clock::now();
}

std::shared_ptr<ClientConnection> ClientConnection::create(const std::shared_ptr<ConnectionPool>& pool,
                                                           const std::shared_ptr<ClientInner>& client,
                                                           std::optional<SemaphorePermit> connection_permit,
                                                           std::optional<ClientTrackedFd> tracked) {
  std::shared_ptr<ClientConnection> conn(
      new ClientConnection(pool, client, std::move(connection_permit), std::move(tracked)));
  if (client) client->connections_opened().fetch_add(1, std::memory_order_relaxed);
  return conn;
}

ClientConnection::~ClientConnection() {
  const int kept = kept_socket_.exchange(-1, std::memory_order_acquire);
  if (kept < 0) return;
  // The descriptor's slot is freed before the number is closed. In a
  // forked child, whoever empties the slot closes the child's copy: its
  // first call empties every slot and closes each, after which the number
  // may name another descriptor of the child's.
  const bool emptied = tracked_ && tracked_->reset();
  if (pid_ == core::this_pid() || emptied) ::close(kept);
}

// ---- call dispatch --------------------------------------------------------------------

std::optional<SemaphorePermit> ClientConnection::take_permit() {
  if (closed() || pid_ != core::this_pid()) return std::nullopt;
  return SemaphorePermit::try_acquire(permits_, 1);
}

bool ClientConnection::accept_locked(std::string_view id, core::TimePoint now) {
  // A connection whose write failed takes no new call while its reader
  // reads what the peer said last.
  if (closed() || state_.write_failure || holds(state_.pending, id) || holds(state_.abandoned, id) ||
      holds(state_.unacked, id)) {
    return false;
  }
  if (state_.idle) {
    state_.idle = false;
    if (auto client = client_.lock()) client->idle_connections().fetch_sub(1, std::memory_order_acq_rel);
  }
  // The idle task reads it when its timer fires. Callers that read the
  // clock in one order may get here in the other: it only moves forward.
  state_.last_activity = std::max(state_.last_activity, now);
  return true;
}

std::optional<ClientConnection::Reservation> ClientConnection::accept(std::string_view id, SemaphorePermit permit) {
  const core::TimePoint now = core::Clock::now();  // read before the lock: every caller takes it
  bool accepted;
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    accepted = accept_locked(id, now);
  }
  if (!accepted) {
    give_back(std::move(permit));
    return std::nullopt;
  }
  return Reservation{shared_from_this(), std::move(permit)};
}

void ClientConnection::give_back(SemaphorePermit permit) {
  { SemaphorePermit returned = std::move(permit); }
  wake_pool();  // another call's look may have seen it taken
}

std::optional<ClientConnection::Reservation> ClientConnection::try_reserve(std::string_view id) {
  auto permit = take_permit();
  if (!permit) return std::nullopt;
  return accept(id, std::move(*permit));
}

template <class Id>
std::uint64_t ClientConnection::insert_locked(Id&& id, ReplySender& reply, ClientAdmission& admission,
                                              blob::RpcBlobOwners& owners, WriteState ws) {
  const std::uint64_t serial = ++state_.last_serial;
  if (state_.spare_nodes.empty()) {
    auto [it, inserted] = state_.pending.try_emplace(std::string(std::forward<Id>(id)));
    it->second.take(reply, admission, owners, ws, serial);
    return serial;
  }
  auto node = std::move(state_.spare_nodes.back());
  state_.spare_nodes.pop_back();
  // Into the node's own buffer: the key another thread allocated is kept,
  // and `id`, when it is this thread's string, is the one freed.
  node.key().assign(id);
  node.mapped().take(reply, admission, owners, ws, serial);
  state_.pending.insert(std::move(node));
  return serial;
}

ClientConnection::PendingMap::iterator ClientConnection::own_call_locked(const WriteCommand& cmd) {
  if (!cmd.pending_call()) return state_.pending.end();
  auto it = state_.pending.find(cmd.id);
  if (it == state_.pending.end() || it->second.serial != cmd.serial) return state_.pending.end();
  return it;
}

bool ClientConnection::push_locked(WriteCommand& cmd, proto::Bytes& own) {
  if (closed() || state_.queue.size() >= kWriteQueueCommands) return false;
  if (!state_.spare_buffers.empty() && cmd.bytes.size() <= state_.spare_buffers.back().capacity()) {
    // The frame leaves in a buffer the writer already wrote from, so its
    // loop frees nothing this thread allocated (a free across threads
    // takes the allocating thread's arena lock).
    proto::Bytes spare = std::move(state_.spare_buffers.back());
    state_.spare_buffers.pop_back();
    spare.assign(cmd.bytes.begin(), cmd.bytes.end());
    own = std::exchange(cmd.bytes, std::move(spare));
  }
  state_.queue.push_back(std::move(cmd));
  return true;
}

Registration ClientConnection::register_call(const std::string& id, ReplySender& reply, ClientAdmission& admission,
                                             blob::RpcBlobOwners& owners) {
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  if (closed() || state_.write_failure) return {EnterResult::closed};
  // As accept refuses: an id whose blobs still await their acknowledgement
  // here would have that "blob_ack" go out under this call's id.
  if (holds(state_.pending, id) || holds(state_.abandoned, id) || holds(state_.unacked, id)) {
    return {EnterResult::refused};
  }
  return {EnterResult::entered,
          insert_locked(std::string_view(id), reply, admission, owners, WriteState::queued)};
}

bool ClientConnection::peer_hung_up_before_call(int fd) {
  // The loop's reader closes a connection whose peer hung up when it next
  // runs, which can be well after the end arrived (a parked loop wakes in
  // tens of microseconds, a busy one later). A call that comes first would
  // write a request nobody can answer, and once written, its end could
  // only be "outcome unknown", though no one read it. The call holds one
  // permit: with no other call here, one look at the socket (a peek,
  // outside the state's lock) is worth its system call; a busy
  // connection's reader is reading and sees the end soon enough. An end
  // that arrives after this look still ends a written call as unknown:
  // nothing can tell it apart.
  if (fd < 0 || calls_carried() > 1) return false;
  // Looked at as a calling thread writes. (A connection closed, or whose
  // writer ended, is refused by the checks that follow, or its runtime
  // ended: a call's frame then waits in the queue, nobody writes it, and
  // the call ends at its deadline as not delivered.)
  std::lock_guard<std::mutex> gate(write_gate_);
  if (!caller_may_use_socket_gated()) return false;
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // The end of the stream, or a reset (a killed peer with unread bytes).
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Registration ClientConnection::enter_call(const std::string& id, ReplySender& reply, ClientAdmission& admission,
                                         blob::RpcBlobOwners& owners, proto::Bytes& bytes, core::TimePoint deadline) {
  if (peer_hung_up_before_call(socket_fd_.load(std::memory_order_acquire))) return {EnterResult::closed};
  const core::TimePoint now = core::Clock::now();  // read before the lock
  WriteCommand cmd{id, {}, deadline};
  std::string key = id;
  proto::Bytes own;  // the caller's buffer when a spare one takes the frame: freed after the lock
  bool queued = false;
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    if (closed()) return {EnterResult::closed};
    if (!accept_locked(id, now)) return {EnterResult::refused};
    // Accepted: the id is free here.
    cmd.serial = insert_locked(std::move(key), reply, admission, owners, WriteState::queued);
    cmd.bytes = std::move(bytes);
    queued = push_locked(cmd, own);
  }
  (void)after_push(queued);
  return {EnterResult::entered, cmd.serial};
}

bool ClientConnection::push_command(WriteCommand cmd) {
  proto::Bytes own;  // the caller's buffer when a spare one takes its bytes: freed here, after the lock
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    if (!push_locked(cmd, own)) return false;
  }
  writer_wake_.notify_one();
  return true;
}

bool ClientConnection::queue_call(std::string id, std::uint64_t serial, proto::Bytes bytes, core::TimePoint deadline) {
  return push_command(WriteCommand{std::move(id), std::move(bytes), deadline, serial}) || after_push(false);
}

bool ClientConnection::after_push(bool queued) {
  if (queued) {
    writer_wake_.notify_one();
    return true;
  }
  const std::string e = endpoint();
  poison(CallError::not_delivered(fill("the request could not enter the writer for {}", e)),
         CallError::outcome_unknown(fill("{} writer stopped after another delivered request", e)), false);
  return false;
}

namespace {

std::size_t framed_size(const WriteCommand& cmd) { return proto::wire::kPrefixBytes + cmd.bytes.size(); }

}  // namespace

WriteProgress write_frames_some(int fd, std::span<WriteCommand> frames) {
  constexpr std::size_t kPrefix = proto::wire::kPrefixBytes;
  // Each frame's prefix, and the rest of every frame not yet out as one
  // gather list (two entries a frame at most).
  std::array<std::array<std::uint8_t, kPrefix>, kWriteBatchFrames> prefixes;
  std::array<iovec, 2 * kWriteBatchFrames> iov;  // only the first n are read
  std::size_t n = 0;
  for (std::size_t i = 0; i < frames.size() && i < kWriteBatchFrames; ++i) {
    WriteCommand& f = frames[i];
    auto* body = const_cast<std::uint8_t*>(f.bytes.data());
    if (f.done < kPrefix) {
      prefixes[i] = proto::wire::length_prefix(static_cast<std::uint32_t>(f.bytes.size()));
      iov[n++] = iovec{prefixes[i].data() + f.done, kPrefix - f.done};
      if (!f.bytes.empty()) iov[n++] = iovec{body, f.bytes.size()};
    } else if (f.done < framed_size(f)) {
      iov[n++] = iovec{body + (f.done - kPrefix), framed_size(f) - f.done};
    }
  }
  std::size_t first = 0;
  std::size_t sent = 0;
  WriteProgress p;
  const net::GatherSent result = net::send_gathered(fd, std::span(iov.data(), n), first, sent, p.error);
  p.wrote = sent > 0;
  p.would_block = result == net::GatherSent::would_block;
  p.complete = result == net::GatherSent::done;
  // What went out, frame by frame.
  for (WriteCommand& f : frames) {
    const std::size_t step = std::min(sent, framed_size(f) - f.done);
    f.done += step;
    sent -= step;
  }
  return p;
}

std::optional<WriteProgress> ClientConnection::write_batch(int fd, WriteCommand& head) {
  std::vector<WriteCommand>& frames = batch_;  // head first, then the followers
  std::vector<WriteCommand> dropped;  // destroyed after the locks
  std::vector<blob::RpcBlobOwners> released;  // likewise
  WriteProgress progress;
  {
    std::lock_guard<std::mutex> gate(write_gate_);
    if (closed()) return std::nullopt;
    frames.clear();
    {
      std::lock_guard<core::AdaptiveMutex> lock(mutex_);
      // A head of which nothing went out yet is dropped if its call left
      // while the writer held it (given up, or answered by a reply sent
      // twice between the writer's take and its first send): the id may be
      // a later call's by now.
      if (head.done == 0 && head.pending_call() && own_call_locked(head) == state_.pending.end()) {
        drop_unbegun_locked(std::move(head), dropped, released);
      } else {
        // A head that a full socket left unbegun counted as queued (below);
        // it may go out from here on.
        if (head.done == 0) set_write_state_locked(head, WriteState::writing);
        frames.push_back(std::move(head));
      }
      std::size_t bytes = frames.empty() ? 0 : framed_size(frames.front()) - frames.front().done;
      // (No caller writes meanwhile: send_call claims the socket only
      // while the writer holds no frame.)
      while (frames.size() < kWriteBatchFrames && !state_.queue.empty()) {
        WriteCommand& next = state_.queue.front();
        if (bytes + framed_size(next) > kWriteBatchBytes && !frames.empty()) break;
        if (next.pending_call()) {
          auto it = own_call_locked(next);
          if (it == state_.pending.end()) {  // given up meanwhile (never begun: only a head is)
            drop_unbegun_locked(std::move(next), dropped, released);
            state_.queue.pop_front();
            continue;
          }
          it->second.write_state = WriteState::writing;
        }
        bytes += framed_size(next);
        frames.push_back(std::move(next));
        state_.queue.pop_front();
      }
    }
    if (frames.empty()) {
      progress.complete = true;  // nothing was left to write
    } else {
      progress = write_frames_some(fd, frames);
    }
    std::unique_lock<core::AdaptiveMutex> lock(mutex_);
    std::size_t i = 0;
    for (; i < frames.size() && frames[i].done == framed_size(frames[i]); ++i) {
      mark_progress_locked(frames[i], true, true);
      proto::Bytes& spent = frames[i].bytes;
      if (state_.spare_buffers.size() < kSpareWriteBuffers && spent.capacity() <= kSpareWriteBufferBytes) {
        state_.spare_buffers.push_back(std::move(spent));
      }
    }
    if (i == frames.size()) {
      state_.writer_has_frame = false;
    } else {
      // The first frame not complete stays the writer's; the ones behind it
      // never began and go back, in order, as queued. Kept with none of it
      // out, it counts as queued too until the next attempt: no reply can
      // be the answer to it meanwhile, however long the socket stays full.
      if (frames[i].done > 0) {
        mark_progress_locked(frames[i], true, false);
      } else {
        set_write_state_locked(frames[i], WriteState::queued);
      }
      for (std::size_t k = frames.size(); k-- > i + 1;) requeue_unbegun_locked(std::move(frames[k]), dropped, released);
    }
    lock.unlock();
    if (i < frames.size()) head = std::move(frames[i]);
    frames.clear();  // frees what went out, outside the state's lock; the capacity stays
  }
  for (auto& owners : released) owners.release();
  return progress;
}

void ClientConnection::requeue_unbegun_locked(WriteCommand cmd, std::vector<WriteCommand>& dropped,
                                              std::vector<blob::RpcBlobOwners>& released) {
  if (cmd.pending_call()) {
    auto it = own_call_locked(cmd);
    if (it == state_.pending.end()) {
      drop_unbegun_locked(std::move(cmd), dropped, released);
      return;
    }
    it->second.write_state = WriteState::queued;
  }
  state_.queue.push_front(std::move(cmd));
}

void ClientConnection::set_write_state_locked(const WriteCommand& cmd, WriteState state) {
  if (!cmd.pending_call()) return;
  if (auto it = own_call_locked(cmd); it != state_.pending.end()) it->second.write_state = state;
}

void ClientConnection::drop_unbegun_locked(WriteCommand cmd, std::vector<WriteCommand>& dropped,
                                           std::vector<blob::RpcBlobOwners>& released) {
  // Given up while it was taken (abandon() then kept its id for a late
  // reply): no byte of it went out, so none can come.
  if (auto gone = state_.abandoned.find(cmd.id); gone != state_.abandoned.end()) {
    released.push_back(std::move(gone->second));
    state_.abandoned.erase(gone);
  }
  dropped.push_back(std::move(cmd));
}

void ClientConnection::send_call(std::string id, std::uint64_t serial, proto::Bytes bytes, core::TimePoint deadline) {
  const int fd = socket_fd_.load(std::memory_order_acquire);
  WriteCommand cmd{std::move(id), std::move(bytes), deadline, serial};
  proto::Bytes own;  // the caller's buffer when a spare one takes its bytes: freed after the lock
  bool claimed = false;
  bool queued = false;
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    auto it = own_call_locked(cmd);
    // Ended since its registration (given up, or the connection failed):
    // its frame must not go out, where it would pass for a later call that
    // registers the same id. The check and the queueing share the lock, as
    // they do for an awaited call's entry.
    if (it == state_.pending.end()) return;
    if (caller_may_write_locked(fd)) {
      it->second.write_state = WriteState::writing;
      state_.caller_writing = true;
      claimed = true;
    } else {
      queued = push_locked(cmd, own);
    }
  }
  if (!claimed) {
    (void)after_push(queued);
    return;
  }
  write_claimed(cmd, fd);
}

Registration ClientConnection::enter_and_send(const std::string& id, ReplySender& reply, ClientAdmission& admission,
                                              blob::RpcBlobOwners& owners, proto::Bytes& bytes,
                                              core::TimePoint deadline) {
  const int fd = socket_fd_.load(std::memory_order_acquire);
  if (peer_hung_up_before_call(fd)) return {EnterResult::closed};
  const core::TimePoint now = core::Clock::now();  // read before the lock
  WriteCommand cmd{id, {}, deadline};
  proto::Bytes own;  // the caller's buffer when a spare one takes the frame: freed after the lock
  bool claimed = false;
  bool queued = false;
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    if (closed()) return {EnterResult::closed};
    if (!accept_locked(id, now)) return {EnterResult::refused};
    // Accepted: the id is free here, and nothing else can come between the
    // registration and the choice of who writes its frame.
    claimed = caller_may_write_locked(fd);
    cmd.serial = insert_locked(std::string_view(id), reply, admission, owners,
                               claimed ? WriteState::writing : WriteState::queued);
    cmd.bytes = std::move(bytes);
    if (claimed) {
      state_.caller_writing = true;
    } else {
      queued = push_locked(cmd, own);
    }
  }
  const std::uint64_t serial = cmd.serial;
  if (claimed) {
    write_claimed(cmd, fd);
  } else {
    (void)after_push(queued);
  }
  return {EnterResult::entered, serial};
}

bool ClientConnection::caller_may_write_locked(int fd) const {
  return fd >= 0 && !closed() && state_.queue.empty() && !state_.writer_has_frame && !state_.caller_writing &&
         !state_.write_failure;
}

void ClientConnection::write_claimed(WriteCommand& cmd, int fd) {
  WriteProgress progress;
  bool wake_writer = false;
  std::vector<WriteCommand> dropped;  // destroyed after the locks
  std::vector<blob::RpcBlobOwners> released;  // likewise
  {
    std::lock_guard<std::mutex> gate(write_gate_);
    // Closed, or its writer ended (so the reader may close the socket):
    // write nothing, hand the frame over as if it would block.
    if (caller_may_use_socket_gated()) {
      progress = write_frame_some(fd, cmd);
    } else {
      progress.would_block = true;
    }
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    state_.caller_writing = false;
    mark_progress_locked(cmd, progress.wrote, progress.complete);
    if (!progress.complete && !progress.error) {
      // The writer finishes the frame from cmd.done, against its deadline.
      // One of which nothing went out is queued again, as any other, so
      // that a call leaving meanwhile takes it out of the queue.
      if (closed()) {
        dropped.push_back(std::move(cmd));
      } else if (progress.wrote) {
        state_.queue.push_front(std::move(cmd));
      } else {
        requeue_unbegun_locked(std::move(cmd), dropped, released);
      }
    }
    wake_writer = !state_.queue.empty();
  }
  for (auto& owners : released) owners.release();
  if (wake_writer) writer_wake_.notify_one();
  if (progress.error) {
    const std::string e = endpoint();
    const std::string why = net::io_error_text(progress.error);
    // The writer gives the reader its grace and then poisons.
    write_failed(cmd, CallError::not_delivered("the request was not completely written to " + e + ": " + why),
                 CallError::outcome_unknown(e + " failed after a complete request was written: " + why));
  }
}

void ClientConnection::write_failed(const WriteCommand& cmd, CallError not_delivered, CallError unknown) {
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    if (auto it = own_call_locked(cmd); it != state_.pending.end()) it->second.torn = true;
    if (!state_.write_failure) state_.write_failure.emplace(std::move(not_delivered), std::move(unknown));
  }
  writer_wake_.notify_one();
}

std::optional<std::pair<CallError, CallError>> ClientConnection::failure() {
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  return state_.write_failure;
}

void ClientConnection::mark_progress_locked(const WriteCommand& cmd, bool begun, bool written) {
  if (begun) state_.last_begun = cmd.serial;  // 0 for a "blob_ack"
  if (!cmd.pending_call()) return;
  if (!begun && !written) return;
  if (auto it = own_call_locked(cmd); it != state_.pending.end()) {
    if (begun) it->second.bytes_out = true;
    if (written) it->second.write_state = WriteState::written;
  }
  if (written) state_.last_activity = core::Clock::now();
}

AbandonResult ClientConnection::abandon(std::string_view id, std::uint64_t serial) {
  return abandon_impl(id, serial, false);
}

AbandonResult ClientConnection::abandon_impl(std::string_view id, std::uint64_t serial, bool gate_held) {
  std::optional<PendingCall> taken;
  std::optional<WriteCommand> unqueued;  // destroyed after the lock
  blob::RpcBlobOwners held_back;
  blob::RpcBlobOwners replaced;
  WriteState ws;
  std::size_t abandoned_now;
  bool close_instead;
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    auto it = state_.pending.find(id);
    if (it == state_.pending.end() || it->second.serial != serial) return AbandonResult::not_pending;
    taken.emplace(std::move(it->second));
    std::string key = std::move(it->first);
    state_.pending.erase(it);
    ws = taken->write_state;
    if (ws == WriteState::queued) {
      held_back = std::move(taken->owners);
      unqueue_locked(id, taken->serial, unqueued);
    } else {
      auto [slot, inserted] = state_.abandoned.try_emplace(std::move(key));
      if (!inserted) replaced = std::move(slot->second);
      slot->second = std::move(taken->owners);
    }
    abandoned_now = state_.abandoned.size();
    close_instead = mark_idle_locked();
  }
  // The channel ends unsent and the admission goes back, outside the lock.
  taken.reset();
  // A reply may still come for a request that went out; a calling thread
  // that gave up reads no more, so the loop's reader takes it (and acks
  // its BlobRefs) rather than leave it in the socket.
  if (ws != WriteState::queued) want_loop_reader();
  activity_notify_.notify_waiters();
  wake_pool();
  if (abandoned_now > kMaxAbandoned || close_instead) {
    poison_impl(CallError::not_delivered("cancelled reply tracking overflowed"),
                CallError::outcome_unknown("cancelled reply tracking overflowed"), false, gate_held);
  }
  held_back.release();
  return static_cast<AbandonResult>(ws);
}

std::optional<CallError> ClientConnection::timed_out_error_if_pending(std::string_view id, std::uint64_t serial) {
  const std::string e = endpoint();
  // Holding the gate, the writer cannot add a byte between the look at the
  // write state and the poison that a half-written frame calls for.
  std::lock_guard<std::mutex> gate(write_gate_);
  switch (abandon_impl(id, serial, true)) {
    case AbandonResult::queued:
      return CallError::not_delivered(fill("the request was not completely written to {} before timeout", e));
    case AbandonResult::writing:
      poison_impl(CallError::not_delivered(fill("the request was not completely written to {} before timeout", e)),
                  CallError::outcome_unknown(fill("{} became uncertain after another complete request", e)), false,
                  true);
      return CallError::not_delivered(fill("the request was not completely written to {} before timeout", e));
    case AbandonResult::written:
      break;
    case AbandonResult::not_pending:
      return std::nullopt;
  }
  return CallError::outcome_unknown(fill("{} did not answer before the call timeout", e));
}

// ---- writer ---------------------------------------------------------------------------

WriterTake ClientConnection::take_write() {
  std::vector<WriteCommand> dropped;  // destroyed after the lock
  std::vector<blob::RpcBlobOwners> released;  // likewise
  WriterTake take;
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    state_.writer_has_frame = false;  // the writer looks again: its last frame is done
    for (;;) {
      if (closed()) {
        take.kind = WriterTake::Kind::closed;
        break;
      }
      if (state_.write_failure) {
        take.kind = WriterTake::Kind::failed;
        break;
      }
      if (state_.queue.empty() || state_.caller_writing) {
        take.kind = WriterTake::Kind::empty;
        break;
      }
      WriteCommand cmd = std::move(state_.queue.front());
      state_.queue.pop_front();
      if (cmd.pending_call()) {
        auto it = own_call_locked(cmd);
        if (it == state_.pending.end()) {
          // Given up or failed meanwhile. A frame a caller began must still
          // be finished, or the next frame would follow a partial one.
          if (cmd.done == 0) {
            drop_unbegun_locked(std::move(cmd), dropped, released);
            continue;
          }
        } else {
          it->second.write_state = WriteState::writing;
        }
      }
      state_.writer_has_frame = true;
      take.kind = WriterTake::Kind::command;
      take.command.emplace(std::move(cmd));
      break;
    }
  }
  for (auto& owners : released) owners.release();
  return take;
}

void ClientConnection::unqueue_locked(std::string_view id, std::uint64_t serial, std::optional<WriteCommand>& out) {
  // Newest first: a call given up while queued is usually a recent one.
  for (auto it = state_.queue.rbegin(); it != state_.queue.rend(); ++it) {
    if (it->serial == serial && it->id == id) {
      out.emplace(std::move(*it));
      state_.queue.erase(std::next(it).base());
      return;
    }
  }
}

// ---- reader ---------------------------------------------------------------------------

bool ClientConnection::route(proto::rpc::RpcReply reply) {
  const bool stop = reply.status == proto::rpc::RpcStatus::malformed_protocol;
  // Read before the lock, which callers entering on other loops wait for.
  const core::TimePoint now = core::Clock::now();
  std::unique_lock<core::AdaptiveMutex> lock(mutex_);
  auto it = state_.pending.find(reply.id);
  // A call none of whose request has gone out cannot have been answered:
  // such a reply is the peer's answer to some earlier call of that id
  // (sent twice), or a guess, and is refused below as an unknown id.
  if (it != state_.pending.end() && it->second.write_state != WriteState::queued) {
    auto node = state_.pending.extract(it);
    PendingCall call = std::move(node.mapped());
    // Kept for the next call's registration: the node was allocated on
    // the caller's thread and would be freed on this one.
    if (state_.spare_nodes.size() < kSparePendingNodes) state_.spare_nodes.push_back(std::move(node));
    if (reply.blobs) state_.unacked.insert(reply.id);
    state_.last_activity = now;
    const bool close_instead = mark_idle_locked();
    lock.unlock();
    {
      // Its permits go back after the lock (shared counters, touched by
      // every loop), and before the pool's waiting calls look.
      ClientAdmission released = std::move(call.admission);
    }
    wake_pool();
    std::shared_ptr<BlobReplyAck> ack;
    if (reply.blobs) ack = std::make_shared<BlobReplyAck>(reply.id, weak_from_this());
    // A caller that stopped waiting drops the value here, which runs the
    // acknowledgement at once.
    call.reply.send(CallResult(ReceivedRpcReply{std::move(reply), std::move(ack)}));
    if (close_instead) {
      poison(CallError::not_delivered("idle connection cap reached"),
             CallError::outcome_unknown("idle connection cap reached"), true);
    }
    call.owners.release();
    return stop;
  }
  if (auto it = state_.abandoned.find(reply.id); it != state_.abandoned.end()) {
    blob::RpcBlobOwners owners = std::move(it->second);
    state_.abandoned.erase(it);
    owners.release();
    const bool close_instead = mark_idle_locked();
    // As in ack_dropped: the acknowledgement is queued before the id is
    // free for a later call (a rare road: encoded here, under the lock).
    std::optional<WriteCommand> ack;
    proto::Bytes own;
    bool queued = false;
    if (reply.blobs) {
      ack = blob_ack_command(reply.id);
      if (ack) queued = push_locked(*ack, own);
    }
    lock.unlock();
    if (reply.blobs) after_ack_push(queued, ack.has_value());
    if (close_instead) {
      poison(CallError::not_delivered("idle connection cap reached"),
             CallError::outcome_unknown("idle connection cap reached"), true);
    }
    return false;
  }
  if (reply.id.empty() && reply.status == proto::rpc::RpcStatus::concurrency_refused) {
    lock.unlock();
    const std::string e = endpoint();
    const std::string why = reply.error ? reply.error->message : std::string();
    poison_impl(CallError::not_delivered(fill("{} refused the request before reading it: {}", e, why)),
                CallError::outcome_unknown(fill("{} ended the connection after refusing a later request: {}", e, why)),
                true, false, true);
    return true;
  }
  std::string text = "unknown or duplicate reply id " + proto::debug_quoted(reply.id) +
                     "; pending=" + first_ids(state_.pending) + " abandoned=" + first_ids(state_.abandoned);
  lock.unlock();
  poison(CallError::not_delivered("unknown reply id"), CallError::outcome_unknown(std::move(text)), true);
  return true;
}

// ---- the read gate ------------------------------------------------------------------

ClientConnection::ReadTake ClientConnection::loop_take_read() {
  std::lock_guard<std::mutex> lock(read_mutex_);
  if (read_.stopped) return ReadTake::stopped;
  if (read_.holder == ReadHolder::caller) {
    read_.loop_parked = true;
    return ReadTake::busy;
  }
  read_.holder = ReadHolder::loop;
  read_.loop_parked = false;  // it took the role without a wake-up
  read_.loop_wanted = false;
  return ReadTake::taken;
}

void ClientConnection::release_read(bool stopped) {
  // Replies still to come that nobody may be reading for (an awaited
  // call's, a given-up call's late one): the loop's reader must take the
  // socket back now. Looked at before the
  // gate's leaf lock; a call registered after this look asks for the
  // loop's reader itself (want_loop_reader), which either finds the role
  // still held and leaves word here, or finds it free and wakes the loop.
  const bool calls_left = stopped || closed() || awaits_replies();
  bool wake_loop = false;
  bool wake_all = false;
  ReadWaiter* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(read_mutex_);
    read_.holder = ReadHolder::none;
    if (stopped) read_.stopped = true;
    if (!read_waiters_.empty()) {
      // The first caller in line takes the role over; the loop's reader
      // stays parked (word left for it stays until the last caller leaves).
      // Once reading has ended, every caller waiting leaves instead, and
      // the first of them to find none left wakes the loop's reader.
      if (stopped) {
        wake_all = true;
      } else {
        next = offer_role_locked();
      }
    } else if (read_.loop_parked && (calls_left || read_.loop_wanted)) {
      read_.loop_parked = false;
      read_.loop_wanted = false;
      wake_loop = true;
    }
  }
  if (wake_all) wake_read_waiters();
  if (next != nullptr) next->wake();
  if (wake_loop) loop_read_wake_.notify_one();
}

void ClientConnection::want_loop_reader() {
  bool wake_loop = false;
  {
    std::lock_guard<std::mutex> lock(read_mutex_);
    if (read_.holder == ReadHolder::caller || !read_waiters_.empty()) {
      read_.loop_wanted = true;  // the last caller to leave wakes the loop
    } else if (read_.loop_parked) {
      read_.loop_parked = false;
      wake_loop = true;
    }
  }
  if (wake_loop) loop_read_wake_.notify_one();
}

bool ClientConnection::ReadWaiter::sleep(std::optional<core::TimePoint> until) {
  std::unique_lock<std::mutex> own(mutex);
  const auto is_woken = [&] { return woken; };
  bool was_woken = true;
  if (until) {
    was_woken = cv.wait_until(own, *until, is_woken);
  } else {
    cv.wait(own, is_woken);
  }
  woken = false;
  return was_woken;
}

void ClientConnection::ReadWaiter::wake() {
  // Notified under the waiter's own lock: once it sees `woken` it may
  // return, and the waiter is gone.
  std::lock_guard<std::mutex> lock(mutex);
  woken = true;
  cv.notify_one();
}

ClientConnection::ReadWaiter* ClientConnection::offer_role_locked() {
  ReadWaiter* first = read_waiters_.front();
  if (first == nullptr) return nullptr;
  read_waiters_.erase(*first);
  first->offered = true;
  return first;
}

template <class Pick>
void ClientConnection::wake_read_waiters(Pick pick) {
  // Taken off the list a few at a time, and woken after the lock: there
  // is seldom more than one.
  constexpr std::size_t kAtOnce = 8;
  for (bool more = true; more;) {
    std::array<ReadWaiter*, kAtOnce> woken;
    std::size_t n = 0;
    more = false;
    {
      std::lock_guard<std::mutex> lock(read_mutex_);
      for (ReadWaiter* w = read_waiters_.front(); w != nullptr;) {
        ReadWaiter* after = w->links.next;
        if (pick(*w)) {
          if (n == kAtOnce) {
            more = true;
            break;
          }
          read_waiters_.erase(*w);
          woken[n++] = w;
        }
        w = after;
      }
    }
    for (std::size_t i = 0; i < n; ++i) woken[i]->wake();
  }
}

void ClientConnection::wake_read_waiters() {
  wake_read_waiters([](const ReadWaiter&) { return true; });
}

bool ClientConnection::take_frame(proto::ByteView body) {
  auto reply = proto::wire::decode_message<proto::rpc::RpcReply>(body);
  if (!reply) {
    const std::string text = reply.error().display();
    poison(CallError::not_delivered(text), CallError::outcome_unknown(text), true);
    return true;
  }
  if (reply->v != proto::rpc::kProtocol) {
    poison(CallError::not_delivered("reply protocol mismatch"), CallError::outcome_unknown("reply protocol mismatch"),
           true);
    return true;
  }
  const bool stop = route(std::move(*reply));
  if (stop) {
    // The peer reported a protocol error: nothing more is read, whoever read
    // this frame (the loop's reader or a calling thread), so no call left on
    // the connection could get its reply. End it now rather than let calls
    // wait out their timeouts.
    poison(CallError::not_delivered("peer reported a protocol error before delivery"),
           CallError::outcome_unknown("peer reported a protocol error after delivery"), true);
  }
  // The caller whose reply this was, if it waits at the gate, and no other
  // (a poison has woken them all).
  wake_read_waiters([](const ReadWaiter& w) { return w.rx->ready(); });
  return stop;
}

void ClientConnection::end_reading(const std::string& why) {
  poison(CallError::not_delivered(why), CallError::outcome_unknown(why), true);
}

ClientConnection::ReadPass ClientConnection::read_available(int fd, const ReplyReceiver* until,
                                                            core::TimePoint deadline) {
  try {
    return read_frames(fd, until, deadline);
  } catch (const std::bad_alloc&) {
    // A reply this process cannot hold (a large body, or its copy): the
    // frame in progress can be neither finished nor skipped, so nothing
    // after it on this socket can be read. End the connection now, every
    // call on it with this text, rather than leave it pooled with a reader
    // stuck mid-frame, where calls would wait out their timeouts.
    std::string text = "out of memory while reading a reply";
    if (large_) text += " frame of " + std::to_string(large_->length()) + " bytes";
    large_.reset();
    end_reading(text);
    return ReadPass::stopped;
  }
}

ClientConnection::ReadPass ClientConnection::read_frames(int fd, const ReplyReceiver* until,
                                                         core::TimePoint deadline) {
  using Step = proto::wire::FrameReader::Step;
  constexpr std::size_t kPrefix = proto::wire::kPrefixBytes;
  // A receive that left the socket empty ends the pass unless it completed
  // a frame someone waits for: the holder's next step is a readiness wait
  // that looks at the socket's level when it begins (the caller's poll, the
  // loop's re-armed one-shot watch), so asking once more only to hear that
  // it would block is a system call for nothing.
  bool socket_emptied = false;
  // Bytes the pass may still receive once the deadline was seen passed:
  // what the socket held then. The clock is read before each receive, not
  // each frame: a receive brings at most the input buffer's worth of small
  // frames, whose routing is short next to any deadline, or a part of one
  // large frame, and a read of the clock per small frame would cost about
  // as much as routing it.
  std::optional<std::size_t> after_deadline;
  const auto out_of_time = [&] {
    if (deadline == core::TimePoint::max()) return false;
    if (!after_deadline) {
      if (core::Clock::now() < deadline) return false;
      int queued = 0;
      after_deadline = ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued) : 0;
    }
    return *after_deadline == 0;
  };
  const auto received = [&](std::size_t n) {
    if (after_deadline) *after_deadline -= std::min(*after_deadline, n);
  };
  for (;;) {
    if (closed()) return ReadPass::stopped;  // a frame being read is abandoned
    if (large_) {
      // A frame too large for the input buffer: its body is read in place,
      // by whoever holds the role (a caller whose reply is in, or whose
      // deadline passed, leaves the rest to the next holder).
      if (until != nullptr && until->ready()) return ReadPass::drained;
      if (out_of_time()) return ReadPass::drained;
      std::span<std::uint8_t> want = large_->want();
      if (after_deadline) want = want.first(std::min(want.size(), *after_deadline));
      const ssize_t n = ::recv(fd, want.data(), want.size(), MSG_DONTWAIT);
      if (n > 0) received(static_cast<std::size_t>(n));
      Step step;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadPass::drained;
        const std::error_code ec(errno, std::system_category());
        step = large_->on_error(ec, net::io_error_text(ec));
      } else {
        step = large_->on_read(static_cast<std::size_t>(n), n == 0);
      }
      if (step == Step::kRead) continue;
      if (step != Step::kFrame) {  // an error: a body cannot end cleanly
        const std::string text = large_->error().display();
        large_.reset();
        end_reading(text);
        return ReadPass::stopped;
      }
      const proto::Bytes body = large_->take_body();
      large_.reset();
      if (take_frame(proto::ByteView(body))) return ReadPass::stopped;
      if (until != nullptr && until->ready()) return ReadPass::drained;
      continue;
    }
    // Every whole frame buffered, decoded where it lies (the reply copies
    // what it keeps). All of them are routed before the pass ends, since
    // no readiness wait would report bytes already taken off the socket.
    while (input_.buffered() >= kPrefix) {
      const std::uint32_t length = proto::wire::prefix_length(input_.front());
      if (auto s = proto::wire::check_body_length(length, kMaxFrameBytes); !s) {
        end_reading(s.error().display());
        return ReadPass::stopped;
      }
      if (kPrefix + length > net::InputBuffer::kBytes) {
        (void)input_.consume(kPrefix);
        large_.emplace(proto::wire::FrameReader::for_body(length));
        // What is buffered is the start of its body, and less than all of it.
        while (input_.buffered() > 0) {
          const std::span<std::uint8_t> want = large_->want();
          (void)large_->on_read(input_.take(want.data(), want.size()), false);
        }
        break;
      }
      if (input_.buffered() - kPrefix < length) break;
      (void)input_.consume(kPrefix);
      const std::uint8_t* body = input_.consume(length);
      if (take_frame(proto::ByteView(body, length))) return ReadPass::stopped;
    }
    if (large_) continue;
    if (until != nullptr && until->ready()) return ReadPass::drained;
    if (socket_emptied || out_of_time()) return ReadPass::drained;
    std::error_code ec;
    const ssize_t n = input_.receive_more(fd, ec);
    if (n > 0) {
      socket_emptied = input_.free_bytes() > 0;  // it took less than there was room for
      received(static_cast<std::size_t>(n));
      continue;
    }
    if (n == -1) return ReadPass::drained;
    if (n == -2) {
      end_reading(proto::wire::FrameError::io(ec, net::io_error_text(ec)).display());
      return ReadPass::stopped;
    }
    // The end of the stream: clean between frames, else inside one.
    const std::size_t got = input_.buffered();
    if (got == 0) {
      poison(CallError::not_delivered("peer closed before delivery"),
             CallError::outcome_unknown("peer closed after delivery"), true);
    } else if (got < kPrefix) {
      end_reading(proto::wire::FrameError::truncated_length(got).display());
    } else {
      end_reading(
          proto::wire::FrameError::truncated_body(proto::wire::prefix_length(input_.front()), got - kPrefix).display());
    }
    return ReadPass::stopped;
  }
}

namespace {

// Waits until `fd` is readable (or in error), `deadline` passes or one
// slice is over, whichever is first.
void wait_readable_until(int fd, core::TimePoint deadline) {
  const core::TimePoint now = core::Clock::now();
  if (now >= deadline) return;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
  if (wait > kCallerReadSlice) wait = kCallerReadSlice;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(wait.count() % 1000000000);
  pollfd p{fd, POLLIN, 0};
  (void)::ppoll(&p, 1, &ts, nullptr);  // an interrupted or failed wait just looks again
}

}  // namespace

void ClientConnection::read_own_reply(const ReplyReceiver& rx, core::TimePoint deadline) {
  const int fd = socket_fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  {
    std::unique_lock<std::mutex> lock(read_mutex_);
    bool take = false;
    ReadWaiter self(rx);
    for (;;) {
      // Once closed, the connection's end owns the socket (and the call has
      // its outcome, or is about to).
      if (rx.ready() || read_.stopped || closed()) break;
      if (read_.holder == ReadHolder::none) {
        take = true;
        break;
      }
      if (core::Clock::now() >= deadline) break;
      // In line again: a role offered meanwhile was taken by another.
      self.offered = false;
      read_waiters_.push_back(self);
      // Bounded, like the reads, as a safety net: every way a caller here
      // is wanted wakes it (its reply routed, the role set free, reading or
      // the connection ended), each after its state changed under this
      // lock, which this caller checked before it listed itself.
      const core::TimePoint until = std::min(deadline, core::saturating_add(core::Clock::now(), kCallerReadSlice));
      lock.unlock();
      const bool woken = self.sleep(until);
      lock.lock();
      if (self.links.linked) {
        // The wait ran out with nobody taking this caller off the list.
        read_waiters_.erase(self);
      } else if (!woken) {
        // Taken off by a waker whose wake-up is still on its way: it must
        // find this waiter there.
        lock.unlock();
        (void)self.sleep(std::nullopt);
        lock.lock();
      }
    }
    if (!take) {
      // Offered the role but leaving without it: the next caller in line
      // has it, or, when none is left, the loop's reader (the last caller
      // to leave hands it back to the loop).
      ReadWaiter* next = nullptr;
      if (read_.holder == ReadHolder::none && self.offered) next = offer_role_locked();
      const bool wake_loop =
          next == nullptr && read_.holder == ReadHolder::none && read_waiters_.empty() && read_.loop_parked;
      if (wake_loop) {
        read_.loop_parked = false;
        read_.loop_wanted = false;
      }
      lock.unlock();
      if (next != nullptr) next->wake();
      if (wake_loop) loop_read_wake_.notify_one();
      return;
    }
    read_.holder = ReadHolder::caller;
  }
  // Gives the role back however the reads end (an allocation failing in
  // one, say), so that the loop's reader is never left waiting for it.
  struct Holding {
    ClientConnection& conn;
    bool stopped = false;
    ~Holding() { conn.release_read(stopped); }
  } holding{*this};
  // The reply usually comes back within a round trip: read for it a little
  // before sleeping in the socket wait (core/spin.h). Each look is one
  // non-blocking receive, so the reply is taken as soon as it is seen.
  // Past the deadline one pass still lets a reply that is already there win;
  // a pass that sees the deadline go by reads no more than the socket held
  // then, so other calls' replies streaming in behind it do not keep this
  // caller (read_available).
  auto look = [&] {
    if (read_available(fd, &rx, deadline) == ReadPass::stopped) {
      holding.stopped = true;
      return true;
    }
    return rx.ready() || closed() || core::Clock::now() >= deadline;
  };
  if (core::spin_until_ready(core::kCallerSpin, look)) return;
  do {
    wait_readable_until(fd, deadline);
  } while (!look());
}

std::optional<ClientTrackedFd> ClientConnection::take_tracked() {
  std::lock_guard<std::mutex> lock(end_mutex_);
  std::optional<ClientTrackedFd> out = std::move(tracked_);
  tracked_.reset();
  return out;
}

std::optional<SemaphorePermit> ClientConnection::take_connection_permit() {
  std::lock_guard<std::mutex> lock(end_mutex_);
  std::optional<SemaphorePermit> out = std::move(connection_permit_);
  connection_permit_.reset();
  return out;
}

// ---- poison ---------------------------------------------------------------------------

void ClientConnection::poison(CallError not_delivered, CallError unknown, bool writing_is_unknown) {
  poison_impl(std::move(not_delivered), std::move(unknown), writing_is_unknown, false);
}

void ClientConnection::poison_impl(CallError not_delivered, CallError unknown, bool writing_is_unknown,
                                   bool gate_held, bool refused_last) {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Wait out a write attempt in progress: after this no byte is written
  // (every attempt checks closed_ under the gate), and a frame completed by
  // the attempt has been marked written.
  if (!gate_held) std::lock_guard<std::mutex> barrier(write_gate_);
  PendingMap pending;
  std::unordered_map<std::string, blob::RpcBlobOwners, IdHash, IdEq> abandoned;
  std::deque<WriteCommand> queue;
  std::uint64_t refused = 0;  // the registration whose frame the peer refused unread
  std::optional<CallError> torn_error;  // what the call whose write failed is told
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    if (state_.idle) {
      if (auto client = client_.lock()) client->idle_connections().fetch_sub(1, std::memory_order_acq_rel);
    }
    abandoned.swap(state_.abandoned);
    state_.unacked.clear();
    pending.swap(state_.pending);
    queue.swap(state_.queue);
    if (refused_last) refused = state_.last_begun;
    if (state_.write_failure) torn_error.emplace(state_.write_failure->first);
  }
  abandoned.clear();
  queue.clear();
  for (auto& [id, call] : pending) {
    // A frame of which no byte went out, or whose write failed, cannot have
    // been read by the peer; one partly out may have been, if the peer saw
    // more than we know (writing_is_unknown).
    const bool unknown_outcome =
        !call.torn && (call.write_state == WriteState::written ||
                       (call.write_state == WriteState::writing && call.bytes_out && writing_is_unknown));
    const bool was_refused = refused != 0 && call.serial == refused;
    if (call.torn && torn_error) {
      call.reply.send(CallResult(err(*torn_error)));
    } else {
      call.reply.send(CallResult(err(unknown_outcome && !was_refused ? unknown : not_delivered)));
    }
  }
  pending.clear();  // admissions and owners go back
  wake_read_waiters();
  loop_read_wake_.notify_one();
  closed_notify_.notify_waiters();
  writer_wake_.notify_one();
  activity_notify_.notify_waiters();
  wake_pool();
}

asio::awaitable<bool> ClientConnection::wait_closed(core::TimePoint deadline) {
  auto ticket = closed_notify_.arm();
  if (closed()) co_return true;
  auto wait = closed_notify_.wait_until(ticket, deadline);
  co_return co_await std::move(wait) == core::WaitEnd::woken;
}

// ---- idle -----------------------------------------------------------------------------

namespace {

core::Clock::duration idle_expiry_of(const std::shared_ptr<ClientInner>& client) {
  return client ? std::chrono::duration_cast<core::Clock::duration>(client->idle_expiry())
                : std::chrono::duration_cast<core::Clock::duration>(kIdleExpiry);
}

}  // namespace

IdleWatch ClientConnection::idle_watch() {
  IdleWatch w;
  w.activity = activity_notify_.arm();  // poison wakes activity_notify too
  w.closed = closed();
  if (w.closed) return w;
  const auto expiry = idle_expiry_of(client_.lock());
  w.recheck = core::saturating_add(core::Clock::now(), expiry);
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  if (state_.pending.empty() && state_.unacked.empty()) {
    w.deadline = core::saturating_add(state_.last_activity, expiry);
  }
  return w;
}

bool ClientConnection::is_idle() {
  if (closed()) return false;
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  return state_.pending.empty() && state_.unacked.empty();
}

bool ClientConnection::idle_expired(core::TimePoint now) {
  if (closed()) return false;
  const auto expiry = idle_expiry_of(client_.lock());
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  // A permit out is a call between the pool's look and its entry here
  // (reserve_permit_step, enter_call): the connection is not idle.
  return state_.pending.empty() && state_.unacked.empty() && calls_carried() == 0 &&
         core::saturating_add(state_.last_activity, expiry) <= now;
}

bool ClientConnection::mark_idle_locked() {
  if (!state_.pending.empty() || !state_.unacked.empty() || state_.idle || closed()) return false;
  auto client = client_.lock();
  if (!client) return true;
  auto& count = client->idle_connections();
  std::size_t now = count.load(std::memory_order_acquire);
  do {
    if (now >= kMaxIdleConnections) return true;
  } while (!count.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
  state_.idle = true;
  state_.last_activity = core::Clock::now();
  return false;
}

// ---- acknowledgements -----------------------------------------------------------------

std::optional<WriteCommand> ClientConnection::blob_ack_command(const std::string& id) {
  proto::rpc::RpcRequest ack;
  ack.v = proto::rpc::kProtocol;
  ack.id = id;
  ack.op = proto::rpc::RpcOperation::blob_ack;
  auto bytes = proto::wire::encode_message(ack, kMaxFrameBytes);
  if (!bytes) return std::nullopt;
  return WriteCommand{id, std::move(*bytes), core::saturating_add(core::Clock::now(), kBlobAckWriteTimeout)};
}

void ClientConnection::after_ack_push(bool queued, bool encoded) {
  if (queued) {
    writer_wake_.notify_one();
    return;
  }
  const char* what = encoded ? "could not queue BlobRef acknowledgement" : "could not encode BlobRef acknowledgement";
  poison(CallError::not_delivered(what), CallError::outcome_unknown(what), false);
}

void ClientConnection::queue_blob_ack(const std::string& id) {
  std::optional<WriteCommand> ack = blob_ack_command(id);
  proto::Bytes own;  // freed after the lock
  bool queued = false;
  if (ack) {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    queued = push_locked(*ack, own);
  }
  after_ack_push(queued, ack.has_value());
}

// ---- the rest -------------------------------------------------------------------------

void ClientConnection::set_writer_done() {
  writer_done_.store(true, std::memory_order_release);
  writer_done_notify_.notify_one();
}

std::string ClientConnection::endpoint() const {
  if (auto pool = pool_.lock()) return pool->endpoint();
  return std::string(kNoEndpoint);
}

void ClientConnection::wake_pool() {
  if (pool_waiters_) pool_waiters_->wake();
}

bool ClientConnection::awaits_replies() {
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  return !state_.pending.empty() || !state_.abandoned.empty();
}

std::size_t ClientConnection::pending_calls() {
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  return state_.pending.size();
}

ConnectionSnapshot ClientConnection::snapshot() {
  ConnectionSnapshot s;
  {
    std::lock_guard<core::AdaptiveMutex> lock(mutex_);
    s = ConnectionSnapshot{state_.pending.size(), state_.abandoned.size(), state_.unacked.size(),
                           state_.queue.size(),   state_.idle,             closed(),
                           state_.last_activity};
  }
  std::lock_guard<std::mutex> lock(read_mutex_);
  s.caller_reads = read_.holder == ReadHolder::caller;
  return s;
}

std::optional<WriteState> ClientConnection::write_state(std::string_view id) {
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  auto it = state_.pending.find(id);
  if (it == state_.pending.end()) return std::nullopt;
  return it->second.write_state;
}

std::uint64_t ClientConnection::serial_of(std::string_view id) {
  std::lock_guard<core::AdaptiveMutex> lock(mutex_);
  auto it = state_.pending.find(id);
  return it == state_.pending.end() ? 0 : it->second.serial;
}

}  // namespace corvane::transport::client
