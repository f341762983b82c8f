// rpc_call_sync and rpc_call_async, and the classes they hand back:
// RpcOutcome (what a call came to), RpcCompletion (one outcome handed to an
// asyncio loop, taken once) and RpcCallTicket (the cancel handle of an
// asynchronous call).
//
// Both functions check everything they can before the transport is
// involved, in a fixed order: argument types, the BlobRefs to keep alive,
// the request metadata (ValueError), then the endpoint (a not-delivered
// outcome, never an exception). A synchronous call releases the interpreter
// lock only while the transport delivers it. An asynchronous call is a task
// on the RPC runtime whose outcome is handed to the event loop with
// loop_.call_soon_threadsafe, under one take of the interpreter lock for
// all the outcomes ready at that moment, by a thread of the handler pool.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/thread_start.h"
#include "proto/rpc.h"
#include "python/args.h"
#include "python/barrier.h"
#include "python/blob.h"
#include "python/deferred_release.h"
#include "python/gil.h"
#include "python/interpreter_lock.h"
#include "python/module.h"
#include "python/module_state.h"
#include "python/pyref.h"
#include "python/rpc_call.h"
#include "python/rpc_state.h"
#include "transport/client/cancellation.h"
#include "transport/client/client.h"

namespace corvane::python {

namespace {

using proto::rpc::RpcOperation;
using proto::rpc::RpcRequest;
using transport::CallError;
using transport::client::CallCancellation;
using transport::client::CallResult;
using transport::client::ReceivedRpcReply;

constexpr std::uint8_t kOutcomeReply = 0;
constexpr std::uint8_t kOutcomeNotDelivered = 1;
constexpr std::uint8_t kOutcomeUnknown = 2;

}  // namespace

// ---- checks before the wire ---------------------------------------------------------

Result<RpcRequest, std::string> make_request(std::string request_id, std::string caller, std::string target,
                                             std::optional<std::string> method, std::optional<std::uint16_t> batch,
                                             proto::Bytes payload) {
  // Only a Python caller can name both or neither: on the wire the operation
  // says which of the two the request carries.
  if (method.has_value() == batch.has_value()) {
    return err(std::string("native RPC needs either a method or a batch length, but never both"));
  }
  if (auto id = proto::rpc::check_request_id(request_id); !id) return err(std::move(id).error());
  auto metadata =
      method ? proto::rpc::check_call_metadata(method, batch) : proto::rpc::check_batch_metadata(method, batch);
  if (!metadata) return err(std::move(metadata).error());
  // Built in place in the result: each field is moved once.
  const RpcOperation op = method ? RpcOperation::call : RpcOperation::batch;
  return RpcRequest{.id = std::move(request_id),
                    .from = std::move(caller),
                    .to = std::move(target),
                    .op = op,
                    .method = std::move(method),
                    .batch = batch,
                    .body = proto::Blob{std::move(payload)}};
}

namespace {

// One code point of UTF-8 text at `i` (advanced past it); malformed bytes
// count as one code point each (the text came from a Python str, so there
// are none).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = b0 >= 0xf0 ? 3 : b0 >= 0xe0 ? 2 : b0 >= 0xc0 ? 1 : 0;
  char32_t cp = b0 & (0x3f >> extra);
  while (extra-- > 0 && i < s.size()) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
  return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      default:
        // Control characters (C0, DEL, C1) and the line and paragraph
        // separators are written as escapes; other text stays as it is.
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

Status<std::string> valid_endpoint(std::string_view endpoint) {
  bool trimmed = !endpoint.empty();
  if (trimmed) {
    std::size_t i = 0;
    trimmed = !is_white_space(next_code_point(endpoint, i));
    // The last code point starts at the last byte that is not a
    // continuation byte.
    std::size_t last = endpoint.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(endpoint[last]) & 0xc0) == 0x80) --last;
    trimmed = trimmed && !is_white_space(next_code_point(endpoint, last));
  }
  if (!trimmed) return err(std::string("the native RPC endpoint must be a non-empty host:port"));
  if (endpoint.find("://") != std::string_view::npos) {
    return err("the method endpoint " + quoted_literal(endpoint) + " is a URL; native method RPC requires host:port");
  }
  if (endpoint.find(':') == std::string_view::npos) {
    return err("the method endpoint " + quoted_literal(endpoint) + " has no port; native method RPC requires host:port");
  }
  return Unit{};
}

namespace {

// ---- RpcOutcome -----------------------------------------------------------------------

struct OutcomeData {
  std::string message;
  std::optional<ReceivedRpcReply> reply;
  std::uint8_t kind = kOutcomeReply;
};

OutcomeData from_result(CallResult&& result) {
  OutcomeData o;
  if (result) {
    o.reply = std::move(result).value();
    return o;
  }
  CallError e = std::move(result).error();
  o.kind = e.kind() == CallError::Kind::NotDelivered ? kOutcomeNotDelivered : kOutcomeUnknown;
  o.message = e.text();
  return o;
}

OutcomeData not_delivered(std::string text) {
  OutcomeData o;
  o.kind = kOutcomeNotDelivered;
  o.message = std::move(text);
  return o;
}

struct OutcomeObject {
  PyObject_HEAD
  // Holding the reply holds its BlobRef acknowledgement: dropping the
  // object sends it.
  OutcomeData data;
};

OutcomeData& outcome_of(PyObject* self) { return reinterpret_cast<OutcomeObject*>(self)->data; }

// A new RpcOutcome object holding `data` (new reference, or nullptr).
PyObject* new_outcome(OutcomeData&& data) {
  PyTypeObject* type = module_state().rpc_outcome;
  PyObject* obj = type->tp_alloc(type, 0);  // new reference, or nullptr
  if (obj == nullptr) return nullptr;
  new (&outcome_of(obj)) OutcomeData(std::move(data));
  return obj;
}

void outcome_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; released below
  outcome_of(self).~OutcomeData();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

PyObject* opt_u16(const std::optional<std::uint16_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLong(*v);
}

const proto::rpc::RpcError* error_record(const OutcomeData& o) {
  return o.reply && o.reply->reply.error ? &*o.reply->reply.error : nullptr;
}

PyObject* outcome_kind(PyObject* self, void*) { return PyLong_FromLong(outcome_of(self).kind); }
PyObject* outcome_request_id(PyObject* self, void*) {
  const OutcomeData& o = outcome_of(self);
  return text(o.reply ? o.reply->reply.id : std::string());
}
PyObject* outcome_status(PyObject* self, void*) {
  const OutcomeData& o = outcome_of(self);
  if (!o.reply) Py_RETURN_NONE;
  return PyLong_FromLong(static_cast<long>(o.reply->reply.status));
}
PyObject* outcome_error_type(PyObject* self, void*) {
  const auto* e = error_record(outcome_of(self));
  return text(e ? e->type : std::string());
}
PyObject* outcome_message(PyObject* self, void*) {
  const OutcomeData& o = outcome_of(self);
  const auto* e = error_record(o);
  return text(e ? e->message : o.message);
}
PyObject* outcome_traceback(PyObject* self, void*) {
  const auto* e = error_record(outcome_of(self));
  return text(e ? e->traceback : std::string());
}
PyObject* outcome_batch_index(PyObject* self, void*) {
  const OutcomeData& o = outcome_of(self);
  return o.reply ? opt_u16(o.reply->reply.batch_index) : Py_NewRef(Py_None);
}
PyObject* outcome_completed(PyObject* self, void*) {
  const OutcomeData& o = outcome_of(self);
  return o.reply ? opt_u16(o.reply->reply.completed) : Py_NewRef(Py_None);
}
PyObject* outcome_payload(PyObject* self, void*) {
  const OutcomeData& o = outcome_of(self);
  if (!o.reply) return PyBytes_FromStringAndSize(nullptr, 0);
  const proto::Bytes& body = o.reply->reply.body.bytes;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(body.data()), static_cast<Py_ssize_t>(body.size()));
}

PyGetSetDef g_outcome_getsets[] = {
    {"kind", entry<outcome_kind>, nullptr,
     "RPC_OUTCOME_REPLY (0), RPC_OUTCOME_NOT_DELIVERED (1) or RPC_OUTCOME_UNKNOWN (2).", nullptr},
    {"request_id", entry<outcome_request_id>, nullptr, "The reply's id; empty without a reply.", nullptr},
    {"status", entry<outcome_status>, nullptr, "The reply's RPC_STATUS_* number; None without a reply.", nullptr},
    {"error_type", entry<outcome_error_type>, nullptr, "The type of the reply's error record, or empty.", nullptr},
    {"message", entry<outcome_message>, nullptr,
     "The message of the reply's error record; otherwise the outcome's own text (empty for a reply).", nullptr},
    {"traceback", entry<outcome_traceback>, nullptr, "The traceback of the reply's error record, or empty.", nullptr},
    {"batch_index", entry<outcome_batch_index>, nullptr, "The reply's batch_index, or None.", nullptr},
    {"completed", entry<outcome_completed>, nullptr, "The reply's completed count, or None.", nullptr},
    {"payload", entry<outcome_payload>, nullptr, "A copy of the reply's body; empty without a reply.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_outcome_slots[] = {
    {Py_tp_new, slot<no_constructor>()},
    {Py_tp_dealloc, slot<outcome_dealloc>()},
    {Py_tp_getset, g_outcome_getsets},
    {Py_tp_doc, const_cast<char*>("What one RPC call came to: a reply, not delivered, or outcome unknown.")},
    {0, nullptr},
};

PyType_Spec g_outcome_spec = {"corvane._corvane.RpcOutcome", static_cast<int>(sizeof(OutcomeObject)), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_outcome_slots};

// ---- RpcCompletion --------------------------------------------------------------------

struct CompletionObject {
  PyObject_HEAD
  // Guards `outcome`, emptied by the first resolve. Leaf.
  std::mutex mutex;
  std::optional<OutcomeData> outcome;
};

CompletionObject* as_completion(PyObject* self) { return reinterpret_cast<CompletionObject*>(self); }

PyObject* new_completion(OutcomeData data) {
  PyTypeObject* type = module_state().rpc_completion;
  PyObject* obj = type->tp_alloc(type, 0);  // new reference, or nullptr
  if (obj == nullptr) return nullptr;
  CompletionObject* c = as_completion(obj);
  new (&c->mutex) std::mutex;
  new (&c->outcome) std::optional<OutcomeData>(std::move(data));
  return obj;
}

void completion_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; released below
  CompletionObject* c = as_completion(self);
  c->outcome.~optional<OutcomeData>();
  c->mutex.~mutex();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* completion_resolve(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("resolve", {{"_reusable", Conv::flag}});
  Args<1> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  CompletionObject* c = as_completion(self);
  std::optional<OutcomeData> taken;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    taken.swap(c->outcome);
  }
  if (!taken) {
    PyErr_SetString(PyExc_RuntimeError, "native RPC completion was already resolved");
    return nullptr;
  }
  return new_outcome(std::move(*taken));
}

PyMethodDef g_completion_methods[] = {
    {"resolve", method<completion_resolve>(), METH_VARARGS | METH_KEYWORDS,
     "resolve($self, _reusable)\n--\n\nThe call's RpcOutcome; only once."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_completion_slots[] = {
    {Py_tp_new, slot<no_constructor>()},
    {Py_tp_dealloc, slot<completion_dealloc>()},
    {Py_tp_methods, g_completion_methods},
    {Py_tp_doc, const_cast<char*>("The outcome of an asynchronous RPC call, handed to its event loop; "
                                  "resolve() takes it once.")},
    {0, nullptr},
};

PyType_Spec g_completion_spec = {"corvane._corvane.RpcCompletion", static_cast<int>(sizeof(CompletionObject)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_completion_slots};

// ---- RpcCallTicket --------------------------------------------------------------------

// What an asynchronous call's task and its ticket share: the call's cancel
// token. Nothing joins the task: it ends on its own, at once once cancelled.
struct TicketObject {
  PyObject_HEAD
  std::shared_ptr<CallCancellation> cancellation;
};

TicketObject* as_ticket(PyObject* self) { return reinterpret_cast<TicketObject*>(self); }

// Cancels the call: the cancelled flag keeps the task from delivering, and
// a call bound to a connection is abandoned there, so a suspended task's
// transport call ends at once and the task ends with it. Never blocks.
void ticket_stop(TicketObject* t) { t->cancellation->cancel(); }

void ticket_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);  // borrowed; released below
  TicketObject* t = as_ticket(self);
  ticket_stop(t);
  t->cancellation.~shared_ptr<CallCancellation>();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* ticket_cancel(PyObject* self, PyObject*) {
  ticket_stop(as_ticket(self));
  Py_RETURN_NONE;
}

PyMethodDef g_ticket_methods[] = {
    {"cancel", method<ticket_cancel>(), METH_NOARGS,
     "cancel($self)\n--\n\nCancel the call; its callback is not called unless the delivery had begun."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_ticket_slots[] = {
    {Py_tp_new, slot<no_constructor>()},
    {Py_tp_dealloc, slot<ticket_dealloc>()},
    {Py_tp_methods, g_ticket_methods},
    {Py_tp_doc, const_cast<char*>("The handle of an asynchronous RPC call; dropping it cancels the call.")},
    {0, nullptr},
};

PyType_Spec g_ticket_spec = {"corvane._corvane.RpcCallTicket", static_cast<int>(sizeof(TicketObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_ticket_slots};

// ---- the calls ------------------------------------------------------------------------

// New handles on the blobs of `owners` (None: none), in order; false with
// the exception set at the first that fails.
bool clone_blob_owners(PyObject* owners, std::vector<transport::blob::BlobRef>& out) {
  if (owners == nullptr || owners == Py_None) return true;
  return clone_blob_refs(owners, "argument 'blob_owners':", out);
}

std::chrono::nanoseconds exact_ms(std::uint64_t ms) {
  // Whole seconds plus the remaining milliseconds: exact for every u64.
  const auto secs = std::chrono::seconds(static_cast<std::int64_t>(ms / 1000));
  const auto rest = std::chrono::milliseconds(static_cast<std::int64_t>(ms % 1000));
  // Beyond what nanoseconds hold, the transport saturates anyway.
  if (ms / 1000 >= static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000000000) - 1) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(secs) + rest;
}

proto::Bytes copy_bytes(proto::ByteView v) { return proto::Bytes(v.begin(), v.end()); }

// The request the call functions build from their converted arguments
// (false: the ValueError is set). Handed back in make_request's own result,
// which the caller moves the request out of once.
Result<RpcRequest, std::string> request_or_raise(std::string&& id, std::string&& caller, std::string&& target,
                                                 std::optional<std::string>&& method,
                                                 std::optional<std::uint64_t> batch, proto::Bytes payload) {
  std::optional<std::uint16_t> batch16;
  if (batch) batch16 = *batch > 0xffff ? 0xffff : static_cast<std::uint16_t>(*batch);
  auto made = make_request(std::move(id), std::move(caller), std::move(target), std::move(method), batch16,
                           std::move(payload));
  if (!made) PyErr_SetString(PyExc_ValueError, made.error().c_str());
  return made;
}

std::shared_ptr<RpcGlobal> global_or_raise() {
  auto got = current_global();
  if (!got) {
    PyErr_SetString(PyExc_RuntimeError, got.error().c_str());
    return nullptr;
  }
  return std::move(got).value();
}

const Signature& call_signature(bool async) {
  // batch_len: None or 0 to 65535 (OverflowError above).
  static const Signature sync_sig("rpc_call_sync", {
                                                       {"endpoint", Conv::str},
                                                       {"request_id", Conv::str},
                                                       {"caller", Conv::str},
                                                       {"target", Conv::str},
                                                       {"payload", Conv::bytes_like},
                                                       {"timeout_ms", Conv::u64},
                                                       {"method", Conv::opt_str, true},
                                                       {"batch_len", Conv::opt_u16, true},
                                                       {"blob_owners", Conv::object, true},
                                                   });
  static const Signature async_sig("rpc_call_async", {
                                                         {"loop_", Conv::object},
                                                         {"callback", Conv::object},
                                                         {"endpoint", Conv::str},
                                                         {"request_id", Conv::str},
                                                         {"caller", Conv::str},
                                                         {"target", Conv::str},
                                                         {"payload", Conv::bytes_like},
                                                         {"timeout_ms", Conv::u64},
                                                         {"method", Conv::opt_str, true},
                                                         {"batch_len", Conv::opt_u16, true},
                                                         {"blob_owners", Conv::object, true},
                                                     });
  return async ? async_sig : sync_sig;
}

// Where a synchronous call's task leaves its result for the waiting caller.
PyObject* rpc_call_sync(PyObject*, PyObject* args, PyObject* kwargs) {
  Args<9> a;
  if (!a.parse(call_signature(false), args, kwargs)) return nullptr;
  // The payload is borrowed from a bytes or bytearray: copied before any
  // Python code runs (a deferred release, the blob owners' sequence), which
  // may resize a bytearray and free what the view points at.
  proto::Bytes payload = copy_bytes(a.get<proto::ByteView>(4));
  drain_deferred_releases();
  std::vector<transport::blob::BlobRef> blobs;
  if (!clone_blob_owners(a.get<PyObject*>(8), blobs)) return nullptr;
  auto request = request_or_raise(std::move(a.get<std::string>(1)), std::move(a.get<std::string>(2)),
                                  std::move(a.get<std::string>(3)), std::move(a.get<std::optional<std::string>>(6)),
                                  a.get<std::optional<std::uint64_t>>(7), std::move(payload));
  if (!request) return nullptr;
  std::string endpoint = std::move(a.get<std::string>(0));
  if (auto ok = valid_endpoint(endpoint); !ok) return new_outcome(not_delivered(std::move(ok).error()));
  const std::shared_ptr<RpcGlobal> state = global_or_raise();
  if (!state) return nullptr;
  // The calling thread writes its request and reads its reply itself when
  // the connection lets it, with the interpreter lock released. Every
  // slice of the wait it takes the lock back for a moment to run signal
  // handlers: one that raises (Ctrl-C) cancels the call, whose outcome is
  // then dropped.
  PyThreadState* const self = PyThreadState_Get();
  bool raised = false;
  const transport::client::CallInterrupt interrupted = [&] {
    PyEval_RestoreThread(self);
    raised = PyErr_CheckSignals() < 0;
    (void)PyEval_SaveThread();
    return raised;
  };
  const std::chrono::nanoseconds timeout = exact_ms(a.get<std::uint64_t>(5));
  CallResult result = without_gil([&] {
    return state->client.request_delivery(std::move(*request), std::move(endpoint), timeout, std::move(blobs),
                                          interrupted);
  });
  if (raised) return nullptr;
  return new_outcome(from_result(std::move(result)));
}

// Everything an asynchronous call's task owns.
struct AsyncCall {
  RpcRequest request;
  std::string endpoint;
  std::vector<transport::blob::BlobRef> blobs;
  std::optional<std::string> endpoint_error;
  transport::client::Client client;
  std::shared_ptr<CallCancellation> cancellation;
  SharedPyObject loop;
  SharedPyObject callback;
  std::chrono::nanoseconds timeout;
  // Where the hand-over to Python runs (the handler pool): never on the
  // loop that finished the call.
  std::shared_ptr<core::BlockingPool> hand_over_pool;
};

// One asynchronous outcome on its way to its event loop.
struct ReadyOutcome {
  SharedPyObject loop;
  SharedPyObject callback;
  std::shared_ptr<CallCancellation> cancellation;
  OutcomeData outcome;
  ReadyOutcome* next = nullptr;
};

// Outcomes waiting for the interpreter lock, newest first, pushed by any
// runtime thread; and whether a thread is handing them to Python. Both are
// lock-free, so a forked child never waits for a parent's thread; the
// child's at-fork handler starts them afresh (the parent's entries leak).
std::atomic<ReadyOutcome*> g_ready{nullptr};
std::atomic<bool> g_handing_over{false};

void reset_ready_after_fork() {
  g_ready.store(nullptr);
  g_handing_over.store(false);
}

// Hands a batch (newest first) to Python under one take of the interpreter
// lock: for each call not cancelled meanwhile, a new RpcCompletion and
// `loop_.call_soon_threadsafe(callback, completion)`, whatever either raises
// discarded. Once exit has begun the rest of the batch is dropped. `kind`
// is unbounded on a thread of the handler pool: the user's method may block
// for ever (a queue nobody drains), and exit, which waits for every bounded
// take, would then never end. A loop's thread, which must not be ended
// inside Python, takes it bounded.
void hand_over(ReadyOutcome* newest_first, WorkerGil::Kind kind) {
  ReadyOutcome* oldest_first = nullptr;
  while (newest_first != nullptr) {
    ReadyOutcome* r = newest_first;
    newest_first = r->next;
    r->next = oldest_first;
    oldest_first = r;
  }
  WorkerGil gil(kind);
  // Without the lock the references are released through the deferred
  // queue; with it, at once.
  if (gil) drain_deferred_releases();
  // The method's name, made once for the batch (without it, no outcome can
  // be handed over: each is dropped below, as a failed call's is).
  PyRef name;
  if (gil) {
    name = PyRef::steal(PyUnicode_InternFromString("call_soon_threadsafe"));
    if (!name) PyErr_Clear();
  }
  while (oldest_first != nullptr) {
    std::unique_ptr<ReadyOutcome> r(oldest_first);
    oldest_first = r->next;
    // After rpc_shutdown() (which clears the flag under the lock) nothing
    // more reaches Python, however late an outcome was queued.
    if (!name || python_closing() || !g_python_alive.load(std::memory_order_relaxed) ||
        r->cancellation->cancelled()) {
      continue;
    }
    try {
      PyRef completion = PyRef::steal(new_completion(std::move(r->outcome)));
      PyRef returned;
      if (completion) {
        // loop_.call_soon_threadsafe(callback, completion), with no argument
        // tuple built for it.
        PyObject* args[] = {r->loop.get(), r->callback.get(), completion.get()};
        returned = PyRef::steal(PyObject_VectorcallMethod(name.get(), args, 3, nullptr));
      }
    } catch (const std::exception&) {
      // A completion that cannot be built is dropped, as a refused one is.
    }
    PyErr_Clear();  // one call's failure is not the next one's
  }
}

// Hands over everything queued until the queue stays empty; the caller has
// set g_handing_over, and this clears it.
void hand_over_queued(WorkerGil::Kind kind) {
  struct Done {
    ~Done() { g_handing_over.store(false); }
  };
  for (;;) {
    {
      Done done;
      while (ReadyOutcome* batch = g_ready.exchange(nullptr)) hand_over(batch, kind);
    }
    // An outcome queued after the last look, by a thread that saw this one
    // still handing over, is not left behind.
    if (g_ready.load() == nullptr) return;
    bool idle = false;
    if (!g_handing_over.compare_exchange_strong(idle, true)) return;  // another thread took it
  }
}

// The hand-over as a job of the handler pool, or, when the pool cannot run
// it, on the thread that queued the outcome.
struct HandOverJob final : core::detail::BlockingJob {
  void run() override {
    core::SignalMaskScope application(python_signal_mask());
    hand_over_queued(WorkerGil::Kind::unbounded);
  }
  void refuse(std::exception_ptr) override { hand_over_queued(WorkerGil::Kind::bounded); }
};

// Queues `call`'s outcome for its event loop. The first thread to find no
// hand-over under way starts one on the handler pool, which hands over
// everything queued until the queue stays empty: completions that are
// ready together share one take of the interpreter lock instead of one
// take each, and the loop that finished the call never waits for the lock
// (while it would, its other connections would wait too).
void deliver(SharedPyObject loop, SharedPyObject callback, std::shared_ptr<CallCancellation> cancellation,
             const std::shared_ptr<core::BlockingPool>& hand_over_pool, OutcomeData outcome) {
  // A call not to be delivered (cancelled, or after rpc_shutdown())
  // releases its Python references here, without the interpreter lock:
  // through the deferred queue. A delivered one's move along: their last
  // release is then the hand-over's, with the interpreter lock held.
  if (cancellation->cancelled() || !g_python_alive.load(std::memory_order_relaxed)) return;
  auto* ready = new ReadyOutcome{std::move(loop), std::move(callback), std::move(cancellation), std::move(outcome)};
  ready->next = g_ready.load();
  while (!g_ready.compare_exchange_weak(ready->next, ready)) {
  }
  bool idle = false;
  if (!g_handing_over.compare_exchange_strong(idle, true)) return;  // the thread handing over takes it
  try {
    hand_over_pool->submit_job(std::make_unique<HandOverJob>());
  } catch (...) {
    hand_over_queued(WorkerGil::Kind::bounded);  // the flag is set: nobody else would ever clear it
  }
}

asio::awaitable<void> call_task(AsyncCall call) {
  OutcomeData outcome;
  if (call.endpoint_error) {
    outcome = not_delivered(std::move(*call.endpoint_error));
  } else {
    auto op = call.client.request_with_blob_owners_cancellable_async(std::move(call.request), std::move(call.endpoint),
                                                                     call.timeout, std::move(call.blobs),
                                                                     call.cancellation);
    CallResult result = co_await std::move(op);
    outcome = from_result(std::move(result));
  }
  deliver(std::move(call.loop), std::move(call.callback), std::move(call.cancellation), call.hand_over_pool,
          std::move(outcome));
}

// Starts `call`'s task on `loop`, its own thread. A task that cannot be made
// (no memory for its frames) still gives the call an outcome, not delivered,
// as every call gets one.
void start_on_loop(core::Loop& loop, AsyncCall call) {
  SharedPyObject event_loop = call.loop;
  SharedPyObject callback = call.callback;
  std::shared_ptr<CallCancellation> cancellation = call.cancellation;
  std::shared_ptr<core::BlockingPool> hand_over_pool = call.hand_over_pool;
  std::string failure;
  try {
    loop.spawn(call_task(std::move(call)), "an asynchronous RPC call");
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  deliver(std::move(event_loop), std::move(callback), std::move(cancellation), hand_over_pool,
          not_delivered("the call could not be started: " + failure));
}

// Whether `loop` can ever be handed an outcome; raises TypeError when not.
// Any object that has the method will do (a stand-in for an asyncio loop
// included); one without it would have every outcome dropped unseen on a
// worker thread, where the hand-over's errors are discarded.
bool check_event_loop(PyObject* loop) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
  if (method && PyCallable_Check(method.get())) return true;
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "argument 'loop_': '%s' object has no callable call_soon_threadsafe",
               Py_TYPE(loop)->tp_name);
  return false;
}

PyObject* rpc_call_async(PyObject*, PyObject* args, PyObject* kwargs) {
  Args<11> a;
  if (!a.parse(call_signature(true), args, kwargs)) return nullptr;
  proto::Bytes payload = copy_bytes(a.get<proto::ByteView>(6));  // before any Python code runs
  if (!check_event_loop(a.get<PyObject*>(0))) return nullptr;
  drain_deferred_releases();
  std::vector<transport::blob::BlobRef> blobs;
  if (!clone_blob_owners(a.get<PyObject*>(10), blobs)) return nullptr;
  auto request = request_or_raise(std::move(a.get<std::string>(3)), std::move(a.get<std::string>(4)),
                                  std::move(a.get<std::string>(5)), std::move(a.get<std::optional<std::string>>(8)),
                                  a.get<std::optional<std::uint64_t>>(9), std::move(payload));
  if (!request) return nullptr;
  std::shared_ptr<RpcGlobal> state = global_or_raise();
  if (!state) return nullptr;
  auto cancellation = CallCancellation::create();
  std::string endpoint = std::move(a.get<std::string>(2));
  std::optional<std::string> endpoint_error;
  if (auto ok = valid_endpoint(endpoint); !ok) endpoint_error = std::move(ok).error();

  PyTypeObject* type = module_state().rpc_call_ticket;
  PyRef ticket = PyRef::steal(type->tp_alloc(type, 0));
  if (!ticket) return nullptr;
  TicketObject* t = as_ticket(ticket.get());
  new (&t->cancellation) std::shared_ptr<CallCancellation>(cancellation);

  auto [event_loop, callback] = SharedPyObject::borrow_pair(a.get<PyObject*>(0), a.get<PyObject*>(1));
  AsyncCall call{std::move(*request),
                 std::move(endpoint),
                 std::move(blobs),
                 std::move(endpoint_error),
                 state->client,
                 std::move(cancellation),
                 std::move(event_loop),
                 std::move(callback),
                 exact_ms(a.get<std::uint64_t>(7)),
                 state->handlers};
  // The task is made on the loop that runs it, so that its coroutine frames
  // are allocated and freed by one thread (freed by another, each one took
  // the allocator's shared slow path, under its lock, on this thread; the
  // call's own fields still come from here), and calls started together
  // from the event loop share one post, to a loop that is awake where one
  // is (this thread holds the interpreter lock while it wakes one).
  core::Loop& loop = state->runtime->awake_loop();
  loop.post_batched([&loop, call = std::move(call)]() mutable { start_on_loop(loop, std::move(call)); });
  return ticket.release();
}

PyMethodDef g_sync = {"rpc_call_sync", method<rpc_call_sync>(), METH_VARARGS | METH_KEYWORDS,
                      "rpc_call_sync(endpoint, request_id, caller, target, payload, timeout_ms, method=None, "
                      "batch_len=None, blob_owners=None)\n--\n\n"};
PyMethodDef g_async = {"rpc_call_async", method<rpc_call_async>(), METH_VARARGS | METH_KEYWORDS,
                       "rpc_call_async(loop_, callback, endpoint, request_id, caller, target, payload, timeout_ms, "
                       "method=None, batch_len=None, blob_owners=None)\n--\n\n"};

}  // namespace

int install_rpc_outcome_types(PyObject* module) {
  ModuleState& ms = module_state();
  if (add_type(module, &g_outcome_spec, "RpcOutcome", &ms.rpc_outcome) < 0) return -1;
  if (add_type(module, &g_completion_spec, "RpcCompletion", &ms.rpc_completion) < 0) return -1;
  return add_type(module, &g_ticket_spec, "RpcCallTicket", &ms.rpc_call_ticket);
}

int install_rpc_calls(PyObject* module) {
  static const bool fork_handler = [] {
    (void)pthread_atfork(nullptr, nullptr, reset_ready_after_fork);
    return true;
  }();
  (void)fork_handler;
  if (add_export(module, g_sync.ml_name, PyCFunction_NewEx(&g_sync, nullptr, nullptr)) < 0) return -1;
  return add_export(module, g_async.ml_name, PyCFunction_NewEx(&g_async, nullptr, nullptr));
}

}  // namespace corvane::python
