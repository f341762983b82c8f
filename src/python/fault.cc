/*
 * Consumes the armed-fault bits that fault_point checks. arm_faults_from_environment parses the
 * environment list and ORs in two bits per named point. fire_fault clears both bits of one point
 * in a single atomic step and throws the chosen exception. Because the read and the clear are one
 * operation, only one caller sees a given arming, so it throws at most once.
 */
#include "python/fault.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::python {

namespace {

// Indexed by FaultPoint's value, so the order must match the enum.
constexpr std::string_view kPointNames[] = {"query", "view", "wait", "handler"};

}  // namespace

namespace detail {

void fire_fault(FaultPoint point) {
  const unsigned index = static_cast<unsigned>(point);
  const unsigned armed = 1u << (2 * index);
  const unsigned alloc = armed << 1;
  const unsigned before = g_armed_faults.fetch_and(~(armed | alloc), std::memory_order_relaxed);
  if ((before & armed) == 0) return;  // another thread took this one
  if (before & alloc) throw std::bad_alloc();
  throw std::logic_error("injected fault at " + std::string(kPointNames[index]));
}

}  // namespace detail

void arm_faults_from_environment() {
  const char* spec = std::getenv("CORVANE_DEBUG_FAULTS");
  if (spec == nullptr) return;
  unsigned bits = 0;
  std::string_view rest(spec);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view point = item.substr(0, colon);
    const std::string_view kind = item.substr(colon + 1);
    for (unsigned i = 0; i < std::size(kPointNames); ++i) {
      if (point != kPointNames[i]) continue;
      bits |= 1u << (2 * i);
      // Any other kind, "logic" or a misspelling alike, arms only the low bit, so the point throws
      // std::logic_error.
      if (kind == "bad_alloc") bits |= 2u << (2 * i);
    }
  }
  detail::g_armed_faults.fetch_or(bits, std::memory_order_relaxed);
}

}  // namespace corvane::python
