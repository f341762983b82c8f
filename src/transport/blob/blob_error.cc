/*
 * Turns blob errors into text: an Io error built from an errno keeps that errno, and display()
 * composes fixed or numeric text for the kinds stored without a message.
 */
#include "transport/blob/blob_error.h"

#include <system_error>

namespace corvane::transport::blob {

std::string os_error_text(int errno_value) {
  return std::system_category().message(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

BlobError BlobError::io(int errno_value) {
  BlobError e{Kind::Io, os_error_text(errno_value)};
  e.errno_ = errno_value;
  return e;
}

std::string BlobError::display() const {
  switch (kind_) {
    case Kind::TooLarge:
      // For example, size 300 with limit 256 shows "BlobRef size 300 exceeds the 256-byte limit".
      return "BlobRef size " + std::to_string(size_) + " exceeds the " + std::to_string(limit_) + "-byte limit";
    case Kind::OtherBoot:
      return "BlobRef belongs to a different Linux boot/host";
    case Kind::Closed:
      return "BlobRef is closed";
    default:
      return message_;
  }
}

}  // namespace corvane::transport::blob
