// RpcServer: an RPC server whose requests are answered by two Python
// callables, owned() (the tenure check) and callback(...) (the handler).
//
// The server runs on the process-wide RPC runtime; each admitted request
// joins the server's handler queue, which drainers on the state's growable
// handler pool run: a drainer takes the interpreter lock once, and for
// every request it finds queued calls owned() and callback(...), converts
// the result and answers. A handler that blocks with the lock released
// (an Event.wait, a nested synchronous call) occupies only its own thread:
// the next request starts another drainer.
//
// Python references shared with the runtime's threads (the two callables)
// live in SharedPyObject handles, released through the deferred queue when
// the last holder lets go without the interpreter lock.
#include <unistd.h>

#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/blocking_pool.h"
#include "core/done_flag.h"
#include "core/forced_unwind.h"
#include "core/pid.h"
#include "core/stderr_line.h"
#include "core/thread_start.h"
#include "python/args.h"
#include "python/barrier.h"
#include "python/blob.h"
#include "python/deferred_release.h"
#include "python/fault.h"
#include "python/fork_lock.h"
#include "python/gil.h"
#include "python/interpreter_lock.h"
#include "python/module.h"
#include "python/module_state.h"
#include "python/pyref.h"
#include "python/rpc_state.h"
#include "python/rpc_text.h"
#include "python/sliced_wait.h"
#include "transport/server/server.h"
#include "transport/service.h"

namespace corvane::python {

namespace {

using transport::ServiceError;
using transport::ServiceRequest;
using transport::ServiceResponse;
using transport::server::RpcServer;

constexpr std::size_t kHandlerTupleSize = 8;
// RpcStatus numbers run 0 to 7; a handler may return up to 255, and any
// number past the last is answered as an internal error.
constexpr long kMaxHandlerStatus = 255;
constexpr std::uint8_t kFirstUnknownStatus = 8;

// What one handler job needs, copied out of the request before it leaves
// the loop.
struct HandlerInput {
  const char* operation;  // "call" or "batch"
  std::optional<std::string> method;
  transport::SharedBytes body;
  std::string caller;
  std::string request_id;
  std::optional<std::uint16_t> batch;
  SharedPyObject callback;
  SharedPyObject owned;
};

// The handler's 8-tuple, converted.
struct HandlerResult {
  std::uint8_t status = 0;
  proto::Bytes payload;
  std::string error_type;
  std::string message;
  std::string traceback;
  std::optional<std::uint16_t> batch_index;
  std::optional<std::uint16_t> completed;
  std::vector<transport::blob::BlobRef> blobs;
};

// An error text (answered as an internal error), or the handler's result.
using HandlerOutcome = std::variant<std::string, HandlerResult>;

// ---- converting the handler's result (interpreter lock held) ----------------

// Each returns false with a Python exception set.
bool to_status(PyObject* o, std::uint8_t& out) {
  if (!PyLong_Check(o)) {
    PyErr_Format(PyExc_TypeError, "the handler's status must be an int, not %s", Py_TYPE(o)->tp_name);
    return false;
  }
  const long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0 || v > kMaxHandlerStatus) {
    PyErr_Format(PyExc_OverflowError, "the handler's status %ld is not in 0 to %ld", v, kMaxHandlerStatus);
    return false;
  }
  out = static_cast<std::uint8_t>(v);
  return true;
}

bool to_payload(PyObject* o, proto::Bytes& out) {
  const char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_Check(o)) {
    data = PyBytes_AS_STRING(o);
    len = PyBytes_GET_SIZE(o);
  } else if (PyByteArray_Check(o)) {
    data = PyByteArray_AS_STRING(o);
    len = PyByteArray_GET_SIZE(o);
  } else {
    PyErr_Format(PyExc_TypeError, "the handler's payload must be bytes or bytearray, not %s", Py_TYPE(o)->tp_name);
    return false;
  }
  out.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
  return true;
}

bool to_text(PyObject* o, const char* what, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "the handler's %s must be a str, not %s", what, Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) return false;
  out.assign(s, static_cast<std::size_t>(len));
  return true;
}

bool to_opt_u16(PyObject* o, const char* what, std::optional<std::uint16_t>& out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  if (!PyLong_Check(o)) {
    PyErr_Format(PyExc_TypeError, "the handler's %s must be an int or None, not %s", what, Py_TYPE(o)->tp_name);
    return false;
  }
  const long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0 || v > 65535) {
    PyErr_Format(PyExc_OverflowError, "the handler's %s %ld is not in 0 to 65535", what, v);
    return false;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool to_blobs(PyObject* o, std::vector<transport::blob::BlobRef>& out) {
  return clone_blob_refs(o, "the handler's blobs:", out);
}

bool to_result(PyObject* o, HandlerResult& r) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != static_cast<Py_ssize_t>(kHandlerTupleSize)) {
    if (PyTuple_Check(o)) {
      PyErr_Format(PyExc_TypeError, "the handler must return a tuple of %zu items, not %zd", kHandlerTupleSize,
                   PyTuple_GET_SIZE(o));
    } else {
      PyErr_Format(PyExc_TypeError, "the handler must return a tuple of %zu items, not %s", kHandlerTupleSize,
                   Py_TYPE(o)->tp_name);
    }
    return false;
  }
  auto item = [o](Py_ssize_t i) { return PyTuple_GET_ITEM(o, i); };  // borrowed from the tuple
  return to_status(item(0), r.status) && to_payload(item(1), r.payload) &&
         to_text(item(2), "error_type", r.error_type) && to_text(item(3), "message", r.message) &&
         to_text(item(4), "traceback", r.traceback) && to_opt_u16(item(5), "batch_index", r.batch_index) &&
         to_opt_u16(item(6), "completed", r.completed) && to_blobs(item(7), r.blobs);
}

// A Python bool, or NumPy's bool scalar.
bool is_bool_like(PyObject* o) {
  if (PyBool_Check(o)) return true;
  const char* name = Py_TYPE(o)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// owned(), then callback(...), then the conversion.
// REQUIRES: the interpreter lock is held
HandlerOutcome call_python(const HandlerInput& in) {
  PyRef verdict = PyRef::steal(PyObject_CallNoArgs(in.owned.get()));
  if (!verdict) return "the ownership check failed: " + take_exception_text();
  if (!is_bool_like(verdict.get())) {
    PyErr_Format(PyExc_TypeError, "owned() must return a bool, not %s", Py_TYPE(verdict.get())->tp_name);
    return "the ownership check failed: " + take_exception_text();
  }
  const int held = PyObject_IsTrue(verdict.get());
  if (held < 0) return "the ownership check failed: " + take_exception_text();
  if (held == 0) {
    HandlerResult fenced;
    fenced.status = static_cast<std::uint8_t>(proto::rpc::RpcStatus::fenced);
    fenced.error_type = "Fenced";
    fenced.message = "the member is held by a later tenure";
    return fenced;
  }

  // Each argument is made once the one before it was, so that a failure
  // reports its own exception.
  PyRef operation = PyRef::steal(PyUnicode_FromString(in.operation));
  if (!operation) return take_exception_text();
  PyRef method = in.method ? PyRef::steal(new_text(*in.method)) : PyRef::borrow(Py_None);
  if (!method) return take_exception_text();
  PyRef body = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(in.body->data()),
                                                      static_cast<Py_ssize_t>(in.body->size())));
  if (!body) return take_exception_text();
  PyRef caller = PyRef::steal(new_text(in.caller));
  if (!caller) return take_exception_text();
  PyRef request_id = PyRef::steal(new_text(in.request_id));
  if (!request_id) return take_exception_text();
  PyRef batch = in.batch ? PyRef::steal(PyLong_FromLong(*in.batch)) : PyRef::borrow(Py_None);
  if (!batch) return take_exception_text();
  // Passed straight from an array: no argument tuple, and no format string
  // parsed per request.
  PyObject* args[] = {operation.get(), method.get(), body.get(), caller.get(), request_id.get(), batch.get()};
  PyRef returned = PyRef::steal(PyObject_Vectorcall(in.callback.get(), args, std::size(args), nullptr));
  if (!returned) return take_exception_text();
  HandlerResult result;
  if (!to_result(returned.get(), result)) return take_exception_text();
  return result;
}

// One handler under the lock the caller holds; whatever call_python throws
// is answered here. A forced unwind (CPython ending this thread during
// finalization) passes through.
// REQUIRES: the interpreter lock is held
CORVANE_CATCHES_FORCED_UNWIND HandlerOutcome run_handler_locked(const HandlerInput& in) {
  try {
    fault_point(FaultPoint::handler);
    return call_python(in);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return std::string("the Python handler ran out of memory");
  } catch (const std::exception& e) {
    return std::string("the Python handler failed: ") + e.what();
  } catch (...) {
    return std::string("the Python handler failed: unknown exception");
  }
}

// The handler with the lock taken for it alone: the awaited road of
// dispatch(), which the server does not take (it starts requests with
// start()), kept as the service's interface describes it.
CORVANE_CATCHES_FORCED_UNWIND HandlerOutcome run_handler(const HandlerInput& in) {
  try {
    WorkerGil gil(WorkerGil::Kind::unbounded);
    // Taking the lock while the interpreter exits would end this thread
    // inside CPython; answer instead.
    if (!gil) return std::string("the Python interpreter is shutting down");
    drain_deferred_releases();
    return run_handler_locked(in);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return std::string("the Python handler failed: ") + e.what();
  }
}

ServiceResponse internal(std::string text) {
  return transport::error_response(proto::rpc::RpcStatus::internal, ServiceError::internal(std::move(text)));
}

ServiceResponse to_response(HandlerOutcome outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) return internal(std::move(*text));
  HandlerResult& r = std::get<HandlerResult>(outcome);
  if (r.status >= kFirstUnknownStatus) return internal("Python returned unknown RPC status " + std::to_string(r.status));
  ServiceResponse response;
  response.status = static_cast<proto::rpc::RpcStatus>(r.status);
  response.body = std::move(r.payload);
  response.blobs = std::move(r.blobs);
  response.batch_index = r.batch_index;
  response.completed = r.completed;
  if (r.status != 0) {
    response.error = proto::rpc::RpcError{std::move(r.error_type), std::move(r.message), std::move(r.traceback)};
  }
  return response;
}

std::string dispatch_failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("the Python dispatch worker failed: ") + e.what();
  } catch (...) {
    return "the Python dispatch worker failed: unknown exception";
  }
}

// A request waiting for a handler, and where its response goes.
struct QueuedRequest {
  HandlerInput in;
  transport::Responder responder;
};

// The requests of one server waiting for the interpreter lock, and the
// drainers that run them: a drainer is a job of the handler pool that
// takes the lock once and runs every request it finds queued, one after
// another, answering each from its own thread as it finishes. A hundred
// requests ready together cost one take of the lock, not a hundred threads
// each waking to take it in turn.
//
// A handler that blocks with the lock released (an Event.wait, a nested
// call) must not hold up the requests behind it, one of which may be what
// unblocks it: a drainer inside a handler does not count as free, and a
// drainer about to run a handler, or a request arriving, that leaves
// queued requests with no free drainer starts another first. While
// handlers keep the lock, the extra drainer waits for it and takes over
// at the interpreter's switch interval, not once per request.
class HandlerQueue final : public std::enable_shared_from_this<HandlerQueue> {
 public:
  // A reply body from this size on is encoded and written with the lock
  // released: the copy then costs other threads more than a hand-off.
  static constexpr std::size_t kRespondUnlockedBytes = 65536;

  explicit HandlerQueue(std::shared_ptr<core::BlockingPool> pool) : pool_(std::move(pool)) {}

  void push(QueuedRequest request) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(std::move(request));
      start = drainers_ == in_handler_;
      if (start) ++drainers_;
    }
    if (start) start_drainer();
  }

 private:
  struct Drainer final : core::detail::BlockingJob {
    explicit Drainer(std::shared_ptr<HandlerQueue> q) : queue(std::move(q)) {}
    void run() override {
      core::SignalMaskScope application(python_signal_mask());
      queue->drain();
    }
    void refuse(std::exception_ptr failure) override { queue->drainer_refused(failure); }
    std::shared_ptr<HandlerQueue> queue;
  };

  // The next request for a drainer, counted as in a handler; none when the
  // queue is empty, and then the drainer is gone from the count. Requests
  // left behind it with no free drainer get one before this handler runs:
  // it may block.
  std::optional<QueuedRequest> next() {
    std::optional<QueuedRequest> request;
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready_.empty()) {
        --drainers_;
        return std::nullopt;
      }
      request.emplace(std::move(ready_.front()));
      ready_.pop_front();
      ++in_handler_;
      start = !ready_.empty() && drainers_ == in_handler_;
      if (start) ++drainers_;
    }
    if (start) start_drainer();
    return request;
  }

  void left_handler() {
    std::lock_guard<std::mutex> lock(mutex_);
    --in_handler_;
  }

  // Every request queued now, for a drainer that cannot run them.
  std::deque<QueuedRequest> take_all_and_leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --drainers_;
    std::deque<QueuedRequest> all;
    all.swap(ready_);
    return all;
  }

  CORVANE_CATCHES_FORCED_UNWIND void drain() {
    // This drainer's place in the count is given up by next() (the queue
    // is empty) or take_all_and_leave() when it returns. CPython may end
    // the thread, by a forced unwind, wherever it takes the lock (the first
    // take, a deferred release, a handler, the take back after a large
    // reply): then the guard gives the place up and starts another drainer
    // for what is queued, so that no push counts on a thread that is gone.
    struct Place {
      HandlerQueue& queue;
      bool in_handler = false;
      bool given_up = false;
      ~Place() {
        if (given_up) return;
        if (in_handler) queue.left_handler();
        queue.restart_after_unwind();
      }
    } place{*this};
    WorkerGil gil(WorkerGil::Kind::unbounded);
    if (!gil) {
      // Taking the lock while the interpreter exits would end this thread
      // inside CPython; answer instead.
      std::deque<QueuedRequest> all = take_all_and_leave();
      place.given_up = true;
      for (QueuedRequest& r : all) r.responder.respond(internal("the Python interpreter is shutting down"));
      return;
    }
    drain_deferred_releases();
    for (;;) {
      std::optional<QueuedRequest> request = next();
      if (!request) {
        place.given_up = true;
        return;
      }
      place.in_handler = true;
      ServiceResponse response;
      try {
        // Exit may begin while this drainer holds the lock between two
        // requests (it lets the lock go at the switch interval): from then
        // on, as a fresh take of the lock would, answer instead of running.
        response = python_closing() ? internal("the Python interpreter is shutting down")
                                    : to_response(run_handler_locked(request->in));
      } catch (const abi::__forced_unwind&) {
        throw;  // the request's responder abandons it as it goes
      } catch (...) {
        response = internal(dispatch_failure_text(std::current_exception()));
      }
      if (core::this_pid() != pid_) end_forked_child();
      left_handler();
      place.in_handler = false;
      if (response.body.size() < kRespondUnlockedBytes) {
        // Written with the lock still held: the write never blocks, and
        // giving the lock away here would hand it to another drainer once
        // per request.
        request->responder.respond(std::move(response));
        continue;
      }
      // A large reply's encoding copies its body: other Python threads run
      // meanwhile.
      without_gil([&] { request->responder.respond(std::move(response)); });
    }
  }

  // The handler forked and this is the child coming back out of it: the
  // request, its connection and the queue are the parent's, which answers
  // them itself, and this thread, the child's only one, has nothing left to
  // run. The child ends as a Python thread's child does when that thread
  // returns: status 0, no destructor run over the parent's structures, and
  // Python's buffered output not flushed (the buffers may still hold what
  // the parent wrote before the fork, which the parent writes itself).
  [[noreturn]] static void end_forked_child() { ::_exit(0); }

  void restart_after_unwind() {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --drainers_;
      start = !ready_.empty() && drainers_ == in_handler_;
      if (start) ++drainers_;
    }
    if (start) start_drainer();
  }

  // Submits a drainer already counted in drainers_.
  void start_drainer() {
    try {
      pool_->submit_job(std::make_unique<Drainer>(shared_from_this()));
    } catch (...) {
      drainer_refused(std::current_exception());
    }
  }

  // The pool could not start a thread for a drainer: with no other drainer
  // left to run them, the queued requests are answered with the failure.
  void drainer_refused(std::exception_ptr failure) {
    std::deque<QueuedRequest> orphans;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --drainers_;
      if (drainers_ == 0) orphans.swap(ready_);
    }
    for (QueuedRequest& r : orphans) r.responder.respond(internal(dispatch_failure_text(failure)));
  }

  const std::shared_ptr<core::BlockingPool> pool_;
  // The process whose connections the queued requests came on.
  const std::uint32_t pid_ = core::this_pid();
  std::mutex mutex_;  // guards what follows; leaf
  std::deque<QueuedRequest> ready_;
  std::size_t drainers_ = 0;    // submitted and not yet gone
  std::size_t in_handler_ = 0;  // of those, inside a handler now
};

// The Service of every RpcServer made from Python.
class PythonService final : public transport::Service {
 public:
  PythonService(std::vector<std::string> methods, SharedPyObject callback, SharedPyObject owned,
                std::shared_ptr<core::BlockingPool> pool)
      : methods_(std::move(methods)),
        callback_(std::move(callback)),
        owned_(std::move(owned)),
        pool_(pool),
        queue_(std::make_shared<HandlerQueue>(std::move(pool))) {}

  const std::vector<std::string>& methods() const override { return methods_; }

 private:
  HandlerInput input_of(ServiceRequest request) const {
    return HandlerInput{request.operation == 1 ? "batch" : "call",
                        std::move(request.method),
                        std::move(request.body),
                        std::move(request.context.caller),
                        std::move(request.context.request_id),
                        request.batch,
                        callback_,
                        owned_};
  }

 public:
  // The awaited road: one pool job for this request. The server itself
  // starts requests with start() (the handler queue below).
  asio::awaitable<ServiceResponse> dispatch(ServiceRequest request) override {
    HandlerInput in = input_of(std::move(request));
    std::shared_ptr<core::BlockingPool> pool = pool_;
    auto job = core::run_blocking(*pool, [in = std::move(in), pool]() { return run_handler(in); });
    try {
      co_return to_response(co_await std::move(job));
    } catch (...) {
      co_return internal(dispatch_failure_text(std::current_exception()));
    }
  }

  // The drainer that runs the handler hands the response over itself: the
  // server writes the reply right there when the socket takes it, with no
  // hop back to the connection's loop.
  void start(ServiceRequest request, const asio::any_io_executor&, transport::Responder responder) override {
    queue_->push(QueuedRequest{input_of(std::move(request)), std::move(responder)});
  }

 private:
  const std::vector<std::string> methods_;
  const SharedPyObject callback_;
  const SharedPyObject owned_;
  const std::shared_ptr<core::BlockingPool> pool_;
  const std::shared_ptr<HandlerQueue> queue_;
};

// ---- the Python object -------------------------------------------------------

struct ServerObject {
  PyObject_HEAD
  std::string identity;
  std::uint16_t port;
  // Guards `server`: present from construction until close or abandon.
  // Held only to look at or take the server, never across its close, so
  // a handler of this server may call its methods while close() waits for
  // that handler. Taken with the interpreter lock released when another
  // thread holds it. Fork-aware (fork_lock.h): a thread of the parent may
  // hold it at fork() (waiting for the interpreter lock, or parked in a
  // collection that stats() started), and a child's abandon(), close() or
  // drop then takes it over instead of waiting for ever.
  ForkAwareLock mutex;
  std::unique_ptr<RpcServer> server;
};

ServerObject* as_server(PyObject* self) { return reinterpret_cast<ServerObject*>(self); }

// Locks `m`, first without waiting, else with the interpreter lock released.
// REQUIRES: the interpreter lock is held
std::unique_lock<ForkAwareLock> lock_releasing(ForkAwareLock& m) {
  std::unique_lock<ForkAwareLock> lock(m, std::try_to_lock);
  if (!lock.owns_lock()) without_gil([&] { lock.lock(); });
  return lock;
}

// Runs `close` (which closes and drops the server it holds) on a thread of
// its own, detached. False when no thread could be started (out of memory
// for its stack, say): `close` has not run, and the server is still the
// caller's, through whatever `close` shares with it. Never lets the server
// go with a failed start: that would close it right here, waiting for its
// handlers with the interpreter lock held, which a running handler needs
// to return.
template <class F>
bool close_on_own_thread(F close) {
  try {
    core::start_thread(std::move(close)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Closes and drops `server`, waiting for its connections and handlers with
// the interpreter lock released. On a handler thread the wait could be for
// the calling handler itself, and once interpreter exit has begun for a
// handler that nothing will ever wake, so the close is handed to a thread
// of its own and not waited for. With `interruptible`, the close runs on a
// thread of its own and the wait is in slices: a signal handler that raises
// ends the wait (false, with its exception set) and the close goes on
// without it. When no thread can be started, the close waits on this
// thread with the lock released (not interruptible then); on a handler
// thread, where that could be a wait for itself, the server is left open
// for good instead, and one stderr line says so.
// REQUIRES: the interpreter lock is held
bool close_server(std::unique_ptr<RpcServer> server, bool interruptible = false, bool at_exit = false) {
  if (!server) return true;
  // Shared with the closing thread, so that the server outlives a thread
  // that could not be started.
  auto held = std::make_shared<std::unique_ptr<RpcServer>>(std::move(server));
  auto close_held = [held] {
    (*held)->close();
    held->reset();
  };
  bool closed = false;  // by a thread of its own, waited for
  if (core::BlockingPool::in_pool_thread() || at_exit) {
    if (close_on_own_thread(close_held)) return true;
    if (core::BlockingPool::in_pool_thread()) {
      core::write_stderr_line("corvane: cannot start a thread to close an RPC server from its handler; it stays open");
      (void)held->release();
      return true;
    }
  } else if (interruptible) {
    auto done = std::make_shared<core::DoneFlag>();
    if (close_on_own_thread([close_held, done] {
          close_held();
          done->set();
        })) {
      if (wait_in_slices(std::nullopt, [&](membership::Millis slice) { return done->wait_for(slice); }) !=
          SlicedWait::done) {
        return false;
      }
      closed = true;
    }
  }
  if (!closed) without_gil(close_held);
  // The server let go of `callback` and `owned` without the interpreter
  // lock, so their references wait in the deferred queue: given up here,
  // a closed server keeps nothing alive (a script's globals, which its
  // callback's module holds, are then finalized at exit as usual).
  drain_deferred_releases();
  return true;
}

// "host:0", or "[host]:0" for a bare IPv6 address.
std::string listen_address(const std::string& host) {
  if (host.find(':') != std::string::npos && (host.empty() || host[0] != '[')) return "[" + host + "]:0";
  return host + ":0";
}

// The decimal port after the last ':' of `address` (an optional '+' first).
std::optional<std::uint16_t> port_of(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view digits(address);
  digits.remove_prefix(colon + 1);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

PyObject* server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("RpcServer", {
                                              {"identity", Conv::str},
                                              {"methods", Conv::str_list},
                                              {"callback", Conv::object},
                                              {"owned", Conv::object},
                                              {"host", Conv::str, true, 0, false, "0.0.0.0"},
                                              {"max_concurrency", Conv::opt_u64, true},
                                          });
  Args<6> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  drain_deferred_releases();
  std::string identity = a.get<std::string>(0);
  transport::server::ServerConfig config =
      transport::server::default_server_config(listen_address(a.get<std::string>(4)), identity);
  config.max_concurrency = a.get<std::optional<std::uint64_t>>(5);

  auto got = current_global();
  if (!got) {
    PyErr_SetString(PyExc_RuntimeError, got.error().c_str());
    return nullptr;
  }
  const std::shared_ptr<RpcGlobal> state = std::move(got).value();
  auto service = std::make_shared<PythonService>(std::move(a.get<std::vector<std::string>>(1)),
                                                 SharedPyObject::borrow(a.get<PyObject*>(2)),
                                                 SharedPyObject::borrow(a.get<PyObject*>(3)), state->handlers);
  auto started = RpcServer::start(std::move(config), std::move(service), *state->runtime);
  if (!started) {
    PyErr_SetString(PyExc_RuntimeError, started.error().display().c_str());
    return nullptr;
  }
  std::unique_ptr<RpcServer> server = std::move(started).value();
  const std::optional<std::uint16_t> port = port_of(server->address());
  if (!port) {
    close_server(std::move(server));
    PyErr_SetString(PyExc_RuntimeError, "native RPC listener returned no port");
    return nullptr;
  }
  PyObject* obj = type->tp_alloc(type, 0);  // new reference, or nullptr
  if (obj == nullptr) {
    close_server(std::move(server));
    return nullptr;
  }
  ServerObject* s = as_server(obj);
  new (&s->identity) std::string(std::move(identity));
  s->port = *port;
  new (&s->mutex) ForkAwareLock;
  new (&s->server) std::unique_ptr<RpcServer>(std::move(server));
  return obj;
}

void server_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; released below
  ServerObject* s = as_server(self);
  std::unique_ptr<RpcServer> server;
  {
    auto lock = lock_releasing(s->mutex);
    server = std::move(s->server);
  }
  // A server still open when exit began is released by the interpreter's
  // clean-up (a global of the script, say): that must not wait for a
  // handler that never returns.
  (void)close_server(std::move(server), false, python_closing() || Py_IsFinalizing());
  s->server.~unique_ptr<RpcServer>();
  s->mutex.~ForkAwareLock();
  s->identity.~basic_string();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* server_close(PyObject* self, PyObject*) {
  drain_deferred_releases();
  ServerObject* s = as_server(self);
  std::unique_ptr<RpcServer> server;
  {
    auto lock = lock_releasing(s->mutex);
    server = std::move(s->server);
  }
  // A second close, or stats() and abandon() meanwhile, find no server.
  if (!close_server(std::move(server), true)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* server_abandon(PyObject* self, PyObject*) {
  drain_deferred_releases();
  ServerObject* s = as_server(self);
  std::unique_ptr<RpcServer> server;
  {
    auto lock = lock_releasing(s->mutex);
    server = std::move(s->server);
  }
  // In the process that started it, abandoning is closing, and a close
  // waits for handlers that may need the interpreter lock: it goes the way
  // close() goes.
  if (server && server->started_in_this_process()) {
    if (!close_server(std::move(server), true)) return nullptr;
    Py_RETURN_NONE;
  }
  if (server) server->abandon();
  server.reset();
  Py_RETURN_NONE;
}

PyObject* server_stats(PyObject* self, PyObject*) {
  drain_deferred_releases();
  ServerObject* s = as_server(self);
  std::optional<transport::server::ServerStats> taken;
  {
    // Only the read under the lock: building the dict may run Python code
    // (a collection's finalizers), which may call this server's methods.
    auto lock = lock_releasing(s->mutex);
    if (s->server) taken = s->server->stats();
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !taken) return dict.release();
  const transport::server::ServerStats& st = *taken;
  const std::pair<const char*, std::uint64_t> fields[] = {
      {"calls", st.calls},
      {"refused", st.refused},
      {"connections_refused", st.connections_refused},
      {"failed", st.failed},
      {"in_flight", st.in_flight},
      {"peak_in_flight", st.peak_in_flight},
      {"busy_ms", st.busy_ms},
      {"connections", st.connections},
      {"frames_in_flight", st.frames_in_flight},
      {"small_frame_bytes", st.small_frame_bytes},
      {"bulk_frame_bytes", st.bulk_frame_bytes},
      {"unacked_blob_refs", st.unacked_blob_refs},
      {"unacked_blob_bytes", st.unacked_blob_bytes},
  };
  for (const auto& [key, value] : fields) {
    PyRef v = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* server_identity(PyObject* self, void*) {
  return new_text(as_server(self)->identity);
}

PyObject* server_port(PyObject* self, void*) { return PyLong_FromLong(as_server(self)->port); }

PyMethodDef g_methods[] = {
    {"close", method<server_close>(), METH_NOARGS,
     "close($self)\n--\n\nStop accepting, close every connection and wait until every running handler has "
     "finished. A second call returns at once."},
    {"abandon", method<server_abandon>(), METH_NOARGS,
     "abandon($self)\n--\n\nIn a forked child: close this process's copies of the server's sockets without "
     "touching the parent's server. In the process that started the server: close it, as close() does."},
    {"stats", method<server_stats>(), METH_NOARGS,
     "stats($self)\n--\n\nThe server's counters and budget usage as a dict of str to int; {} once closed."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getsets[] = {
    {"identity", entry<server_identity>, nullptr, "The identity requests must name in `to`.", nullptr},
    {"port", entry<server_port>, nullptr, "The bound TCP port.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, slot<server_new>()},
    {Py_tp_dealloc, slot<server_dealloc>()},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getsets},
    {Py_tp_doc,
     const_cast<char*>("RpcServer(identity, methods, callback, owned, host=\"0.0.0.0\", max_concurrency=None)\n--\n\n"
                       "An RPC server answering each request with owned() and then "
                       "callback(operation, method, payload, caller, request_id, batch_len), which returns "
                       "(status, payload, error_type, message, traceback, batch_index, completed, blobs).")},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "corvane._corvane.RpcServer",
    static_cast<int>(sizeof(ServerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

int install_rpc_server(PyObject* module) {
  return add_type(module, &g_spec, "RpcServer", &module_state().rpc_server);
}

}  // namespace corvane::python
