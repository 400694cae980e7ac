#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::net {

// Length of the valid UTF-8 sequence at s[i] (its code point in cp), or 0 when
// the bytes there are not valid UTF-8 (overlong forms, surrogates and values
// past U+10FFFF included).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t& cp);
// Appends the UTF-8 encoding of a code point.
void appendUtf8(char32_t cp, std::string& out);

}  // namespace velmora::net
