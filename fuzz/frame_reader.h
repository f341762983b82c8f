// The frame reader of proto/wire_io.h as a plain state machine, so that a
// synchronous driver can feed it scripted reads.
//
// It keeps the rules of read_frame_length / read_frame_body / read_frame,
// step for step: the prefix is read into a 4-byte buffer asking only for
// the bytes still missing; an end of stream with no prefix byte is a clean
// end, with 1 to 3 a truncated length; a zero or over-limit length is
// refused before any body buffer exists; the body buffer is allocated once
// at the declared length and each read asks only for the rest of it.
//
// The coroutine reader cannot be built by the fuzzing toolchain (clang 14
// with AddressSanitizer), so this copy stands in for it there; the
// differential test in tests/cpp/proto/fuzz_regressions_test.cc holds the
// two to the same outcomes on scripted streams.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "proto/wire.h"

namespace corvane::fuzz {

class FrameReader {
 public:
  enum class Step : std::uint8_t { kRead, kFrame, kEnd, kError };

  explicit FrameReader(std::uint64_t limit) : limit_(limit) {}

  // Where the next read must put its bytes: the prefix or body bytes still
  // missing, never more. REQUIRES: the last step was kRead.
  std::span<std::uint8_t> want() {
    if (!in_body_) return std::span(prefix_).subspan(got_);
    return std::span(body_).subspan(got_);
  }

  // Accounts for one read that put `n` bytes into want(); `ended` when the
  // stream reported its end (a read of 0 bytes counts as one).
  Step on_read(std::size_t n, bool ended) {
    got_ += n;
    if (!in_body_) {
      if (ended || n == 0) {
        if (got_ == 0) return Step::kEnd;
        if (got_ < proto::wire::kPrefixBytes) return fail(proto::wire::FrameError::truncated_length(got_));
      }
      if (got_ < proto::wire::kPrefixBytes) return Step::kRead;
      const std::uint32_t length = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) |
                                   (std::uint32_t{prefix_[2]} << 8) | std::uint32_t{prefix_[3]};
      if (length == 0) return fail(proto::wire::FrameError::zero_length());
      if (length > limit_) return fail(proto::wire::FrameError::too_large(length, limit_));
      body_.assign(length, 0);
      in_body_ = true;
      got_ = 0;
    } else if ((ended || n == 0) && got_ < body_.size()) {
      return fail(proto::wire::FrameError::truncated_body(body_.size(), got_));
    }
    return got_ < body_.size() ? Step::kRead : Step::kFrame;
  }

  // A read that failed with an I/O error.
  Step on_error(std::error_code ec) { return fail(proto::wire::FrameError::io(ec)); }

  // REQUIRES: the last step was kFrame / kError.
  proto::Bytes take_body() { return std::move(body_); }
  const proto::wire::FrameError& error() const { return *error_; }

 private:
  Step fail(proto::wire::FrameError e) {
    body_ = {};
    error_.emplace(std::move(e));
    return Step::kError;
  }

  const std::uint64_t limit_;
  std::array<std::uint8_t, proto::wire::kPrefixBytes> prefix_{};
  proto::Bytes body_;
  std::size_t got_ = 0;
  bool in_body_ = false;
  std::optional<proto::wire::FrameError> error_;
};

// The outcome of one read_frame: a body, a clean end (nullopt), or an error.
using FrameOutcome = Result<std::optional<proto::Bytes>, proto::wire::FrameError>;

// Reads one frame through `read_some(span) -> std::pair<std::error_code, std::size_t>`,
// whose error is `end` at the end of the stream.
template <class ReadSome>
FrameOutcome read_frame_sync(ReadSome&& read_some, std::uint64_t limit, std::error_code end) {
  FrameReader reader(limit);
  for (;;) {
    auto [ec, n] = read_some(reader.want());
    auto step = ec && ec != end ? reader.on_error(ec) : reader.on_read(n, ec == end);
    switch (step) {
      case FrameReader::Step::kRead:
        continue;
      case FrameReader::Step::kFrame:
        return std::optional<proto::Bytes>(reader.take_body());
      case FrameReader::Step::kEnd:
        return std::optional<proto::Bytes>();
      case FrameReader::Step::kError:
        return err(reader.error());
    }
  }
}

}  // namespace corvane::fuzz
