#include "proto/text.h"

#include <algorithm>
#include <cstdint>

namespace corvane::proto {

namespace {

// Code points the debug form writes as \u{hex} besides the control
// characters: the soft hyphen, combining marks (which would otherwise join
// the quote before them) and the invisible format characters.
bool invisible(std::uint32_t cp) {
  return cp == 0xad || (cp >= 0x300 && cp <= 0x36f) || (cp >= 0x600 && cp <= 0x605) || cp == 0x61c ||
         cp == 0x6dd || cp == 0x70f || cp == 0x180e || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb) || (cp >= 0xe000 && cp <= 0xf8ff) || cp >= 0xf0000;
}

}  // namespace

void append_hex(std::string& out, std::uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const unsigned digit = (value >> shift) & 0xf;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHex[digit]);
      started = true;
    }
  }
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  auto hex_escape = [&](std::uint32_t cp) {
    out += "\\u{";
    append_hex(out, cp);
    out.push_back('}');
  };
  std::size_t k = 0;
  while (k < s.size()) {
    const auto lead = static_cast<unsigned char>(s[k]);
    // Decode one code point; the input is valid UTF-8.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (k + len > s.size()) len = s.size() - k;
    std::uint32_t cp = len == 1 ? lead : lead & (0x7f >> len);
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[k + j]) & 0x3f);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || invisible(cp)) {
          hex_escape(cp);
        } else {
          out.append(s.substr(k, len));
        }
    }
    k += len;
  }
  out.push_back('"');
  return out;
}
namespace {

// The range the second byte of a sequence led by `lead` must fall in, and
// the sequence's length; length 0 for a byte that cannot lead.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
};

Lead lead_of(unsigned char c) {
  if (c >= 0xc2 && c <= 0xdf) return {2};
  if (c == 0xe0) return {3, 0xa0, 0xbf};  // no overlong forms
  if (c == 0xed) return {3, 0x80, 0x9f};  // no surrogates
  if (c >= 0xe1 && c <= 0xef) return {3};
  if (c == 0xf0) return {4, 0x90, 0xbf};  // no overlong forms
  if (c == 0xf4) return {4, 0x80, 0x8f};  // nothing above U+10FFFF
  if (c >= 0xf1 && c <= 0xf3) return {4};
  return {};
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size();) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++k;
      continue;
    }
    const Lead lead = lead_of(c);
    // Bytes that still begin a valid sequence: the lead, then the second
    // byte in its own range, then continuation bytes.
    std::size_t good = lead.length == 0 ? 0 : 1;
    while (good > 0 && good < lead.length && k + good < s.size()) {
      const auto next = static_cast<unsigned char>(s[k + good]);
      const bool fits = good == 1 ? next >= lead.low && next <= lead.high : next >= 0x80 && next <= 0xbf;
      if (!fits) break;
      ++good;
    }
    if (good > 0 && good == lead.length) {
      out.append(s.substr(k, good));
    } else {
      out.append(kReplacement);
    }
    k += std::max<std::size_t>(good, 1);
  }
  return out;
}

}  // namespace corvane::proto
