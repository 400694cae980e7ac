#pragma once

#include <string_view>

namespace velmora {

// ASCII white space: blank, tab, CR, LF, form feed, vertical tab.
inline bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// s without ASCII white space at either end.
inline std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && isAsciiSpace(s[b])) {
    ++b;
  }
  while (e > b && isAsciiSpace(s[e - 1])) {
    --e;
  }
  return s.substr(b, e - b);
}

}  // namespace velmora
