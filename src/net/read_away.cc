/*
 * Drains at most sixteen non-blocking 4 KiB receives, stopping at end of stream, error or no data.
 */
#include "net/read_away.h"

#include <sys/socket.h>

#include <cstdint>

namespace corvane::net {

void read_away_unread(int fd) {
  std::uint8_t sink[4096];
  for (int k = 0; k < 16; ++k) {
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
}

}  // namespace corvane::net
