#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Length of the valid UTF-8 sequence at s[i] (its code point in cp), or 0 when
// the bytes there are not valid UTF-8 (overlong forms, surrogates and values
// past U+10FFFF included).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t& cp);
// Whether the whole text is valid UTF-8.
bool validUtf8(std::string_view s);
// Appends the UTF-8 encoding of a code point.
void appendUtf8(char32_t cp, std::string& out);
// Unicode white space (the Unicode White_Space property).
bool isUnicodeSpace(char32_t c);
// Control (Cc) and format (Cf) characters: invisible or reordering text, so
// that two texts holding them can look alike while they differ.
bool isControlOrFormat(char32_t c);
// The bidirectional controls (the Bidi_Control property), which reorder the
// text around them on screen.
bool isBidiControl(char32_t c);
// The text without Unicode white space at either end; bytes that are not
// valid UTF-8 are kept as they are.
std::string_view trimUnicodeSpace(std::string_view text);

}  // namespace velmora
