// A synchronous driver of the frame codec's reader (proto::wire::FrameReader),
// the same state machine the coroutine reads of net/wire_io.h drive, so
// that the fuzzer can feed it scripted reads without Asio's coroutine code
// (which clang 14 cannot build under AddressSanitizer).
#pragma once

#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "net/io_error.h"
#include "proto/wire.h"

namespace corvane::fuzz {

// The outcome of one read_frame: a body, a clean end (nullopt), or an error.
using FrameOutcome = Result<std::optional<proto::Bytes>, proto::wire::FrameError>;

// Reads one frame through `read_some(span) -> std::pair<std::error_code, std::size_t>`,
// whose error is `end` at the end of the stream.
template <class ReadSome>
FrameOutcome read_frame_sync(ReadSome&& read_some, std::uint64_t limit, std::error_code end) {
  using Step = proto::wire::FrameReader::Step;
  proto::wire::FrameReader reader(limit);
  for (;;) {
    auto [ec, n] = read_some(reader.want());
    auto step = ec && ec != end ? reader.on_error(ec, net::io_error_text(ec)) : reader.on_read(n, ec == end);
    if (step == Step::kLength) step = reader.start_body();
    switch (step) {
      case Step::kRead:
      case Step::kLength:
        continue;
      case Step::kFrame:
        return std::optional<proto::Bytes>(reader.take_body());
      case Step::kEnd:
        return std::optional<proto::Bytes>();
      case Step::kError:
        return err(reader.take_error());
    }
  }
}

}  // namespace corvane::fuzz
