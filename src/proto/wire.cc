#include "proto/wire.h"

#include <asio/error.hpp>

namespace corvane::proto::wire {

namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corvane.io"; }
  std::string message(int e) const override {
    switch (static_cast<IoErrc>(e)) {
      case IoErrc::write_zero:
        return "failed to write the complete frame";
      case IoErrc::address_not_available:
        return "the listener address resolved to no socket addresses";
    }
    return "unknown I/O error";
  }
};

}  // namespace

const std::error_category& io_category() {
  static const IoCategory category;
  return category;
}

std::string io_error_text(const std::error_code& ec) {
  // Asio reports socket errors in its own system category, which carries
  // the same errno values as the standard one.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::error::get_system_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

std::string FrameError::display() const {
  switch (kind_) {
    case Kind::Io:
      return text_;
    case Kind::TruncatedLength:
      return "length prefix ended after " + std::to_string(a_) + " of " + std::to_string(kPrefixBytes) +
             " bytes";
    case Kind::ZeroLength:
      return "a zero-length frame is not a MessagePack envelope";
    case Kind::TooLarge:
      return "frame declares " + std::to_string(a_) + " bytes, over the " + std::to_string(b_) +
             "-byte limit";
    case Kind::TruncatedBody:
      return "frame body ended after " + std::to_string(b_) + " of " + std::to_string(a_) + " bytes";
    case Kind::Encode:
      return "cannot encode MessagePack: " + text_;
    case Kind::Decode:
      return "cannot decode MessagePack: " + text_;
  }
  return "unknown frame error";
}

std::string trailing_bytes_text(std::size_t n) {
  return std::to_string(n) + " trailing byte(s) after the envelope";
}

}  // namespace corvane::proto::wire
