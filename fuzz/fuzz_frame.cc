// The frame reader over a scripted byte stream, against a reference
// splitter that sees the whole stream at once.
//
// Input: [limit hi][limit lo][read script][fault] then the stream bytes.
//  - limit: the reader's limit (kept small: a body is allocated at its
//    declared length once that passes the limit);
//  - read script: 0 lets each read take all it asks for; otherwise each read
//    takes 1 to that many bytes, chosen by a small generator;
//  - fault: 0 for none; otherwise the stream fails with a connection reset
//    when a read starts at offset fault - 1 (if the stream reaches it).
// Checked: frame after frame, the reader yields exactly the reference's
// bodies and then its clean end or its error (kind, fields and display
// text); every read stays inside the frame being read; and after an error
// the stream stands where the rules say (after the prefix for a refused
// length, at the fault, or at the end).
#include <cerrno>

#include "frame_reader.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;
using proto::ByteView;
using proto::wire::FrameError;
using Kind = FrameError::Kind;

struct Expected {
  std::vector<ByteView> frames;
  std::optional<FrameError> error;  // none: a clean end after the frames
  std::vector<std::size_t> frame_ends;  // stream offset where each frame (and the last attempt) may read up to
  std::size_t final_position = 0;
};

// Splits `stream` the way the rules describe. `stop` is where the stream
// yields no more bytes: its length, or the fault offset (`fault` set).
Expected split(ByteView stream, std::size_t stop, bool fault, std::uint64_t limit, std::error_code fault_code) {
  Expected e;
  std::size_t at = 0;
  for (;;) {
    std::size_t left = stop - at;
    if (left < proto::wire::kPrefixBytes) {
      e.frame_ends.push_back(at + proto::wire::kPrefixBytes);
      e.final_position = stop;
      if (fault) {
        e.error = net::frame_io_error(fault_code);
      } else if (left > 0) {
        e.error = FrameError::truncated_length(left);
      }
      return e;
    }
    std::uint32_t length = (std::uint32_t{stream[at]} << 24) | (std::uint32_t{stream[at + 1]} << 16) |
                           (std::uint32_t{stream[at + 2]} << 8) | std::uint32_t{stream[at + 3]};
    if (length == 0 || length > limit) {
      e.frame_ends.push_back(at + proto::wire::kPrefixBytes);
      e.final_position = at + proto::wire::kPrefixBytes;
      e.error = length == 0 ? FrameError::zero_length() : FrameError::too_large(length, limit);
      return e;
    }
    std::size_t end = at + proto::wire::kPrefixBytes + length;
    e.frame_ends.push_back(end);
    if (end > stop) {
      e.final_position = stop;
      e.error = fault ? net::frame_io_error(fault_code)
                      : FrameError::truncated_body(length, stop - at - proto::wire::kPrefixBytes);
      return e;
    }
    e.frames.push_back(stream.subspan(at + proto::wire::kPrefixBytes, length));
    at = end;
  }
}

// The text each case must show, built from the documented templates.
std::string documented_text(const FrameError& e) {
  switch (e.kind()) {
    case Kind::Io:
      return "Connection reset by peer (os error " + std::to_string(ECONNRESET) + ")";
    case Kind::TruncatedLength:
      return "length prefix ended after " + std::to_string(e.read()) + " of 4 bytes";
    case Kind::ZeroLength:
      return "a zero-length frame is not a MessagePack envelope";
    case Kind::TooLarge:
      return "frame declares " + std::to_string(e.length()) + " bytes, over the " + std::to_string(e.limit()) +
             "-byte limit";
    case Kind::TruncatedBody:
      return "frame body ended after " + std::to_string(e.read()) + " of " + std::to_string(e.expected()) +
             " bytes";
    default:
      return "(no reader error has this kind)";
  }
}

bool same_error(const FrameError& a, const FrameError& b) {
  return a.kind() == b.kind() && a.read() == b.read() && a.length() == b.length() && a.limit() == b.limit() &&
         a.expected() == b.expected() && a.io_code() == b.io_code() && a.display() == b.display();
}

// A stream that hands out scripted short reads and fails at a fault offset.
class ScriptedStream {
 public:
  ScriptedStream(ByteView bytes, std::uint8_t script, std::optional<std::size_t> fault)
      : bytes_(bytes), script_(script), rng_(script * 2654435761u + 1), fault_(fault) {}

  static std::error_code end() { return std::make_error_code(std::errc::no_message_available); }
  static std::error_code reset() { return {ECONNRESET, std::system_category()}; }

  std::pair<std::error_code, std::size_t> read_some(std::span<std::uint8_t> want) {
    FUZZ_CHECK(!want.empty(), "a read asked for no bytes at offset " + std::to_string(pos_));
    FUZZ_CHECK(pos_ + want.size() <= bound_,
               "a read asked past the frame: offset " + std::to_string(pos_) + ", " + std::to_string(want.size()) +
                   " bytes, frame ends at " + std::to_string(bound_));
    if (fault_ && pos_ == *fault_) return {reset(), 0};
    std::size_t stop = fault_ ? *fault_ : bytes_.size();
    std::size_t n = std::min(want.size(), stop - pos_);
    if (script_ != 0) {
      rng_ = rng_ * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (rng_ >> 16) % script_);
    }
    if (n == 0) return {end(), 0};
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, want.begin());
    pos_ += n;
    return {std::error_code{}, n};
  }

  void bound(std::size_t b) { bound_ = b; }
  std::size_t position() const { return pos_; }

 private:
  ByteView bytes_;
  std::uint8_t script_;
  std::uint32_t rng_;
  std::optional<std::size_t> fault_;
  std::size_t pos_ = 0;
  std::size_t bound_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint64_t limit = (std::uint64_t{data[0]} << 8) | data[1];
  const std::uint8_t script = data[2];
  const ByteView stream(data + 4, size - 4);
  std::optional<std::size_t> fault;
  if (data[3] != 0 && data[3] - 1u <= stream.size()) fault = data[3] - 1u;

  const std::size_t stop = fault ? *fault : stream.size();
  const Expected expected = split(stream, stop, fault.has_value(), limit, ScriptedStream::reset());

  ScriptedStream s(stream, script, fault);
  auto read_some = [&](std::span<std::uint8_t> want) { return s.read_some(want); };
  for (std::size_t k = 0;; ++k) {
    s.bound(expected.frame_ends[k]);
    auto got = fuzz::read_frame_sync(read_some, limit, ScriptedStream::end());
    if (k < expected.frames.size()) {
      FUZZ_CHECK(got.ok() && got->has_value(),
                 "frame " + std::to_string(k) + " was not read: " + (got.ok() ? "clean end" : got.error().display()));
      FUZZ_CHECK(ByteView(**got).size() == expected.frames[k].size() &&
                     std::equal(expected.frames[k].begin(), expected.frames[k].end(), (*got)->begin()),
                 "frame " + std::to_string(k) + " differs from the reference");
      FUZZ_CHECK(s.position() == expected.frame_ends[k], "the reader did not stop at the end of frame " + std::to_string(k));
      continue;
    }
    if (!expected.error) {
      FUZZ_CHECK(got.ok() && !got->has_value(), "expected a clean end after " + std::to_string(k) + " frames");
    } else {
      FUZZ_CHECK(!got.ok(), "expected " + expected.error->display() + ", got a frame or a clean end");
      FUZZ_CHECK(same_error(got.error(), *expected.error),
                 "expected " + expected.error->display() + ", got " + got.error().display());
      FUZZ_CHECK(got.error().display() == documented_text(*expected.error),
                 "undocumented text: " + got.error().display());
    }
    FUZZ_CHECK(s.position() == expected.final_position,
               "the stream stopped at " + std::to_string(s.position()) + ", not at " +
                   std::to_string(expected.final_position));
    return 0;
  }
}
