// BlobError: why a shared-memory blob could not be created, exported,
// decoded, opened or mapped. One value type for the whole blob layer; its
// display() text is the whole message a caller shows (the Python layer
// raises it as BlobError with exactly that text, the RPC client and server
// carry it in their own failures).
//
// Callers branch on kind():
//   Unsupported  the platform lacks /proc, memfd_create or a boot id
//   Invalid      the request itself is unusable (version, pid/fd, size
//                overflow, a descriptor over 4096 bytes)
//   TooLarge     a payload over the caller's limit (size and limit kept)
//   OtherBoot    the descriptor comes from another boot or host
//   Stale        the descriptor no longer names the blob it described
//   Access       a permission or sealing refusal
//   Limit        a process-wide limit of the blob layer is reached
//   Io           any other operating-system failure
//   Malformed    descriptor bytes that do not decode
//   Closed       the handle was closed
// Retrying makes sense only for Limit (once other blobs are let go).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace corvane::transport::blob {

class [[nodiscard]] BlobError {
 public:
  enum class Kind : std::uint8_t { Unsupported, Invalid, TooLarge, OtherBoot, Stale, Access, Limit, Io, Malformed, Closed };

  static BlobError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static BlobError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static BlobError too_large(std::uint64_t size, std::uint64_t limit) {
    BlobError e{Kind::TooLarge, {}};
    e.size_ = size;
    e.limit_ = limit;
    return e;
  }
  static BlobError other_boot() { return {Kind::OtherBoot, {}}; }
  static BlobError stale(std::string m) { return {Kind::Stale, std::move(m)}; }
  static BlobError access(std::string m) { return {Kind::Access, std::move(m)}; }
  static BlobError limit(std::string m) { return {Kind::Limit, std::move(m)}; }
  // An operating-system failure, shown as the system shows it:
  // "{description} (os error {errno})".
  static BlobError io(int errno_value);
  // An I/O failure that carries its own text (no errno behind it).
  static BlobError io_text(std::string m) { return {Kind::Io, std::move(m)}; }
  static BlobError malformed(std::string m) { return {Kind::Malformed, std::move(m)}; }
  static BlobError closed() { return {Kind::Closed, {}}; }

  Kind kind() const { return kind_; }
  // TooLarge only: the refused size and the limit it passed.
  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return limit_; }
  // Io built from an errno: that errno; 0 otherwise.
  int os_error() const { return errno_; }

  std::string display() const;

 private:
  BlobError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  int errno_ = 0;
};

// "{description} (os error {errno})", the way every operating-system error
// of the blob layer is shown inside a message.
std::string os_error_text(int errno_value);

}  // namespace corvane::transport::blob
