// Text as the system's error messages show it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::proto {

// `s` between double quotes, as a debug-formatted string shows it: '"' and
// '\\' escaped by a backslash, tab, carriage return, newline and NUL by
// name, and control, C1 and invisible format characters as \u{hex}. Used
// wherever a message quotes a peer's text (an operation name, a policy), so
// that nothing a peer sends can forge or hide part of the message.
// REQUIRES: `s` is valid UTF-8 (every decoder checked it).
std::string debug_quoted(std::string_view s);

// Appends `value` in lower-case hexadecimal with no leading zeros ("0" for
// zero): the digits of a \u{...} escape and of an IPv6 group.
void append_hex(std::string& out, std::uint32_t value);

// `s` as text, each maximal invalid subsequence replaced by one U+FFFD: a
// lead byte followed by what could still begin its character (a truncated
// sequence) counts once, any other invalid byte counts alone. So "\xe2\x82"
// shows one replacement character, "\xc0\xaf" two.
std::string lossy_utf8(std::string_view s);

}  // namespace corvane::proto
