// Call dispatch: the one asynchronous operation that carries a call from
// its request to its outcome (exchange), the connection choice with its
// waits (reserve), and the opening of a connection (connect).
//
// A call has one deadline, fixed right after its admission; every wait
// (for a connection, for the name lookup and connect, for the write, for
// the reply) ends at it. Nothing waits for a permit: every admission
// succeeds at once or fails the call as not delivered.
//
// Concurrency: coroutines on a loop of the runtime (an executor run by one
// thread, which the deadline races need). A connection opened by a call
// runs its writer, reader and idle tasks on the caller's loop, or, when the
// pool already has a connection there, on the first loop after it that has
// none (see placement in exchange.cc). Host names are looked up on a small pool of threads of
// their own, never on a loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/clock.h"
#include "proto/result.h"
#include "proto/rpc.h"
#include "transport/blob/blob.h"
#include "transport/client/cancellation.h"
#include "transport/client/connection.h"
#include "transport/client/pool.h"

namespace corvane::transport::client {

class ClientInner;

// A connection with one of its permits, or the not-delivered text.
using ReserveResult = Result<ClientConnection::Reservation, std::string>;

// Chooses a connection of `pool` for request id `id`, waiting for another
// call's connect or opening one itself, until `deadline`.
asio::awaitable<ReserveResult> reserve(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ClientInner> client,
                                       std::string id, core::TimePoint deadline,
                                       std::optional<ReserveStep> first = std::nullopt);

// Opens a connection to the pool's endpoint under `attempt` (the pool's
// one connect in progress) and reserves a permit of it for `id`.
asio::awaitable<ReserveResult> connect(std::shared_ptr<ConnectionPool> pool, std::shared_ptr<ClientInner> client,
                                       ConnectAttempt attempt, std::string id, core::TimePoint deadline);

// One call, from its request to its outcome, for an awaiting task: in a
// forked child it ends at once with the fork's error; `cancellation`, when
// given, is cancelled if the task is destroyed mid-call. The steps before
// the connection choice (the fork check, the request's encoding, the
// admission, the deadline) are taken by this call itself, the rest when the
// result is awaited; an awaitable dropped unawaited gives the admission
// back.
asio::awaitable<CallResult> exchange(std::shared_ptr<ClientInner> client, proto::rpc::RpcRequest request,
                                     std::string endpoint, std::chrono::nanoseconds timeout,
                                     std::vector<blob::BlobRef> blobs,
                                     std::shared_ptr<CallCancellation> cancellation);

// One call for a thread outside the runtime, with the same steps and
// outcomes as exchange. When a connection of the pool can take the call at
// once, the calling thread registers it, writes its frame itself if the
// connection's writer is idle (ClientConnection::enter_and_send, one lock
// of the connection for both) and reads its reply itself when no other
// thread reads the socket (ClientConnection::read_own_reply): no loop is
// woken to start the call, and the reply wakes the caller directly.
// Otherwise (a connect, or a wait for one) `run_on_loop` runs the rest of
// the call on a loop and blocks for its result; it is given the endpoint's
// text to choose the loop by, so that a call that needs no loop does not
// pay for the choice. With `cancellation`, every wait of the calling
// thread is cut into slices of kCallerInterruptSlice, `interrupted` is asked
// between slices, and a true answer cancels the call: not delivered ("local
// call was cancelled") only while none of its frame is out or being sent,
// outcome unknown (kEndedWithoutOutcomeText) otherwise; the caller usually
// drops it.
CallResult exchange_blocking(
    const std::shared_ptr<ClientInner>& client, const proto::rpc::RpcRequest& request, std::string endpoint,
    std::chrono::nanoseconds timeout, std::vector<blob::BlobRef> blobs,
    const std::function<CallResult(std::string_view endpoint, asio::awaitable<CallResult>,
                                   const std::shared_ptr<CallCancellation>&)>& run_on_loop,
    const CallInterrupt& interrupted);

// Tests only: replaces the host-name lookup the lookup threads run
// (getaddrinfo) with `lookup` (the addresses for a host and port, or the
// error); an empty function restores it. Set while no lookup runs.
using HostLookup = std::function<std::error_code(const std::string& host, std::uint16_t port,
                                                 std::vector<asio::ip::tcp::endpoint>& out)>;
void set_host_lookup_for_testing(HostLookup lookup);

// Tests only: runs `hook` on the connection a call has just chosen, before
// the call enters it (where the connection may close under the call). An
// empty function removes it. Set while no call runs.
void set_reserved_hook_for_testing(std::function<void(ClientConnection&)> hook);

}  // namespace corvane::transport::client
