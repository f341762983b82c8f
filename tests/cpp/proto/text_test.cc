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

}  // namespace
}  // namespace corvane::proto
