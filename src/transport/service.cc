#include "transport/service.h"

#include <exception>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>

#include "core/coroutine_warnings.h"
#include "core/stderr_line.h"

CORVANE_ALLOW_ASIO_FRAME_DELETE

namespace corvane::transport {

using proto::rpc::RpcError;
using proto::rpc::RpcStatus;

void CancellationToken::cancel() const { (void)inner_->cancelled.set(); }

namespace {

// Holds its own reference to the state, so the wait stays valid when the
// token it was started from goes away first.
template <class Inner>
asio::awaitable<void> wait_cancelled(std::shared_ptr<Inner> inner) {
  auto set = inner->cancelled.wait();
  if (!co_await std::move(set)) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace

asio::awaitable<void> CancellationToken::wait() const { return wait_cancelled(inner_); }

std::string ServiceError::display() const {
  RpcError e = ServiceError(*this).into_rpc();
  return e.type + ": " + e.message;
}

RpcError ServiceError::into_rpc() && {
  switch (kind_) {
    case Kind::MethodNotFound:
      return {"AttributeError", std::move(message_), {}};
    case Kind::Fenced:
      return {"Fenced", std::move(message_), {}};
    case Kind::CallerFault:
      return {"TypeError", std::move(message_), {}};
    case Kind::Busy:
      return {"Busy", std::move(message_), {}};
    case Kind::Remote:
      return {std::move(type_), std::move(message_), std::move(traceback_)};
    case Kind::Internal:
      return {"RuntimeError", std::move(message_), {}};
    case Kind::Cancelled:
      return {"Cancelled", "the request was cancelled", {}};
  }
  return {"RuntimeError", std::move(message_), {}};
}

namespace {

asio::awaitable<void> dispatch_then_respond(Service* service, ServiceRequest request, Responder responder) {
  try {
    auto dispatched = service->dispatch(std::move(request));
    ServiceResponse response = co_await std::move(dispatched);
    responder.respond(std::move(response));
  } catch (const std::exception& e) {
    core::write_stderr_line(std::string("an RPC request task failed: ") + e.what());
  } catch (...) {
    core::write_stderr_line("an RPC request task failed: unknown exception");
  }
}

}  // namespace

void Service::start(ServiceRequest request, const asio::any_io_executor& loop, Responder responder) {
  // The task catches what it can report itself; what is left (a failed
  // allocation of its frame) is reported here. No label string per request.
  // The response is given inside the task, not in co_spawn's completion,
  // which is posted: a service that answers at once has its reply written
  // (or queued behind the frames of the same read) before start returns.
  asio::co_spawn(loop, dispatch_then_respond(this, std::move(request), std::move(responder)),
                 [](const std::exception_ptr& e) {
                   if (e) core::write_stderr_line("an RPC request task failed while starting");
                 });
}

ServiceResponse error_response(RpcStatus status, ServiceError error) {
  ServiceResponse r;
  r.status = status;
  r.error = std::move(error).into_rpc();
  return r;
}

}  // namespace corvane::transport
