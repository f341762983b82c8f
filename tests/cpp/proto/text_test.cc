#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "proto/text.h"

namespace corvane::proto {
namespace {

TEST(AppendHex, LowerCaseWithoutLeadingZeros) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "0"}, {0xa, "a"}, {0x10, "10"}, {0xfe80, "fe80"}, {0x10ffff, "10ffff"}, {0xffffffff, "ffffffff"},
  };
  for (const auto& [value, text] : cases) {
    std::string out = "x";
    append_hex(out, value);
    EXPECT_EQ(out, "x" + text);
  }
}

TEST(DebugQuoted, EscapesWhatCouldForgeOrHideText) {
  const std::pair<std::string, std::string> cases[] = {
      {"beat", "\"beat\""},
      {"", "\"\""},
      {"a\"b\\", "\"a\\\"b\\\\\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},                  // a C1 control
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable stays
      {"\xe2\x80\x8b", "\"\\u{200b}\""},            // zero-width space
      {"'", "\"'\""},
      {"\xcc\x81", "\"\\u{301}\""},            // a combining mark would join the quote
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out);
}

// Each maximal invalid subsequence is one U+FFFD: a truncated sequence
// counts once, a byte that cannot begin or continue one counts alone.
TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubsequence) {
  const std::string R = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // valid 2, 3, 4 bytes
      {"a\xe2\x82", "a" + R},                                   // truncated at the end
      {"\xe2\x82z", R + "z"},                                   // truncated before ASCII
      {"\xf0\x9f\x98", R},                                      // three of four
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", R + "\xf0\x9f\x98\x80"},  // truncated, then whole
      {"\x80\xbf", R + R},                                      // lone continuations
      {"\xc0\xaf", R + R},                                      // never a lead
      {"\xe0\x80\xaf", R + R + R},                              // overlong: second byte out of range
      {"\xed\xa0\x80", R + R + R},                              // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},                      // above U+10FFFF
      {"\xf5\x80", R + R},                                      // never a lead
      {"\xe1\x80\xe1\x80\x80", R + "\xe1\x80\x80"},
      {"\xff", R},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lossy_utf8(in), want) << ::testing::PrintToString(in);
}

}  // namespace
}  // namespace corvane::proto
