#include "proto/text.h"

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
}  // namespace corvane::proto
