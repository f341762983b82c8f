// The frame format and its codec: every TCP connection of the system carries
// frames of a 4-byte big-endian length followed by exactly that many bytes
// holding one MessagePack document. No magic, no version byte; a zero
// length is refused; the length is checked against the reader's own limit
// before any body memory exists.
//
// This header holds the error type and the synchronous message codec; the
// stream operations over Asio are in proto/wire_io.h.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "proto/record.h"

namespace corvane::proto::wire {

inline constexpr std::size_t kPrefixBytes = 4;
// The largest body a 32-bit prefix can declare.
inline constexpr std::uint64_t kMaxFrameLength = 0xffffffffull;

// I/O errors the codec raises itself (not the platform's).
enum class IoErrc { write_zero = 1, address_not_available = 2 };
const std::error_category& io_category();
inline std::error_code make_error_code(IoErrc e) { return {static_cast<int>(e), io_category()}; }

// The text of an I/O error as the system shows it: an operating-system error
// is its description followed by " (os error N)"; the codec's own errors and
// the resolver's are their text alone.
std::string io_error_text(const std::error_code& ec);

class [[nodiscard]] FrameError {
 public:
  enum class Kind : std::uint8_t { Io, TruncatedLength, ZeroLength, TooLarge, TruncatedBody, Encode, Decode };

  static FrameError io(std::error_code code) { return {Kind::Io, io_error_text(code), 0, 0, code}; }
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

// The ZeroLength / TooLarge checks shared by the encoder and the writer.
inline Status<FrameError> check_body_length(std::uint64_t length, std::uint64_t limit) {
  if (length == 0) return err(FrameError::zero_length());
  if (length > limit || length > kMaxFrameLength) {
    return err(FrameError::too_large(length, limit < kMaxFrameLength ? limit : kMaxFrameLength));
  }
  return Unit{};
}

// Encodes `message` into one new buffer that becomes the frame body.
template <class M>
Result<Bytes, FrameError> encode_message(const M& message, std::uint64_t limit) {
  Bytes body;
  try {
    Writer w(body);
    write_value(w, message);
  } catch (const std::bad_alloc&) {
    return err(FrameError::encode("memory allocation failed"));
  } catch (const std::length_error&) {
    return err(FrameError::encode("memory allocation failed"));
  }
  if (auto s = check_body_length(body.size(), limit); !s) return err(std::move(s).error());
  return body;
}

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

template <>
struct std::is_error_code_enum<corvane::proto::wire::IoErrc> : std::true_type {};
