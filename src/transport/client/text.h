// The client's failure texts are written as patterns with "{}" holes (the
// endpoint, an OS error text, a size), filled in order here.
#pragma once

#include <string>
#include <string_view>

namespace corvane::transport::client {

// `pattern` with its first "{}" replaced by `a` and any later one by `b`.
inline std::string fill(std::string_view pattern, std::string_view a, std::string_view b = {}) {
  std::string out;
  out.reserve(pattern.size() + a.size() + b.size());
  bool first = true;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      out.append(first ? a : b);
      first = false;
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace corvane::transport::client
