// The frame format and its codec: every TCP connection of the system carries
// frames of a 4-byte big-endian length followed by exactly that many bytes
// holding one MessagePack document. No magic, no version byte; a zero
// length is refused; the length is checked against the reader's own limit
// before any body memory exists.
//
// This header holds the error type and the synchronous message codec: pure
// code over byte slices, no sockets and no Asio. The stream operations over
// Asio are in net/wire_io.h, and the texts of I/O errors in net/io_error.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "proto/record.h"

namespace corvane::proto::wire {

inline constexpr std::size_t kPrefixBytes = 4;
// The largest body a 32-bit prefix can declare.
inline constexpr std::uint64_t kMaxFrameLength = 0xffffffffull;

class [[nodiscard]] FrameError {
 public:
  enum class Kind : std::uint8_t { Io, TruncatedLength, ZeroLength, TooLarge, TruncatedBody, Encode, Decode };

  // `text` is the error as the system shows it (net::io_error_text, or
  // net::frame_io_error which builds the whole value).
  static FrameError io(std::error_code code, std::string text) { return {Kind::Io, std::move(text), 0, 0, code}; }
  static FrameError truncated_length(std::uint64_t read) { return {Kind::TruncatedLength, {}, read, 0, {}}; }
  static FrameError zero_length() { return {Kind::ZeroLength, {}, 0, 0, {}}; }
  static FrameError too_large(std::uint64_t length, std::uint64_t limit) {
    return {Kind::TooLarge, {}, length, limit, {}};
  }
  static FrameError truncated_body(std::uint64_t expected, std::uint64_t read) {
    return {Kind::TruncatedBody, {}, expected, read, {}};
  }
  static FrameError encode(std::string text) { return {Kind::Encode, std::move(text), 0, 0, {}}; }
  static FrameError decode(std::string text) { return {Kind::Decode, std::move(text), 0, 0, {}}; }

  Kind kind() const { return kind_; }
  // Io: the I/O error.
  std::error_code io_code() const { return code_; }
  // Encode, Decode: the encoder's or decoder's own text; Io: the error's text.
  const std::string& text() const { return text_; }
  // TruncatedLength: prefix bytes received. TruncatedBody: body bytes received.
  std::uint64_t read() const { return kind_ == Kind::TruncatedBody ? b_ : a_; }
  // TooLarge: the declared or encoded length and the limit.
  std::uint64_t length() const { return a_; }
  std::uint64_t limit() const { return b_; }
  // TruncatedBody: the declared length.
  std::uint64_t expected() const { return a_; }

  std::string display() const;

 private:
  FrameError(Kind k, std::string text, std::uint64_t a, std::uint64_t b, std::error_code code)
      : kind_(k), text_(std::move(text)), a_(a), b_(b), code_(code) {}

  Kind kind_;
  std::string text_;
  std::uint64_t a_;
  std::uint64_t b_;
  std::error_code code_;
};

// The 4-byte big-endian length prefix of a frame of `length` body bytes.
inline std::array<std::uint8_t, kPrefixBytes> length_prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// The body length that the 4-byte big-endian prefix at `p` declares.
inline std::uint32_t prefix_length(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// A whole frame in one buffer: the prefix, then a copy of `body` (for
// blocking peers in tests and benchmarks; the stream writer never copies).
// REQUIRES: body.size() <= kMaxFrameLength
inline Bytes framed(ByteView body) {
  Bytes out;
  out.reserve(kPrefixBytes + body.size());
  for (std::uint8_t b : length_prefix(static_cast<std::uint32_t>(body.size()))) out.push_back(b);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The ZeroLength / TooLarge checks shared by the encoder and the writer.
inline Status<FrameError> check_body_length(std::uint64_t length, std::uint64_t limit) {
  if (length == 0) return err(FrameError::zero_length());
  if (length > limit || length > kMaxFrameLength) {
    return err(FrameError::too_large(length, limit < kMaxFrameLength ? limit : kMaxFrameLength));
  }
  return Unit{};
}

// The capacity an encoding starts with. Grown from nothing, the buffer of
// a request of a few short strings is reallocated about ten times; a
// message type whose size is known from its fields gives a bound of its
// own (an overload found by argument-dependent lookup, as RpcRequest's).
inline constexpr std::size_t kFirstEncodeBytes = 256;
template <class M>
std::size_t encode_capacity(const M&) {
  return kFirstEncodeBytes;
}

// Encodes `message` into one new buffer that becomes the frame body; one
// over `limit` is refused (TooLarge, with its whole length) having held no
// more than the limit.
template <class M>
Result<Bytes, FrameError> encode_message(const M& message, std::uint64_t limit) {
  Bytes body;
  try {
    // Bytes past the limit are counted, not kept: a message over it costs
    // the limit at most, whatever it would have encoded to.
    const std::uint64_t keep = limit < kMaxFrameLength ? limit : kMaxFrameLength;
    body.reserve(std::min<std::size_t>(encode_capacity(message), static_cast<std::size_t>(keep)));
    Writer w(body, static_cast<std::size_t>(keep));
    write_value(w, message);
    if (auto s = check_body_length(w.size(), limit); !s) return err(std::move(s).error());
  } catch (const std::bad_alloc&) {
    return err(FrameError::encode("memory allocation failed"));
  } catch (const std::length_error&) {
    return err(FrameError::encode("memory allocation failed"));
  }
  return body;
}

// The frame-reading rules as a plain state machine, driven by the Asio
// reads of net/wire_io.h and, synchronously, by the fuzzer:
//  - the prefix is read into 4 bytes, each read asking only for the bytes
//    still missing; an end of stream with no prefix byte is a clean end,
//    with 1 to 3 a truncated length;
//  - a zero or over-limit length is refused from the prefix alone, before
//    any body buffer exists;
//  - the body buffer grows as its bytes arrive: kFirstBodyBytes at first,
//    doubled (up to the declared length) each time it is full, so a peer
//    that declares a large frame and sends little costs at most twice
//    what it sent (the part zeroed ahead of the bytes is never more than
//    what arrived), not what it declared; each read asks only for the rest of the
//    current buffer, so no byte of the next frame is ever consumed.
//
// The bytes held by unfinished bodies of every FrameReader are counted
// process-wide (frame_body_bytes()); trim_after_frame_burst() gives the
// memory of a burst of them back to the system once it is over.
class FrameReader {
 public:
  enum class Step : std::uint8_t {
    kRead,    // read into want() and report with on_read / on_error
    kLength,  // the prefix is in and accepted: length(); start_body() to go on
    kFrame,   // the body is complete: take_body()
    kEnd,     // the stream ended cleanly before the frame
    kError,   // error()
  };

  // The body buffer's first size, and the least it grows by.
  static constexpr std::size_t kFirstBodyBytes = 4096;

  // Starts at the length prefix.
  explicit FrameReader(std::uint64_t limit) : limit_(limit) {}
  FrameReader(FrameReader&& other) noexcept;
  FrameReader& operator=(FrameReader&&) = delete;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader() { uncount(); }
  // Starts at a body whose length the caller has read and admitted itself.
  static FrameReader for_body(std::uint64_t length) {
    FrameReader r(length);
    r.length_ = length;
    r.start_body();
    return r;
  }

  // Where the next read must put its bytes. REQUIRES: the last step was kRead.
  std::span<std::uint8_t> want() {
    if (!in_body_) return std::span(prefix_).subspan(got_);
    return std::span(body_).subspan(got_);
  }
  // The step after a read that put `n` bytes into want(); `ended` when the
  // stream reported its end (a read of 0 bytes counts as one).
  Step on_read(std::size_t n, bool ended);
  // The step after a read that failed with the I/O error `ec`, whose text
  // (as the system shows it) is `text`.
  Step on_error(std::error_code ec, std::string text) { return fail(FrameError::io(ec, std::move(text))); }

  // Allocates the body's first buffer. REQUIRES: the last step was kLength
  // (or for_body). Returns kFrame at once for an empty body, else kRead.
  Step start_body();

  std::uint64_t length() const { return length_; }
  Bytes take_body() {
    uncount();
    return std::move(body_);
  }
  // Bytes allocated for the body so far.
  std::size_t body_capacity() const { return body_.capacity(); }
  FrameError take_error() { return std::move(*error_); }
  const FrameError& error() const { return *error_; }

 private:
  Step fail(FrameError e) {
    uncount();
    body_ = {};
    error_.emplace(std::move(e));
    return Step::kError;
  }
  // Resizes the body to `size` bytes (exactly that capacity) and counts it.
  void grow_body(std::size_t size);
  // Takes this body's bytes off the process-wide count.
  void uncount();

  std::uint64_t limit_;
  std::uint64_t length_ = 0;
  std::array<std::uint8_t, kPrefixBytes> prefix_{};
  Bytes body_;
  std::size_t got_ = 0;
  bool in_body_ = false;
  std::size_t counted_ = 0;  // of body_'s capacity, in frame_body_bytes()
  std::optional<FrameError> error_;
};

// Counts a buffer of `n` bytes with the frame bodies (frame_body_bytes())
// for as long as it lives: a large buffer that waits on a peer, such as an
// encoded reply the peer is slow to read, is part of a burst as much as a
// body being read is. Buffers under kHeldBytesFrom are not counted: a burst
// worth a trim is made of large ones, and the count is one cache line that
// every thread of a busy server would otherwise share at every reply.
inline constexpr std::size_t kHeldBytesFrom = 65536;
class HeldBytes {
 public:
  HeldBytes() = default;
  explicit HeldBytes(std::size_t n);
  HeldBytes(HeldBytes&& other) noexcept : n_(std::exchange(other.n_, 0)) {}
  HeldBytes& operator=(HeldBytes&&) = delete;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes();

 private:
  std::size_t n_ = 0;
};

// Bytes held at this moment by the bodies of every unfinished FrameReader
// and by every HeldBytes.
std::uint64_t frame_body_bytes();

// Frame bodies held at once by a burst of connections (say a thousand
// peers each declaring half a megabyte and sending part of it) come back to
// malloc when the connections go, but glibc keeps freed blocks below its
// mmap threshold in its arenas (and so does a burst of large replies held
// for peers that do not read them). When frame_body_bytes() has fallen by at
// least kTrimAfterBytes from its peak since the last trim, returns free
// arena memory to the system (malloc_trim) and returns true. Cheap when it
// does nothing; meant to be called now and then by a long-running server
// (the registry's sweeper calls it each period; the RPC server when a
// connection ends and when replies that waited for room have left), not per
// frame.
inline constexpr std::uint64_t kTrimAfterBytes = 32ull << 20;
bool trim_after_frame_burst();

// "{n} trailing byte(s) after the envelope"
std::string trailing_bytes_text(std::size_t n);

// Decodes exactly one message from `body`; bytes after it are refused.
template <class M>
Result<M, FrameError> decode_message(ByteView body) {
  Cursor c(body);
  M message{};
  if (auto s = read_record(c, message); !s) return err(FrameError::decode(std::move(s).error()));
  if (!c.at_end()) return err(FrameError::decode(trailing_bytes_text(c.remaining())));
  return message;
}

}  // namespace corvane::proto::wire
