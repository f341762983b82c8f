// This process's resident memory, read from /proc, for the tests that show
// a peer cannot make a server hold more than it should. 0 when the system
// does not tell.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace corvane::resident {

namespace detail {

// The value of the "<field>:" line of /proc/self/status, in bytes.
inline std::size_t status_bytes(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  const std::size_t n = std::strlen(field);
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      if (std::sscanf(line + n + 1, "%zu", &kib) != 1) kib = 0;
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

}  // namespace detail

// Resident now.
inline std::size_t bytes() { return detail::status_bytes("VmRSS"); }

// The most resident since the peak was last reset (or the process began).
inline std::size_t peak_bytes() { return detail::status_bytes("VmHWM"); }

// Resets the peak to what is resident now; false when it cannot be reset.
inline bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool written = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && written;
}

}  // namespace corvane::resident
