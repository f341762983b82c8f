// ClientConnection: one TCP connection of the RPC client to one endpoint,
// shared by many calls at once (multiplexed by request id). This is its
// state and every rule about it that needs no socket: the table of pending
// calls and the routing of replies to them, the classification of a failed
// call by how far its request was written, poisoning (the one way a
// connection ends), abandonment, BlobRef acknowledgements, idle accounting
// and the write queue. The three tasks that drive the socket (writer,
// reader, idle) use the operations marked for them below.
//
// Contract (which threads may call what): every operation may be called
// from any thread (runtime workers and Python threads), concurrently. None
// waits for anything but a short lock. One-shot sends, wake-ups, the
// release of permits and BlobRef owners, and poisoning by an operation
// happen after its locks are released.
//
// Invariants:
//   1. `closed` goes false -> true once, in poison(), before anything else
//      poison does; after that no call is registered, no permit reserved,
//      no command taken for writing and no write attempt made.
//   2. A request id is in at most one of pending, abandoned and unacked.
//   3. A pending call's write state: 0 queued (none of its frame out), 1
//      being written (taken for a write attempt, or part of it out), 2
//      completely written. It goes back from 1 to 0 only when an attempt
//      left none of the frame out, and never back from 2. A frame is
//      taken for writing (state 1) and each non-blocking write attempt of
//      it runs under the write gate with `closed` checked there, and a
//      frame completed by an attempt is marked written before the gate is
//      released. poison() sets `closed` and then passes through the gate
//      before it classifies the pending calls, so a call it reports as not
//      delivered has no further byte written, and a call whose frame went
//      out completely is never reported as not delivered, unless the peer
//      said it refused that frame unread (route: an id-less "Busy").
//   4. Each pending call receives exactly one outcome: a reply (route), an
//      error (poison), or the end of its channel (abandon).
//
// Lock order: a pool's state (ConnectionPool) and a CallCancellation's
// target come before `write_gate_`, which comes before `mutex_`. A
// connection never takes a pool's lock or another connection's lock while
// holding its own. `read_mutex_` is a leaf, and so is a ReadWaiter's own
// mutex: its waker takes it after releasing `read_mutex_` (perhaps still
// holding `write_gate_`, when a deadline's look poisons), and the waiter
// takes no other lock while it holds it.
//
// The read gate: one reader of the socket at a time, either the reader
// task on the connection's loop or a synchronous caller waiting for its
// own reply (read_own_reply), which then reads in its own thread, so that
// its reply wakes it directly rather than through the loop. Whoever holds
// the read role reads with read_available(): the frame in progress and the
// routing of each frame (route) are the same for both, and so are the
// errors that poison. Callers waiting for the role sleep each on a
// ReadWaiter of their own, listed in arrival order, and each is woken
// alone: by whoever routes its reply, by the release of the role (the
// first in line, which takes it, or passes it on when it leaves without),
// or by the end of reading (all of them); the loop's
// reader, finding the role taken, sleeps on `loop_read_wake_` (watching
// only for the peer's hang-up) until it is wanted: the last caller leaving
// while replies are still due that it did not read for, or a call that no
// caller reads for (want_loop_reader).
//
// Lost wake-ups: closed_notify and activity_notify wake all current waiters
// and store nothing. A task arms its wait (Notification::arm) before it
// reads closed() or the state, then awaits the ticket (see wait_closed and
// idle_watch). writer_wake and writer_done_notify store one permit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <deque>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/adaptive_mutex.h"
#include "core/deadline.h"
#include "core/intrusive_list.h"
#include "core/notification.h"
#include "proto/msgpack.h"
#include "proto/result.h"
#include "proto/rpc.h"
#include "net/input_buffer.h"
#include "proto/wire.h"
#include "transport/blob/blob.h"
#include "transport/budget.h"
#include "transport/call_error.h"
#include "transport/client/admission.h"
#include "transport/client/delivery.h"
#include "transport/client/limits.h"
#include "transport/client/tracked_fd.h"

namespace corvane::core {
class Loop;
}  // namespace corvane::core

namespace corvane::transport::client {

class ClientInner;
class ClientConnection;
class ConnectionPool;
class PoolWaiters;

// The acknowledgement owed for one delivered reply that carried BlobRefs.
// Dropping the last reference sends it (or, on a closed connection, sends
// nothing: the peer releases the leases when the connection ends).
class BlobReplyAck {
 public:
  BlobReplyAck(std::string request_id, std::weak_ptr<ClientConnection> connection)
      : request_id_(std::move(request_id)), connection_(std::move(connection)) {}
  ~BlobReplyAck();
  BlobReplyAck(const BlobReplyAck&) = delete;
  BlobReplyAck& operator=(const BlobReplyAck&) = delete;

  const std::string& request_id() const { return request_id_; }

 private:
  const std::string request_id_;
  const std::weak_ptr<ClientConnection> connection_;
};

// A delivered reply: the reply as decoded, and the acknowledgement owed for
// its BlobRefs (present exactly when reply.blobs).
struct ReceivedRpcReply {
  proto::rpc::RpcReply reply;
  std::shared_ptr<BlobReplyAck> blob_ack;
};

using CallResult = Result<ReceivedRpcReply, CallError>;
using ReplySender = OneShotSender<CallResult>;
using ReplyReceiver = OneShotReceiver<CallResult>;

// The outcome-unknown text of a call given up after its registration,
// whose channel the connection dropped unsent.
inline constexpr std::string_view kEndedWithoutOutcomeText = "the native RPC connection ended without an outcome";

// What a call's wait makes of its channel: the result sent, or outcome
// unknown when the connection dropped the call unsent (abandoned).
CallResult outcome_of(std::optional<CallResult>&& received);

// enter_call's answer.
enum class EnterResult : std::uint8_t { entered, refused, closed };

// register_call's answer. `serial` names this registration of the call's
// id on the connection, and its frame carries it: an id comes back when a
// call leaves and a later one reuses it, and a frame is written, marked or
// dropped for the registration it was queued for, never for a later one
// that holds the same id.
struct Registration {
  EnterResult result = EnterResult::refused;
  std::uint64_t serial = 0;
};

// How far a pending call's request got.
enum class WriteState : std::uint8_t { queued = 0, writing = 1, written = 2 };
// abandon()'s answer: the write state the call had, or not_pending.
enum class AbandonResult : std::uint8_t { queued = 0, writing = 1, written = 2, not_pending = 3 };

// One frame for the writer.
struct WriteCommand {
  std::string id;
  proto::Bytes bytes;  // the encoded request, without the length prefix
  core::TimePoint deadline;
  // The registration of the call this frame is for (see Registration);
  // 0 for a "blob_ack", which is no call's.
  std::uint64_t serial = 0;
  // Bytes of the framed command (prefix included) already written: a frame
  // a calling thread began writing and handed to the writer to finish.
  std::size_t done = 0;

  bool pending_call() const { return serial != 0; }
};

// What one non-blocking write attempt of a frame achieved.
struct WriteProgress {
  bool complete = false;     // the whole frame is out
  bool would_block = false;  // nothing more can go now: wait for writability
  std::error_code error;     // the write failed (frame abandoned mid-way)
  bool wrote = false;        // this attempt put at least one byte out
};

// The one frame writer of a connection, for a calling thread and the writer
// task alike: writes the rest of `frames`, in order, each from its `done`
// (which it advances), on the non-blocking socket `fd`, with one system
// call for as many frames as the socket takes, until they are all out, the
// socket would block or the write fails. `complete` says all of them went
// out; otherwise the first frame not complete is the one that blocked or
// failed.
// REQUIRES: run under the write gate (ClientConnection::write_attempt or
// write_batch, or send_call's claim of the writer's turn); at most
// kWriteBatchFrames frames.
WriteProgress write_frames_some(int fd, std::span<WriteCommand> frames);
inline WriteProgress write_frame_some(int fd, WriteCommand& cmd) { return write_frames_some(fd, {&cmd, 1}); }

// What the writer task gets from take_write().
struct WriterTake {
  // failed: a write failed (write_failed); write nothing more, give the
  // reader its grace, then poison with failure().
  enum class Kind : std::uint8_t { command, empty, closed, failed } kind = Kind::empty;
  std::optional<WriteCommand> command;
};

// What the idle task looks at on each pass: read after the ticket was
// armed, so a poison, or a call given up or acknowledged that may leave the
// connection idle, wakes the wait. The calls' own steps (a reservation, a
// write, a reply) wake nothing: they move the last activity forward, which
// the task reads again whenever its timer fires.
struct IdleWatch {
  core::NotifyTicket activity;
  bool closed = false;
  // Last activity plus the idle expiry when nothing is pending or
  // unacknowledged; none otherwise.
  std::optional<core::TimePoint> deadline;
  // When to look again while the connection is busy (the idle expiry from
  // now): a connection that turns idle later expires no earlier than that.
  core::TimePoint recheck{};
};

// A point-in-time view for tests and statistics.
struct ConnectionSnapshot {
  std::size_t pending = 0;
  std::size_t abandoned = 0;
  std::size_t unacked = 0;
  std::size_t queued_writes = 0;
  bool idle = false;
  bool closed = false;
  core::TimePoint last_activity{};
  // A calling thread holds the read role (read_own_reply).
  bool caller_reads = false;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // A reservation: the connection and one of its permits.
  struct Reservation {
    std::shared_ptr<ClientConnection> connection;
    SemaphorePermit permit;
  };

  // A new open connection of `pool`'s endpoint, counted in the client's
  // connections_opened. `connection_permit` is the process connection
  // permit, held until the reader task ends (take_connection_permit);
  // `tracked` the socket's registration in the client's descriptor table.
  // Starts no task: the caller (connect) starts the writer, reader and idle
  // tasks with the socket.
  static std::shared_ptr<ClientConnection> create(const std::shared_ptr<ConnectionPool>& pool,
                                                  const std::shared_ptr<ClientInner>& client,
                                                  std::optional<SemaphorePermit> connection_permit,
                                                  std::optional<ClientTrackedFd> tracked);
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // ---- call dispatch ----
  // A permit for a call with request id `id`; none when the connection is
  // closed, inherited through fork, carries 128 calls, or knows the id.
  std::optional<Reservation> try_reserve(std::string_view id);
  // try_reserve in its two steps, so that a pool's choice holds the pool's
  // lock for atomics only: take_permit (none when closed, inherited through
  // fork or carrying 128 calls), then, under this connection's lock, accept
  // (none when closed or failed since, or when the id is known here; the
  // permit then goes back through give_back).
  std::optional<SemaphorePermit> take_permit();
  std::optional<Reservation> accept(std::string_view id, SemaphorePermit permit);
  // Returns a permit taken but not used, and wakes the pool's waiting
  // calls (a look meanwhile may have found it taken).
  void give_back(SemaphorePermit permit);
  // The steps of enter_and_send one at a time (register_call, then
  // queue_call or send_call), for tests that need the state between them;
  // the calls' own roads take them under one lock.
  //
  // Registers the call, taking its reply channel, admission and owners.
  // Refused (the id pending, abandoned or awaiting a blob acknowledgement
  // here) or closed (also: its write failed, so it takes no call), nothing
  // is taken from the arguments.
  Registration register_call(const std::string& id, ReplySender& reply, ClientAdmission& admission,
                             blob::RpcBlobOwners& owners);
  // Queues a registered call's request for the writer. When the queue is
  // full or closed the command is dropped and the connection poisoned
  // ("the request could not enter the writer for {}"), which fails the call
  // through its channel. Returns whether it was queued. (The calls' own
  // roads queue under the lock that checks the call is still registered:
  // enter_call, send_call.)
  bool queue_call(std::string id, std::uint64_t serial, proto::Bytes bytes, core::TimePoint deadline);
  // accept's checks, register_call and queue_call, under one lock, for a
  // caller whose reservation holds this connection's permit only. Refused
  // (closed since the permit was taken, or the id known here or the write
  // failed, as accept refuses), nothing is taken from the arguments.
  // Entered, the call is registered (the arguments taken), and when its
  // frame cannot be queued the connection is poisoned as queue_call's
  // failure does. A connection whose peer has already hung up refuses as a
  // closed one does (peer_hung_up_before_call).
  Registration enter_call(const std::string& id, ReplySender& reply, ClientAdmission& admission,
                         blob::RpcBlobOwners& owners, proto::Bytes& bytes, core::TimePoint deadline);
  // Like queue_call, but when no frame is queued or being written the
  // calling thread writes the frame itself: non-blocking, under the write
  // gate, with the same rules as the writer (nothing once closed; a frame
  // completed is marked written before the gate opens; a failed write
  // poisons with the writer's texts). What would block is handed to the
  // writer, which finishes the frame against `deadline`. Saves the wake-up
  // of the connection's loop for a caller outside it.
  void send_call(std::string id, std::uint64_t serial, proto::Bytes bytes, core::TimePoint deadline);
  // enter_call with send_call's choice of who writes, under one lock of
  // the connection, for a calling thread whose reservation holds this
  // connection's permit only: refused as enter_call refuses (nothing taken
  // from the arguments); entered, the call is registered and its frame
  // written by this thread as send_call writes it, or queued for the
  // writer.
  Registration enter_and_send(const std::string& id, ReplySender& reply, ClientAdmission& admission,
                              blob::RpcBlobOwners& owners, proto::Bytes& bytes, core::TimePoint deadline);
  // Gives a pending call (registration `serial` of `id`) up: its channel
  // ends unsent and its admission is released; a request still queued
  // leaves the write queue at once, one being written or written leaves
  // its id and owners in `abandoned` until a late reply or the end. Poisons
  // ("cancelled reply tracking overflowed") past 256 abandoned ids or when
  // the idle cap is reached. not_pending (that registration has left,
  // though a later call may hold the id now) changes nothing.
  AbandonResult abandon(std::string_view id, std::uint64_t serial);
  // The outcome of a call whose deadline passed, decided by its write
  // state in one step under the write gate: queued -> not delivered;
  // written -> outcome unknown; being written -> the connection is poisoned
  // before the writer can add a byte, and the call is not delivered. nullopt
  // when the call was no longer pending: whoever took it out (a reply, a
  // poison) is about to send its outcome, or has, and that outcome is the
  // call's, not a guess.
  std::optional<CallError> timed_out_error_if_pending(std::string_view id, std::uint64_t serial);

  // ---- writer task ----
  // The next frame to write, oldest first. A call's command whose call is
  // no longer pending is dropped unwritten; a call's command is marked
  // being written (write state 1). closed once the connection is closed:
  // the writer ends. empty: await writer_wake() and look again.
  WriterTake take_write();
  // Runs `attempt` (a callable: WriteProgress(), one non-blocking write of
  // the rest of cmd's frame) under the write gate, unless the connection is
  // closed (nullopt: write nothing more, end). A frame that the attempt
  // completes is marked written before the gate opens.
  template <class Attempt>
  std::optional<WriteProgress> write_attempt(const WriteCommand& cmd, Attempt&& attempt);
  // The writer task's attempt: writes `head` (taken by take_write) and,
  // behind it in the same system call, the frames queued after it (up to
  // kWriteBatchFrames, taken only here, under the write gate, so no other
  // thread ever sees them being written). Each frame that went out
  // completely is marked written. Returns as write_attempt does: complete
  // when every frame taken went out; otherwise `head` has become the first
  // frame not complete, which the writer finishes as before, and the frames
  // after it are back at the front of the queue, still queued.
  std::optional<WriteProgress> write_batch(int fd, WriteCommand& head);

  // ---- reader task ----
  // Routes one decoded reply whose v is 1; true tells the reader to stop
  // (a malformed_protocol reply, or an unknown id, which poisons). A reply
  // for a pending call still queued (none of its frame out) counts as an
  // unknown id: the peer cannot have read that request, so the reply
  // answers an earlier call of the id (sent twice) or is a guess.
  //
  // A "Busy" refusal without an id is the peer refusing, at intake, the
  // frame it had just begun to read, and then ending the connection (also
  // what it says on a fresh connection it cannot take). Frames are read in
  // order, so the call whose frame began to go out last was never
  // admitted: it is not delivered. Earlier calls may have been admitted and
  // run, so they are outcome unknown; the connection is poisoned.
  bool route(proto::rpc::RpcReply reply);
  // ---- the read gate ----
  enum class ReadTake : std::uint8_t { taken, busy, stopped };
  enum class ReadPass : std::uint8_t { drained, stopped };
  // The loop's reader: takes the read role unless a caller holds it (busy:
  // await loop_read_wake(), which the caller's leaving notifies) or reading
  // has ended (stopped).
  ReadTake loop_take_read();
  // Gives the read role up; `stopped` when the holder's pass ended reading
  // for good (the connection is poisoned then).
  void release_read(bool stopped);
  // A call was registered that no calling thread reads for (an awaited
  // call, or one a caller gave up after its request went out): the loop's
  // reader must read, now if the role is free, else when the callers that
  // hold or wait for it have left. Without this the loop's reader sleeps
  // while callers read, and is not woken by their calls.
  void want_loop_reader();
  // One non-blocking pass over `fd`: reads ahead into the connection's
  // input buffer and routes every complete frame until the socket is empty,
  // or, given `until`, until that reply slot is ready. Every whole frame
  // read is routed before the pass ends; what is left is at most the start
  // of one frame (its rest arrives later, or still sits in the socket where
  // a readiness wait sees it). A pass ends at a socket found empty, by a
  // receive that would block or one that took less than it had room for;
  // so a readiness wait that looks at the socket's level when it begins
  // misses no byte after it.
  // Given a `deadline` (a calling thread's), a pass that finds it passed
  // before a receive reads on only what the socket held at that moment, so
  // that a reply already there still wins but a stream of other calls'
  // replies cannot keep the caller past it; the rest is left, unframed or
  // mid-frame, to the next holder.
  // stopped: the connection was closed, or a frame or the stream's end
  // poisoned it (with the reader's texts), or a reply told the reader to
  // stop.
  // REQUIRES: the caller holds the read role.
  // A reply that cannot be allocated ends the connection too ("out of
  // memory while reading a reply ...").
  ReadPass read_available(int fd, const ReplyReceiver* until = nullptr,
                          core::TimePoint deadline = core::TimePoint::max());
  // A synchronous caller on a thread outside the runtime: unless another
  // thread reads the socket, reads it itself (non-blocking receives for a
  // short spin, then a poll before each) until `rx` is ready, `deadline` passes or the connection closes,
  // routing every frame it meets; else it waits for the role or its
  // reply. Returns having given the role back; the outcome, if any, is in
  // `rx`.
  void read_own_reply(const ReplyReceiver& rx, core::TimePoint deadline);
  core::Notification& loop_read_wake() { return loop_read_wake_; }

  // The end of the reader: the socket's descriptor registration and the
  // process connection permit (each handed out once).
  std::optional<ClientTrackedFd> take_tracked();
  std::optional<SemaphorePermit> take_connection_permit();

  // A write of `cmd`'s frame failed (the peer is gone): its frame stays
  // torn, so its call is not delivered whatever ends the connection, and
  // nothing more is written. The connection is not poisoned here: the
  // reader may still have the peer's last words to read (a "Busy" refusal
  // that decides the other calls). The writer poisons with `not_delivered`
  // and `unknown` once the reader had its grace (kWriteFailureGrace).
  void write_failed(const WriteCommand& cmd, CallError not_delivered, CallError unknown);
  // The errors write_failed recorded.
  std::optional<std::pair<CallError, CallError>> failure();

  // ---- every task ----
  // Ends the connection: the first call sets `closed`, waits for a write
  // attempt in progress, empties abandoned and unacked, drops the queued
  // commands and fails each pending call by how far its frame got: not
  // delivered when no byte of it went out (queued, or taken but unwritten)
  // or its write failed; unknown when it was completely written, or when
  // it was partly written and writing_is_unknown; not delivered otherwise.
  // Later calls do nothing.
  void poison(CallError not_delivered, CallError unknown, bool writing_is_unknown);
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Completes once the connection is closed (arms, then checks): true; false
  // when `deadline` passed or the wait was cancelled first (it then throws
  // nothing, since this wait is the usual loser of the races it is in).
  asio::awaitable<bool> wait_closed(core::TimePoint deadline = core::TimePoint::max());

  // ---- idle task ----
  IdleWatch idle_watch();
  // False when closed; otherwise whether nothing is pending or unacknowledged.
  bool is_idle();
  // Whether the connection is idle and its last activity is at least the
  // idle expiry before `now`.
  bool idle_expired(core::TimePoint now);

  // ---- BlobRef acknowledgements ----
  // Queues one "blob_ack" request for `id` (15 s write deadline); poisons
  // when it cannot be encoded or queued. (The roads that free an id queue
  // its acknowledgement under the lock that frees it; tests fill the write
  // queue with this.)
  void queue_blob_ack(const std::string& id);

  // ---- writer's end ----
  // The socket's descriptor, for send_call's writes; set before the
  // connection is handed to any call.
  void set_socket_fd(int fd) { socket_fd_.store(fd, std::memory_order_release); }
  int socket_fd() const { return socket_fd_.load(std::memory_order_acquire); }  // tests look at the socket
  // The runtime loop its tasks run on (null off a runtime), for placing
  // the pool's next connection; set before the connection is shared.
  void set_loop(core::Loop* loop) { loop_ = loop; }
  core::Loop* loop() const { return loop_; }
  // Waits out a write attempt, or a calling thread's look at the socket,
  // in progress; called by the reader's end before it closes the socket
  // (after writer_done, so no attempt starts).
  void pass_write_gate() { std::lock_guard<std::mutex> gate(write_gate_); }
  void set_writer_done();
  // Takes over `fd`, this connection's socket, from tasks that ended
  // without closing it (the runtime ended under them) while calling
  // threads may still read or write it: closed when the connection ends,
  // after its descriptor slot is freed.
  void keep_socket_to_its_end(int fd) { kept_socket_.store(fd, std::memory_order_release); }
  bool writer_done() const { return writer_done_.load(std::memory_order_acquire); }

  // The pool's endpoint text, or "the RPC endpoint" once the pool is gone.
  std::string endpoint() const;
  // Calls on the connection now (taken permits).
  std::uint64_t calls_carried() const { return kConnectionInFlight - permits_->available(); }
  std::size_t pending_calls();
  // Whether a reply may still come: a call pending, or one given up after
  // its request went out.
  bool awaits_replies();
  ConnectionSnapshot snapshot();
  // Write state of a pending call; none when not pending.
  std::optional<WriteState> write_state(std::string_view id);
  // The serial of the pending registration of `id`; 0 when not pending.
  std::uint64_t serial_of(std::string_view id);

  core::Notification& closed_notify() { return closed_notify_; }
  core::Notification& activity_notify() { return activity_notify_; }
  // One stored wake-up: a command was queued, or the connection closed.
  core::Notification& writer_wake() { return writer_wake_; }
  // One stored wake-up: the writer ended.
  core::Notification& writer_done_notify() { return writer_done_notify_; }

 private:
  struct PendingCall {
    ReplySender reply;
    ClientAdmission admission;
    blob::RpcBlobOwners owners;
    WriteState write_state = WriteState::queued;
    bool bytes_out = false;  // a byte of its frame went out
    bool torn = false;       // its frame's write failed: never complete
    std::uint64_t serial = 0;  // set by insert_locked

    // Every field anew, for a new registration (in a fresh node or a spare
    // one, whose fields are a finished call's): the three moved in, once.
    void take(ReplySender& r, ClientAdmission& a, blob::RpcBlobOwners& o, WriteState ws, std::uint64_t s) {
      reply = std::move(r);
      admission = std::move(a);
      owners = std::move(o);
      write_state = ws;
      bytes_out = false;
      torn = false;
      serial = s;
    }
  };

  static constexpr std::size_t kSparePendingNodes = 32;
  static constexpr std::size_t kSpareWriteBuffers = 32;
  static constexpr std::size_t kSpareWriteBufferBytes = 4096;

  // Transparent hashing so lookups by string_view allocate nothing.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using IdEq = std::equal_to<>;
  using PendingMap = std::unordered_map<std::string, PendingCall, IdHash, IdEq>;

  // Guarded by mutex_.
  struct State {
    core::TimePoint last_activity;
    PendingMap pending;
    std::uint64_t last_serial = 0;  // of the newest registration
    // Nodes of answered calls, reused by the next registrations (at most
    // kSparePendingNodes): a call allocates no node of its own.
    std::vector<decltype(pending)::node_type> spare_nodes;
    // Buffers of small frames the writer wrote, reused by the next frames
    // queued (at most kSpareWriteBuffers, of at most kSpareWriteBufferBytes).
    std::vector<proto::Bytes> spare_buffers;
    std::unordered_map<std::string, blob::RpcBlobOwners, IdHash, IdEq> abandoned;
    std::unordered_set<std::string, IdHash, IdEq> unacked;
    bool idle = false;
    std::deque<WriteCommand> queue;  // at most kWriteQueueCommands
    // A frame is being written and is not complete yet, by the writer
    // (taken, until its write completes or the writer looks again) or by a
    // calling thread in send_call: nobody else may start one.
    bool writer_has_frame = false;
    bool caller_writing = false;
    // The frame whose first byte went out most recently: the serial of the
    // registration it was queued for when it is a call's (0: none, or a
    // "blob_ack"). A serial names that one registration, where its id
    // could also name a later call's, and it is kept without copying the
    // id on every call.
    std::uint64_t last_begun = 0;
    // Set by write_failed: nothing more is written.
    std::optional<std::pair<CallError, CallError>> write_failure;
  };

  ClientConnection(const std::shared_ptr<ConnectionPool>& pool, const std::shared_ptr<ClientInner>& client,
                   std::optional<SemaphorePermit> connection_permit, std::optional<ClientTrackedFd> tracked);

  // `refused_last`: the call of state_.last_begun (that registration) is
  // not delivered whatever its write state (an id-less "Busy" refusal).
  void poison_impl(CallError not_delivered, CallError unknown, bool writing_is_unknown, bool gate_held,
                   bool refused_last = false);
  AbandonResult abandon_impl(std::string_view id, std::uint64_t serial, bool gate_held);
  // REQUIRES: mutex_ held. True: close this connection instead of idling.
  bool mark_idle_locked();
  // REQUIRES: mutex_ held. The pending call `cmd` was queued for; none for
  // a "blob_ack", or once that call has left (its id may be a later
  // call's by then).
  PendingMap::iterator own_call_locked(const WriteCommand& cmd);
  // REQUIRES: mutex_ held. What one write attempt did for cmd's frame:
  // when `begun` (a byte of it went out), its call's bytes_out and
  // last_begun (0 for a "blob_ack"); when `written` (the whole of it
  // went out), its call's write state and the last activity. One lookup of
  // the call for both.
  void mark_progress_locked(const WriteCommand& cmd, bool begun, bool written);
  // REQUIRES: mutex_ held. Sets the write state of the call `cmd` was
  // queued for, if it is still pending.
  void set_write_state_locked(const WriteCommand& cmd, WriteState state);
  // REQUIRES: mutex_ held; the call `id` (registration `serial`) just left
  // pending while its frame was queued. Takes that frame out of the queue
  // into `out` (to be freed
  // after the lock). Left there, it would hold a place in the bounded
  // queue that the calls taking over the freed permits need, and the
  // writer would send it under the id of a later call that registers the
  // same id (a retry of a call told it was not delivered).
  void unqueue_locked(std::string_view id, std::uint64_t serial, std::optional<WriteCommand>& out);
  // REQUIRES: mutex_ held; no byte of `cmd` went out. Puts it back at the
  // front of the queue as queued; when its call has left, drops it into
  // `dropped` instead and releases into `released` the owners its
  // abandonment kept for a late reply (none can come). Both are freed by
  // the caller after the lock.
  void requeue_unbegun_locked(WriteCommand cmd, std::vector<WriteCommand>& dropped,
                              std::vector<blob::RpcBlobOwners>& released);
  // The drop of requeue_unbegun_locked, for a frame whose call has left.
  void drop_unbegun_locked(WriteCommand cmd, std::vector<WriteCommand>& dropped,
                           std::vector<blob::RpcBlobOwners>& released);
  // REQUIRES: mutex_ held; `fd` the socket's descriptor. Whether a calling
  // thread may write a frame itself now (nothing queued or being written,
  // nothing failed); if so, the caller claims the writer's turn
  // (caller_writing) and writes with write_claimed after the lock.
  bool caller_may_write_locked(int fd) const;
  // Whether a calling thread may still use the socket's descriptor (write,
  // or peek): the connection open and its writer not ended. The reader's
  // end closes the socket only after the writer ended and it passed the
  // write gate, so under the gate the number is still this connection's
  // socket, not one reused by another descriptor since.
  // REQUIRES: write_gate_ held.
  bool caller_may_use_socket_gated() const { return !closed() && !writer_done(); }
  // The write of a frame whose writer's turn the calling thread claimed
  // (send_call, enter_and_send), with what follows from how far it got.
  void write_claimed(WriteCommand& cmd, int fd);
  // Queues under mutex_; false when closed or full.
  bool push_command(WriteCommand cmd);
  // accept's checks and its idle accounting. REQUIRES: mutex_ held.
  bool accept_locked(std::string_view id, core::TimePoint now);
  // Whether the peer has already ended its side of the stream on `fd`, for
  // a call about to enter while no other is in flight here. Takes
  // write_gate_ (so never with mutex_ held).
  bool peer_hung_up_before_call(int fd);
  // Lists a call under `id` as a new registration (its reply channel,
  // admission and owners moved in, in write state `ws`), in a spare node
  // when there is one (whose key takes a copy of `id`), else in a node
  // keyed by `id` itself (moved when it is a string the caller gives up),
  // and returns the registration's serial.
  // REQUIRES: mutex_ held; `id` not pending.
  template <class Id>
  std::uint64_t insert_locked(Id&& id, ReplySender& reply, ClientAdmission& admission, blob::RpcBlobOwners& owners,
                              WriteState ws);
  // REQUIRES: mutex_ held. Leaves in `own` the caller's buffer when a spare
  // one took the frame's bytes (to be freed after the lock).
  bool push_locked(WriteCommand& cmd, proto::Bytes& own);
  // After a push under the lock: wakes the writer, or, when the frame could
  // not be queued, poisons the connection ("the request could not enter
  // the writer for {}"). Returns `queued`.
  bool after_push(bool queued);
  void wake_pool();
  void ack_dropped(const std::string& id);
  // The "blob_ack" frame for `id`, or none when it cannot be encoded.
  static std::optional<WriteCommand> blob_ack_command(const std::string& id);
  // After the lock under which an acknowledgement was offered to the
  // queue: wakes the writer for it, or poisons when it could not be
  // encoded or (`encoded`) not queued.
  void after_ack_push(bool queued, bool encoded);
  // Decodes and routes one frame's body: true when reading must stop.
  bool take_frame(proto::ByteView body);
  // A frame or the stream failed: the connection ends with `why`.
  void end_reading(const std::string& why);
  // read_available's passes, which may throw std::bad_alloc.
  ReadPass read_frames(int fd, const ReplyReceiver* until, core::TimePoint deadline);
  // A caller asleep at the read gate (read_own_reply). Whoever takes it
  // off the list, under read_mutex_, wakes it after that lock is released
  // (wake()); the caller, finding itself taken off, waits for that wake-up
  // before it looks again or leaves, so the waiter outlives it.
  struct ReadWaiter {
    explicit ReadWaiter(const ReplyReceiver& r) : rx(&r) {}
    ReadWaiter(const ReadWaiter&) = delete;
    ReadWaiter& operator=(const ReadWaiter&) = delete;
    void wake();
    // Sleeps until woken or `until` (none: until woken), and takes the
    // wake-up; true when woken.
    bool sleep(std::optional<core::TimePoint> until);

    const ReplyReceiver* const rx;
    // Guarded by read_mutex_.
    core::ListLinks<ReadWaiter> links;
    bool offered = false;  // woken as the first in line for a role set free
    // The wake-up itself.
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;  // guarded by `mutex`
  };
  using ReadWaiters = core::IntrusiveList<ReadWaiter, &ReadWaiter::links>;
  // Takes the first waiter off the list, offering it the role.
  // REQUIRES: read_mutex_ held; the role is free. Returns it to wake, or null.
  ReadWaiter* offer_role_locked();
  // Wakes every caller waiting at the read gate that `pick` names (all of
  // them by default: reading ended, or the connection did).
  template <class Pick>
  void wake_read_waiters(Pick pick);
  void wake_read_waiters();

  friend class BlobReplyAck;

  // Set at construction.
  const std::weak_ptr<ConnectionPool> pool_;
  // The pool's waiting calls, woken when this connection frees room or
  // closes.
  const std::shared_ptr<PoolWaiters> pool_waiters_;
  const std::weak_ptr<ClientInner> client_;
  const std::uint32_t pid_;
  const std::shared_ptr<Semaphore> permits_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> writer_done_{false};
  std::atomic<int> socket_fd_{-1};
  core::Loop* loop_ = nullptr;
  core::Notification closed_notify_;
  core::Notification activity_notify_;
  core::Notification writer_wake_;
  core::Notification writer_done_notify_;

  // The write gate: held by the writer for one non-blocking write attempt
  // (a bounded system call, never a wait), by a calling thread for its own
  // write attempt or its look at the socket before a call, and passed
  // through by poison() after it sets closed_. Comes before mutex_.
  std::mutex write_gate_;
  // The writer's batch (write_batch), kept for its capacity. Guarded by
  // write_gate_.
  std::vector<WriteCommand> batch_;

  // Guards state_. After write_gate_; a leaf otherwise. Taken by callers
  // on every loop and by the connection's own tasks: it spins before it
  // sleeps.
  core::AdaptiveMutex mutex_;
  State state_;

  // The read gate. Guards read_; a leaf.
  enum class ReadHolder : std::uint8_t { none, loop, caller };
  struct ReadGate {
    ReadHolder holder = ReadHolder::none;
    bool loop_parked = false;  // the loop's reader awaits loop_read_wake_
    bool loop_wanted = false;  // a call no caller reads for came meanwhile
    bool stopped = false;      // reading has ended: nobody reads any more
  };
  std::mutex read_mutex_;
  ReadGate read_;
  ReadWaiters read_waiters_;
  // One stored wake-up: the read role may be free for the loop's reader.
  core::Notification loop_read_wake_;
  // What was read ahead, and a frame too large for that buffer whose body
  // is read in place: owned by whoever holds the read role.
  net::InputBuffer input_;
  std::optional<proto::wire::FrameReader> large_;

  // Guards the two slots below, taken by the reader's end. A leaf.
  std::mutex end_mutex_;
  std::optional<ClientTrackedFd> tracked_;
  std::optional<SemaphorePermit> connection_permit_;
  std::atomic<int> kept_socket_{-1};  // keep_socket_to_its_end
};

template <class Attempt>
std::optional<WriteProgress> ClientConnection::write_attempt(const WriteCommand& cmd, Attempt&& attempt) {
  WriteProgress progress;
  {
    std::lock_guard<std::mutex> gate(write_gate_);
    if (closed()) return std::nullopt;
    progress = attempt();
    if (progress.complete || progress.wrote) {
      std::lock_guard<core::AdaptiveMutex> lock(mutex_);
      mark_progress_locked(cmd, true, progress.complete);
      if (progress.complete) state_.writer_has_frame = false;
    }
  }
  return progress;
}

}  // namespace corvane::transport::client
