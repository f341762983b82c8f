/*
 * Builds a CallError's user-facing text by putting its kind's word before the carried text.
 */
#include "transport/call_error.h"

namespace corvane::transport {

std::string CallError::display() const {
  // Any kind but NotDelivered gets the "outcome unknown: " prefix, so not_delivered("reset")
  // displays as "not delivered: reset".
  return (kind_ == Kind::NotDelivered ? "not delivered: " : "outcome unknown: ") + text_;
}

}  // namespace corvane::transport
