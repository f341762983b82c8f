// SharedBytes: an immutable byte buffer shared without copying (a request
// body, held by the request task and the Service at once).
#pragma once

#include <memory>

#include "proto/msgpack.h"

namespace corvane::transport {

using SharedBytes = std::shared_ptr<const proto::Bytes>;

}  // namespace corvane::transport
