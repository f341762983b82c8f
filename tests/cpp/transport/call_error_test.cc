/*
 * Checks that a CallError shows its case before its text, and that each constructor keeps the kind
 * and text it was given.
 */
#include "transport/call_error.h"

#include <gtest/gtest.h>

namespace corvane::transport {
namespace {

TEST(CallError, DisplayNamesTheCaseBeforeTheText) {
  EXPECT_EQ(CallError::not_delivered("connection refused").display(), "not delivered: connection refused");
  EXPECT_EQ(CallError::outcome_unknown("reply timed out").display(), "outcome unknown: reply timed out");
  EXPECT_EQ(CallError::not_delivered("x").kind(), CallError::Kind::NotDelivered);
  // text() returns the bare message, without the case label that display() adds.
  EXPECT_EQ(CallError::outcome_unknown("x").text(), "x");
}

}  // namespace
}  // namespace corvane::transport
