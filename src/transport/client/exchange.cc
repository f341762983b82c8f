#include "transport/client/exchange.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/blocking_pool.h"
#include "core/coroutine_warnings.h"
#include "core/deadline.h"
#include "core/notification.h"
#include "core/pid.h"
#include "core/runtime.h"
#include "net/endpoint.h"
#include "net/io_error.h"
#include "net/watched_socket.h"
#include "net/timed_stream.h"
#include "proto/wire.h"
#include "transport/client/admission.h"
#include "transport/client/client.h"
#include "transport/client/limits.h"
#include "transport/client/text.h"
#include "transport/client/tasks.h"
#include "transport/client/tracked_fd.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::transport::client {

namespace {

using asio::ip::tcp;

// Host-name lookups block in getaddrinfo, so they run on threads of their
// own, never on a loop: a thread for each lookup in progress, up to
// kMaxLookupThreads, so that a name service slow to answer for one name
// holds up no lookup of another (with a fixed few threads, two stuck
// lookups made every call to a named endpoint time out while connecting).
// Created on first use in each process and never destroyed (a static
// destructor would race lookups still running at exit). A forked child
// does not have its parent's lookup threads: work submitted to the
// parent's pool would never run (and its queue's lock may have been held
// by one of them at fork()), so the child leaves it alone and makes its own.
// The threads take the name of the thread that first needs them (a loop of
// the runtime the client runs on), as every thread that runtime starts.
std::string this_thread_name() {
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "corvane-lookup";
  return name;
}
struct LookupThreads {
  core::BlockingPool pool{this_thread_name(), kMaxLookupThreads};
  const std::uint32_t pid = core::this_pid();
};
std::atomic<LookupThreads*> g_lookup_threads{nullptr};

core::BlockingPool& lookup_pool() {
  const std::uint32_t pid = core::this_pid();
  LookupThreads* current = g_lookup_threads.load(std::memory_order_acquire);
  while (current == nullptr || current->pid != pid) {
    auto* made = new LookupThreads;
    if (g_lookup_threads.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return made->pool;
    delete made;  // another thread of this process installed one first; it has no thread yet
  }
  return current->pool;
}

// One lookup's result, handed from the lookup thread to the waiting call,
// which alone owns it: a call that gives the lookup up (its deadline, its
// cancellation) drops it, and a lookup no call owns any more is skipped
// when its turn on the lookup threads comes, so given-up lookups never
// hold up the ones behind them.
struct Lookup {
  std::vector<tcp::endpoint> addresses;
  std::error_code error;
  core::Notification done;  // one stored permit
};

HostLookup& lookup_override() {
  static HostLookup* hook = new HostLookup();
  return *hook;
}

void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host, std::uint16_t port) {
  if (const HostLookup& hook = lookup_override()) {
    lookup->error = hook(host, port, lookup->addresses);
    lookup->done.notify_one();
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  const int saved_errno = errno;
  if (rc != 0) {
    lookup->error = net::resolver_error(rc, saved_errno);
  } else {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        sockaddr_in sa;
        std::memcpy(&sa, a->ai_addr, sizeof sa);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sa.sin_addr, b.size());
        lookup->addresses.emplace_back(asio::ip::address_v4(b), port);
      } else if (a->ai_family == AF_INET6) {
        sockaddr_in6 sa;
        std::memcpy(&sa, a->ai_addr, sizeof sa);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sa.sin6_addr, b.size());
        lookup->addresses.emplace_back(asio::ip::address_v6(b, sa.sin6_scope_id), port);
      }
    }
    ::freeaddrinfo(found);
  }
  lookup->done.notify_one();
}

// The endpoint's addresses; nullopt when the deadline passed first.
asio::awaitable<std::optional<Result<std::vector<tcp::endpoint>, std::string>>> resolve(const std::string& endpoint,
                                                                                         core::TimePoint deadline) {
  using Out = Result<std::vector<tcp::endpoint>, std::string>;
  auto parsed = net::parse_endpoint(endpoint);
  if (!parsed) co_return Out(err(net::io_error_text(parsed.error())));
  std::error_code literal_ec;
  const asio::ip::address literal = asio::ip::make_address(parsed->host, literal_ec);
  if (!literal_ec) co_return Out(std::vector<tcp::endpoint>{tcp::endpoint(literal, parsed->port)});
  if (parsed->bracketed) co_return Out(err(net::io_error_text(literal_ec)));
  auto lookup = std::make_shared<Lookup>();
  lookup_pool().submit([wanted = std::weak_ptr<Lookup>(lookup), host = parsed->host, port = parsed->port] {
    if (auto still = wanted.lock()) run_lookup(still, host, port);
  });
  auto wait = lookup->done.wait_until(deadline);
  if (co_await std::move(wait) != core::WaitEnd::woken) co_return std::nullopt;
  if (lookup->error) co_return Out(err(net::io_error_text(lookup->error)));
  co_return Out(std::move(lookup->addresses));
}

// A socket while its connect is in progress: recorded in the client's
// descriptor table from before the connect, and, unless released, taken
// out of the table and then closed when dropped (in a forked child it is
// only forgotten: the number may belong to something else by then).
class PendingConnectSocket {
 public:
  PendingConnectSocket(std::weak_ptr<ClientInner> client, int fd, std::uint32_t pid)
      : client_(std::move(client)), fd_(fd), tracked_fd_(fd), pid_(pid) {
    if (auto c = client_.lock()) c->fds().track(fd);
  }
  PendingConnectSocket(const PendingConnectSocket&) = delete;
  PendingConnectSocket& operator=(const PendingConnectSocket&) = delete;
  ~PendingConnectSocket() { drop(); }

  int fd() const { return tracked_fd_; }
  // The socket object now owns the descriptor; the registration stays.
  void handed_over() { fd_ = -1; }
  // Connected: the registration passes to a ClientTrackedFd.
  void release() { released_ = true; }
  // Leaves the table now (before the socket object that owns the
  // descriptor closes it).
  void drop() {
    if (released_) return;
    released_ = true;
    if (auto c = client_.lock()) c->fds().untrack(tracked_fd_);
    if (fd_ >= 0 && static_cast<std::uint32_t>(::getpid()) == pid_) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::weak_ptr<ClientInner> client_;
  int fd_;
  int tracked_fd_;
  std::uint32_t pid_;
  bool released_ = false;
};

// The loop a new connection of `pool` runs on: the opener's own, so that a
// lone caller and its connection share a thread (each call otherwise
// crosses loops twice); but when a connection of the pool already lives
// there, the first loop after it that has none, so that a busy endpoint's
// connections are read and written on as many loops as there are of them.
// Null off the runtime (the caller's executor then).
core::Loop* placement(core::Loop* here, ConnectionPool& pool) {
  if (here == nullptr) return nullptr;
  const auto open = pool.open_connections();
  const auto taken = [&](const core::Loop& loop) {
    return std::any_of(open.begin(), open.end(), [&](const auto& c) { return c->loop() == &loop; });
  };
  const std::size_t n = here->loop_count();
  for (std::size_t k = 0; k < n; ++k) {
    core::Loop& candidate = here->sibling((here->index() + k) % n);
    if (!taken(candidate)) return &candidate;
  }
  return here;
}

std::atomic<bool> reserved_hook_set{false};

std::function<void(ClientConnection&)>& reserved_hook() {
  static std::function<void(ClientConnection&)> hook;
  return hook;
}

// Between a call's choice of a connection and its entry there.
void after_reserve(ClientConnection& conn) {
  if (reserved_hook_set.load(std::memory_order_acquire)) [[unlikely]] reserved_hook()(conn);
}

}  // namespace

void set_host_lookup_for_testing(HostLookup lookup) { lookup_override() = std::move(lookup); }

void set_reserved_hook_for_testing(std::function<void(ClientConnection&)> hook) {
  reserved_hook_set.store(false, std::memory_order_release);
  reserved_hook() = std::move(hook);
  reserved_hook_set.store(static_cast<bool>(reserved_hook()), std::memory_order_release);
}

asio::awaitable<ReserveResult> connect(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ClientInner> client,
                                       ConnectAttempt attempt, std::string id, core::TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<SemaphorePermit> permit = SemaphorePermit::try_acquire(client->connection_permits(), 1);
  if (!permit) co_return ReserveResult(err(std::string("process RPC connection limit reached")));

  auto resolved = co_await resolve(pool->endpoint(), deadline);
  if (!resolved) co_return ReserveResult(err(std::string("connect timed out")));
  if (!*resolved) co_return ReserveResult(err(std::move(*resolved).error()));
  const std::vector<tcp::endpoint>& addresses = **resolved;
  if (addresses.empty()) co_return ReserveResult(err(std::string("endpoint resolved to no addresses")));

  std::optional<tcp::socket> connected;
  std::optional<ClientTrackedFd> tracked;
  std::string last_error;
  for (const tcp::endpoint& address : addresses) {
    const int family = address.protocol().family();
    // Declared before `pending`, so that a frame destroyed mid-connect (its
    // call dropped) frees the descriptor's slot before the socket closes.
    tcp::socket socket(ex);
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last_error = net::io_error_text(std::error_code(errno, std::system_category()));
      continue;
    }
    PendingConnectSocket pending(client, fd, client->pid());
    if (::connect(fd, address.data(), static_cast<socklen_t>(address.size())) != 0 && errno != EINPROGRESS) {
      last_error = net::io_error_text(std::error_code(errno, std::system_category()));
      continue;  // `pending` leaves the table and closes the socket
    }
    std::error_code ec;
    socket.assign(address.protocol(), fd, ec);
    if (ec) {
      last_error = net::io_error_text(ec);
      continue;
    }
    pending.handed_over();
    auto writable = net::wait_writable(socket);
    auto ready = co_await core::with_deadline(ex, deadline, std::move(writable));
    if (!ready) {
      pending.drop();
      socket.close(ec);
      co_return ReserveResult(err(std::string("connect timed out")));
    }
    if (*ready) {
      // The wait itself failed; cancelled above all (the call was given up),
      // when the connect may well be in progress still: never take that
      // socket for a connected one.
      pending.drop();
      socket.close(ec);
      if (*ready == asio::error::operation_aborted) co_return ReserveResult(err(std::string(kCancelledText)));
      last_error = net::io_error_text(*ready);
      continue;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
      last_error = net::io_error_text(std::error_code(so_error, std::system_category()));
      pending.drop();
      socket.close(ec);
      continue;
    }
    pending.release();
    tracked.emplace(ClientTrackedFd::from_registered(fd, client));
    connected.emplace(std::move(socket));
    break;
  }
  if (!connected) co_return ReserveResult(err(std::move(last_error)));

  std::error_code ec;
  connected->set_option(tcp::no_delay(true), ec);
  if (ec) {
    tracked.reset();  // out of the table before the socket closes
    connected->close(ec);
    co_return ReserveResult(err(net::io_error_text(ec)));
  }

  // From here the loop watches the socket only while a task of it waits
  // (net/watched_socket.h): a caller reading its own reply wakes no loop.
  const int fd = connected->release(ec);
  core::Loop* home = placement(core::Loop::current(), *pool);
  const asio::any_io_executor home_ex = home != nullptr ? asio::any_io_executor(home->executor()) : ex;
  std::optional<net::WatchedSocket> watched = ec ? std::nullopt : net::WatchedSocket::adopt(home_ex, fd, ec);
  if (!watched) {
    tracked.reset();
    if (fd >= 0) ::close(fd);
    co_return ReserveResult(err(net::io_error_text(ec)));
  }
  auto conn = ClientConnection::create(pool, client, std::move(permit), std::move(tracked));
  conn->set_loop(home);
  start_connection_tasks(conn, std::move(*watched));
  attempt.finish(conn);
  auto reservation = conn->try_reserve(id);
  if (!reservation) co_return ReserveResult(err(std::string("new connection could not reserve a request")));
  co_return ReserveResult(std::move(*reservation));
}

asio::awaitable<ReserveResult> reserve(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ClientInner> client,
                                       std::string id, core::TimePoint deadline, std::optional<ReserveStep> first) {
  for (;;) {
    ReserveStep step = first ? std::move(*first) : pool->reserve_step(id);
    first.reset();
    switch (step.kind) {
      case ReserveStep::Kind::reserved:
        co_return ReserveResult(std::move(*step.reservation));
      case ReserveStep::Kind::full:
        co_return ReserveResult(err(std::string("endpoint multiplexing admission is full")));
      case ReserveStep::Kind::connect: {
        auto opening = connect(pool, client, std::move(*step.attempt), id, deadline);
        co_return co_await std::move(opening);
      }
      case ReserveStep::Kind::wait: {
        auto changed = pool->changed().wait_until(step.ticket, deadline);
        if (co_await std::move(changed) != core::WaitEnd::woken) {
          co_return ReserveResult(err(std::string("connection admission exceeded the call timeout")));
        }
        break;
      }
    }
  }
}

namespace {

// A call's steps before the connection choice: blob owners parked, the
// request encoded once, the pool, the admission and the one deadline.
struct PreparedCall {
  std::string id;
  blob::RpcBlobOwners owners;
  proto::Bytes bytes;
  std::shared_ptr<ConnectionPool> pool;
  ClientBaseAdmission base;
  core::TimePoint deadline;
};

Result<PreparedCall, CallError> prepare(ClientInner& client, const proto::rpc::RpcRequest& request,
                                        std::string endpoint, std::chrono::nanoseconds timeout,
                                        std::vector<blob::BlobRef> blobs) {
  auto owners = blob::RpcBlobOwners::track(std::move(blobs));
  if (!owners) return err(CallError::not_delivered(owners.error().display()));
  auto bytes = proto::wire::encode_message(request, kMaxFrameBytes);
  if (!bytes) return err(CallError::not_delivered(bytes.error().display()));
  std::shared_ptr<ConnectionPool> pool = client.pool(endpoint);
  auto base = try_admit_client(client, *pool, bytes->size());
  if (!base) {
    return err(CallError::not_delivered(fill("{} is at the local native RPC in-flight or byte limit", endpoint)));
  }
  const core::TimePoint deadline = call_deadline(core::Clock::now(), timeout);
  return PreparedCall{request.id, std::move(*owners), std::move(*bytes), std::move(pool), std::move(*base), deadline};
}

// After the wait for the reply ended at the deadline: a result that is
// there now still wins, otherwise the write state decides.
// nullopt: the call had already left the connection's pending calls, and
// its outcome is in the channel or about to be (the one who took it out
// sends without waiting): the caller takes it from there.
std::optional<CallResult> after_deadline(ReplyReceiver& rx, ClientConnection& conn, const std::string& id,
                                         std::uint64_t serial) {
  if (auto late = rx.try_take()) return outcome_of(std::move(*late));
  if (auto decided = conn.timed_out_error_if_pending(id, serial)) return CallResult(err(std::move(*decided)));
  return std::nullopt;
}

// A connection choice that has to wait (for a slot, or for a connect), raced
// against the call's cancellation when it has one, which ends it at once
// (dropping the connect attempt, its socket and the lookup) and gives the
// call's permits back. Chosen, the connection and its permit are in `out`
// and the result is null; otherwise it is the not-delivered text. A frame
// of its own, which a call that finds room at once never makes.
asio::awaitable<std::unique_ptr<std::string>> reserve_for_call(std::shared_ptr<ConnectionPool> pool,
                                                              std::shared_ptr<ClientInner> client, std::string id,
                                                              core::TimePoint deadline, ReserveStep first,
                                                              std::shared_ptr<CallCancellation> cancellation,
                                                              std::optional<ClientConnection::Reservation>& out) {
  auto reserving = reserve(std::move(pool), std::move(client), std::move(id), deadline, std::move(first));
  std::optional<ReserveResult> reserved;
  if (cancellation) {
    auto cancelled = cancellation->wait_cancelled();
    reserved = co_await core::run_unless(std::move(reserving), std::move(cancelled));
    if (!reserved) co_return std::make_unique<std::string>(kCancelledText);
  } else {
    reserved.emplace(co_await std::move(reserving));
  }
  if (!*reserved) co_return std::make_unique<std::string>(std::move(*reserved).error());
  out.emplace(std::move(**reserved));
  co_return nullptr;
}

CallResult not_delivered(std::string text) { return CallResult(err(CallError::not_delivered(std::move(text)))); }

// The outcome of a call whose slot is ready.
CallResult take_outcome(ReplyReceiver& rx) { return outcome_of(*rx.try_take()); }

// Enters `call` on `conn`, whose `permit` it holds: checked, registered and
// queued under one lock of the connection; with a token, under the token's
// lock too, so that a cancellation either comes first or finds the call
// registered. Entered, the call's admission, owners and frame are the
// connection's, and `serial` names the registration. Otherwise the permit
// goes back and the base budgets stay the call's.
CallCancellation::Entry enter(PreparedCall& call, const std::shared_ptr<ClientConnection>& connection,
                              SemaphorePermit permit, ReplySender& reply, CallCancellation* cancellation,
                              std::uint64_t& serial) {
  ClientConnection& conn = *connection;
  after_reserve(conn);
  ClientAdmission admission{std::move(call.base), std::move(permit)};
  auto try_enter = [&] {
    const Registration r = conn.enter_call(call.id, reply, admission, call.owners, call.bytes, call.deadline);
    serial = r.result == EnterResult::entered ? r.serial : 0;
    return serial;
  };
  using Entry = CallCancellation::Entry;
  const Entry entry = cancellation != nullptr ? cancellation->enter(connection, call.id, try_enter)
                      : try_enter() != 0      ? Entry::entered
                                              : Entry::refused;
  if (entry == Entry::entered) return entry;
  conn.give_back(std::move(admission.connection));
  call.base = std::move(admission.base);
  return entry;
}

// The pool's answer for a call that finds a connection with room: its
// reservation. Otherwise nothing, and the step to wait on (a wait for a
// slot, a connect) is in `slow`, on the heap, so that the caller's frame
// does not carry one on the way that needs none.
std::optional<ClientConnection::Reservation> reserve_at_once(
    ConnectionPool& pool, std::string_view id, std::span<const std::shared_ptr<ClientConnection>> passed_over,
    std::unique_ptr<ReserveStep>& slow) {
  ReserveStep step = pool.reserve_permit_step(id, passed_over);
  if (step.kind == ReserveStep::Kind::reserved) return std::move(step.reservation);
  slow = std::make_unique<ReserveStep>(std::move(step));
  return std::nullopt;
}

// From the connection choice to the outcome. `first`, when given, is the
// step of a connection choice already made by the caller (the blocking
// path's look, which has to wait). One coroutine frame for the whole of it
// where the pool has room at once: the slow ways (a wait for a connection,
// a connect) are coroutines of their own, and the reply's wait is the
// notification's. The frame holds no call outcome but the one it returns,
// and no step or reservation result of the slow ways: so it stays within
// the 1020 bytes that Asio recycles on a loop thread (a larger frame is a
// fresh aligned block each call, and pushes a small recycled block out
// too). `bench_rpc_client --awaited-calls` with CORVANE_BENCH_ALLOCS shows
// a frame that has outgrown it.
// With `cancel_when_dropped`, a frame destroyed mid-call (its awaiting task
// dropped) cancels the call through `cancellation`, abandoning it on its
// connection, which the token reaches by a weak reference.
asio::awaitable<CallResult> exchange_prepared(std::shared_ptr<ClientInner> client, PreparedCall call,
                                              std::unique_ptr<ReserveStep> first,
                                              std::shared_ptr<CallCancellation> cancellation,
                                              bool cancel_when_dropped) {
  // Declared first, so that it goes last, after every other local (and
  // before the parameters, `cancellation` among them); disarmed by every
  // outcome.
  CancelOnDrop guard(cancel_when_dropped ? cancellation.get() : nullptr);
  if (cancellation && cancellation->cancelled()) {
    guard.disarm();
    co_return not_delivered(std::string(kCancelledText));
  }
  auto [reply, rx] = make_one_shot<CallResult>();
  const std::string& id = call.id;
  // Connections whose permit this call took but which then refused its id
  // (in flight there, their write failed, or closed since the look): the
  // next look passes them over, as a connection that refuses to reserve
  // is.
  std::vector<std::shared_ptr<ClientConnection>> passed_over;
  std::shared_ptr<ClientConnection> conn;
  std::uint64_t serial = 0;  // of the call's registration on `conn`
  for (;;) {
    std::optional<ClientConnection::Reservation> reservation;
    if (!first) reservation = reserve_at_once(*call.pool, id, passed_over, first);
    if (first) {
      std::unique_ptr<std::string> failed =
          co_await reserve_for_call(call.pool, client, id, call.deadline, std::move(*first), cancellation, reservation);
      first.reset();
      if (failed) {
        guard.disarm();
        co_return not_delivered(std::move(*failed));
      }
    }
    conn = std::move(reservation->connection);
    const CallCancellation::Entry entry =
        enter(call, conn, std::move(reservation->permit), reply, cancellation.get(), serial);
    if (entry == CallCancellation::Entry::entered) break;
    if (entry == CallCancellation::Entry::cancelled) {
      guard.disarm();
      co_return not_delivered(std::string(kCancelledText));
    }
    passed_over.push_back(std::move(conn));
  }
  conn->want_loop_reader();  // this call's reply is read by the loop

  // The reply, or the deadline: a value there when the deadline fires
  // still wins. Past the deadline, a call still pending ends by its write
  // state; one that has left the pending calls has its outcome in the slot
  // or on its way (whoever took it out sends without waiting), so the wait
  // goes on without a deadline. A cancellation of this call's own awaiter
  // throws from here, as a cancelled wait always has.
  while (!rx.ready()) {
    const core::WaitEnd end = co_await rx.arrival_until(call.deadline);
    if (end == core::WaitEnd::cancelled) throw std::system_error(asio::error::operation_aborted);
    if (end != core::WaitEnd::deadline || rx.ready()) continue;
    if (std::optional<CallError> decided = conn->timed_out_error_if_pending(id, serial)) {
      guard.disarm();
      if (cancellation) cancellation->clear(id);
      co_return CallResult(err(std::move(*decided)));
    }
    call.deadline = core::TimePoint::max();  // the outcome is on its way
  }
  guard.disarm();
  if (cancellation) cancellation->clear(id);
  co_return take_outcome(rx);
}

asio::awaitable<CallResult> finished(CallResult result) { co_return result; }

}  // namespace

asio::awaitable<CallResult> exchange(std::shared_ptr<ClientInner> client, proto::rpc::RpcRequest request,
                                     std::string endpoint, std::chrono::nanoseconds timeout,
                                     std::vector<blob::BlobRef> blobs,
                                     std::shared_ptr<CallCancellation> cancellation) {
  // Not a coroutine itself: the call's steps before the connection choice
  // run here, and the rest is one frame.
  if (auto forked = client->fork_check()) return finished(CallResult(err(std::move(*forked))));
  auto prepared = prepare(*client, request, std::move(endpoint), timeout, std::move(blobs));
  if (!prepared) return finished(CallResult(err(std::move(prepared).error())));
  return exchange_prepared(std::move(client), std::move(*prepared), nullptr, std::move(cancellation), true);
}

CallResult exchange_blocking(
    const std::shared_ptr<ClientInner>& client, const proto::rpc::RpcRequest& request, std::string endpoint,
    std::chrono::nanoseconds timeout, std::vector<blob::BlobRef> blobs,
    const std::function<CallResult(std::string_view endpoint, asio::awaitable<CallResult>,
                                   const std::shared_ptr<CallCancellation>&)>& run_on_loop,
    const CallInterrupt& interrupted) {
  auto prepared = prepare(*client, request, std::move(endpoint), timeout, std::move(blobs));
  if (!prepared) return err(std::move(prepared).error());
  PreparedCall& call = *prepared;
  // The rest of the call on a loop, from `step`; an interrupt cancels it
  // there through a token.
  auto on_loop = [&](ReserveStep step) {
    std::shared_ptr<CallCancellation> cancellation = interrupted ? CallCancellation::create() : nullptr;
    // The pool's own text outlives the call's (moved into the task below).
    const std::shared_ptr<ConnectionPool> pool = call.pool;
    auto rest = exchange_prepared(client, std::move(call), std::make_unique<ReserveStep>(std::move(step)), cancellation,
                                  false);
    return run_on_loop(pool->endpoint(), std::move(rest), cancellation);
  };
  // As exchange_prepared chooses: a connection that grants a permit checks
  // the call and registers it under one lock of its own, which here also
  // decides who writes the frame; one that refuses (the id known there,
  // closed or failed since the look) is passed over by the next look.
  auto [tx, rx] = make_one_shot<CallResult>();
  std::vector<std::shared_ptr<ClientConnection>> passed_over;  // allocates only when one refuses
  std::shared_ptr<ClientConnection> conn;
  Registration registration;
  for (;;) {
    ReserveStep step = call.pool->reserve_permit_step(call.id, passed_over);
    if (step.kind != ReserveStep::Kind::reserved) return on_loop(std::move(step));  // a connect, or a wait for one
    conn = std::move(step.reservation->connection);
    after_reserve(*conn);
    ClientAdmission admission{std::move(call.base), std::move(step.reservation->permit)};
    registration = conn->enter_and_send(call.id, tx, admission, call.owners, call.bytes, call.deadline);
    if (registration.result == EnterResult::entered) break;
    conn->give_back(std::move(admission.connection));
    call.base = std::move(admission.base);  // the base budgets stay the call's
    passed_over.push_back(std::move(conn));
  }
  // Without an interrupt, one wait to the deadline; with one, slices of it.
  // This thread holds the connection and the id, so an interrupt abandons
  // the call there directly (its outcome is dropped with `rx`).
  for (;;) {
    const core::TimePoint until =
        interrupted ? std::min(call.deadline, core::saturating_add(core::Clock::now(), kCallerInterruptSlice))
                    : call.deadline;
    conn->read_own_reply(rx, until);
    if (auto got = rx.receive_blocking_until(until)) return outcome_of(std::move(*got));
    if (until >= call.deadline) break;
    if (interrupted()) {
      // Not delivered only when none of its frame went out.
      if (conn->abandon(call.id, registration.serial) == AbandonResult::queued) {
        return err(CallError::not_delivered(std::string(kCancelledText)));
      }
      return err(CallError::outcome_unknown(std::string(kEndedWithoutOutcomeText)));
    }
  }
  if (auto decided = after_deadline(rx, *conn, call.id, registration.serial)) return std::move(*decided);
  return outcome_of(rx.receive_blocking());
}

}  // namespace corvane::transport::client
