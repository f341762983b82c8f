// CallError: how one RPC call failed, in the two cases a caller must tell
// apart before retrying.
//
//   NotDelivered    the request certainly did not reach the peer complete:
//                   retrying cannot run it twice.
//   OutcomeUnknown  the request may have reached the peer (and may have
//                   run): retry only what is safe to run again.
//
// Callers branch on kind(); the text is what the user is shown.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace corvane::transport {

class [[nodiscard]] CallError {
 public:
  enum class Kind : std::uint8_t { NotDelivered, OutcomeUnknown };

  static CallError not_delivered(std::string text) { return {Kind::NotDelivered, std::move(text)}; }
  static CallError outcome_unknown(std::string text) { return {Kind::OutcomeUnknown, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text, without the "not delivered: " / "outcome unknown: " word.
  const std::string& text() const { return text_; }
  // "not delivered: {text}" or "outcome unknown: {text}".
  std::string display() const;

 private:
  CallError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace corvane::transport
