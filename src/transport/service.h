// The seam between the RPC server and the code that answers requests.
//
// The server owns sockets, admission, request checks, reply writing and
// BlobRef leases; a Service only names the methods it offers and turns one
// admitted request into one response. A server holds its Service by
// shared_ptr, and every task of the server shares it.
//
// Contract (which threads may call what):
//   - methods() and dispatch() may be called concurrently from any runtime
//     worker thread, for different requests and connections: a Service
//     must be thread-safe.
//   - The server starts each request with start(), on the request's loop
//     thread. The response goes to the request's Responder once, from
//     whichever thread produced it: the thread that finishes a handler
//     hands its response over itself, and the server writes the reply on
//     that thread when the socket takes it at once. The default start()
//     awaits dispatch() on the loop and responds there.
//   - The awaitable that dispatch() returns is awaited to completion on the
//     request's runtime thread; it may hop to other threads while it runs
//     but completes back on the executor it was awaited from.
//   - A Service reports failure inside its ServiceResponse (a non-zero
//     status and an error record), never by throwing out of dispatch; the
//     request task writes whatever response it gets. An exception that does
//     escape counts as a failed request and closes the connection.
//   - CancellationToken: cancel() from any thread, any number of times.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/notification.h"
#include "core/once_event.h"
#include "proto/msgpack.h"
#include "proto/rpc.h"
#include "transport/blob/blob.h"
#include "transport/bytes.h"

namespace corvane::transport {

// Cancelled when the request's connection closes. A token never becomes
// uncancelled; the first cancel() wakes every task waiting on it, later
// calls change nothing. Copies share one state.
class CancellationToken {
 public:
  CancellationToken() : inner_(std::make_shared<Inner>()) {}

  void cancel() const;
  bool is_cancelled() const { return inner_->cancelled.is_set(); }
  // Completes once the token is cancelled (at once if it already is).
  // Throws asio::system_error(operation_aborted) when the wait itself is
  // cancelled, e.g. by losing an || race.
  asio::awaitable<void> wait() const;

 private:
  struct Inner {
    // Its notification is made by the first wait: a request whose handler
    // never waits for its cancellation allocates none.
    core::OnceEvent cancelled;
  };
  std::shared_ptr<Inner> inner_;
};

// Who called, which request, and its cancellation.
struct CallContext {
  std::string caller;      // the request's `from`
  std::string request_id;  // the request's `id`
  std::string target;      // the request's `to`, already checked against the server's identity
  CancellationToken cancellation;
};

struct ServiceRequest {
  std::optional<std::string> method;  // present for "call", absent for "batch"
  CallContext context;
  SharedBytes body;
  std::optional<std::uint16_t> batch;  // present (0 to 128) for "batch"
  // The RpcOperation number: 0 call, 1 batch (2, blob_ack, never reaches a
  // Service).
  std::uint8_t operation = 0;
};

struct ServiceResponse {
  proto::rpc::RpcStatus status = proto::rpc::RpcStatus::success;
  proto::Bytes body;
  // Handed to the caller; the server leases them until acknowledged.
  std::vector<blob::BlobRef> blobs;
  std::optional<proto::rpc::RpcError> error;
  std::optional<std::uint16_t> batch_index;
  std::optional<std::uint16_t> completed;
};

// The failure vocabulary of services. into_rpc() yields only the error
// record; whoever builds the response sets its status.
class [[nodiscard]] ServiceError {
 public:
  enum class Kind : std::uint8_t { MethodNotFound, Fenced, CallerFault, Busy, Remote, Internal, Cancelled };

  static ServiceError method_not_found(std::string text) { return {Kind::MethodNotFound, std::move(text)}; }
  static ServiceError fenced(std::string text) { return {Kind::Fenced, std::move(text)}; }
  static ServiceError caller_fault(std::string text) { return {Kind::CallerFault, std::move(text)}; }
  static ServiceError busy(std::string text) { return {Kind::Busy, std::move(text)}; }
  static ServiceError remote(std::string type, std::string message, std::string traceback) {
    return {Kind::Remote, std::move(message), std::move(type), std::move(traceback)};
  }
  static ServiceError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static ServiceError cancelled() { return {Kind::Cancelled, {}}; }

  Kind kind() const { return kind_; }
  // "type: message", for logs and tests.
  std::string display() const;

  // AttributeError, Fenced, TypeError, Busy, the remote type, RuntimeError
  // or Cancelled ("the request was cancelled"); the traceback is empty
  // except for Remote. Moves the texts out.
  proto::rpc::RpcError into_rpc() &&;

 private:
  ServiceError(Kind kind, std::string message, std::string type = {}, std::string traceback = {})
      : kind_(kind), message_(std::move(message)), type_(std::move(type)), traceback_(std::move(traceback)) {}

  Kind kind_;
  std::string message_;
  std::string type_;       // Remote only
  std::string traceback_;  // Remote only
};

// A failed response: `status`, the error's record, an empty body, no blobs
// and no batch fields. The Python-backed service answers every Internal
// error with status internal (7).
ServiceResponse error_response(proto::rpc::RpcStatus status, ServiceError error);

// Where one request's response goes. Move-only; respond() at most once,
// from any thread. Dropped without a response (a service that failed or
// was torn down), the request ends as a failed one and its connection is
// closed, as when a service throws.
class Responder {
 public:
  // The server's end of a Responder: exactly one of respond() or abandon()
  // is called, once.
  class Sink {
   public:
    virtual void respond(ServiceResponse response) = 0;
    virtual void abandon() = 0;

   protected:
    ~Sink() = default;
  };

  explicit Responder(Sink* sink) : sink_(sink) {}
  Responder(Responder&& o) noexcept : sink_(std::exchange(o.sink_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    if (sink_ != nullptr) std::exchange(sink_, nullptr)->abandon();
  }

  // REQUIRES: not yet responded (the Responder is spent afterwards).
  void respond(ServiceResponse response) { std::exchange(sink_, nullptr)->respond(std::move(response)); }
  explicit operator bool() const { return sink_ != nullptr; }

 private:
  Sink* sink_;
};

class Service {
 public:
  virtual ~Service() = default;

  // The advertised method names, the same for the whole life of the
  // service. The connection task checks every "call" against them.
  virtual const std::vector<std::string>& methods() const = 0;

  // Answers one admitted "call" or "batch" request.
  virtual asio::awaitable<ServiceResponse> dispatch(ServiceRequest request) = 0;

  // Starts one admitted request on `loop`, the thread of its connection;
  // its response goes to `responder`. A service whose handlers finish on
  // threads of their own overrides this and responds from there, so that
  // no hop back to the loop stands between a handler and its reply. The
  // default runs dispatch() as a task on `loop`; an exception out of it is
  // reported on standard error and abandons the request.
  virtual void start(ServiceRequest request, const asio::any_io_executor& loop, Responder responder);
};

}  // namespace corvane::transport
