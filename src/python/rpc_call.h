// The checks the call functions make before anything goes on the wire, and
// the installers of the call part (rpc_call.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/msgpack.h"
#include "proto/result.h"
#include "proto/rpc.h"
#include "python/compat.h"

namespace corvane::python {

// The request of a call (method given) or a batch (length given), checked in
// order: exactly one of the two; then proto::rpc's rules, the ones the
// server applies too: the id (1 to 200 printable ASCII bytes); a method that
// starts with an ASCII letter and continues with letters, digits and
// underscores; a batch of at most 128. The first failure's text.
Result<proto::rpc::RpcRequest, std::string> make_request(std::string request_id, std::string caller,
                                                         std::string target, std::optional<std::string> method,
                                                         std::optional<std::uint16_t> batch, proto::Bytes payload);

// "host:port" as far as can be told without resolving: not empty, no white
// space around it, not a URL, a colon somewhere. The first failure's text.
Status<std::string> valid_endpoint(std::string_view endpoint);

// `text` as a quoted literal: double quotes around it, a backslash before
// each quote and backslash, escapes for control characters.
std::string quoted_literal(std::string_view text);

int install_rpc_outcome_types(PyObject* module);  // RpcOutcome, RpcCompletion, RpcCallTicket
int install_rpc_calls(PyObject* module);          // rpc_call_sync, rpc_call_async

}  // namespace corvane::python
