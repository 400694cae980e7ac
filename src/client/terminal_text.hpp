#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from the network, made safe and measured for a terminal.
namespace velmora::client {

// The text with every control character (C0, DEL, C1) and every
// bidirectional control (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069)
// replaced by a blank and invalid UTF-8 by U+FFFD, so that no escape sequence
// reaches the terminal and nothing reorders the line.
std::string printableText(std::string_view text);

// Columns the text takes on a terminal: East Asian wide and full-width
// characters count two, combining marks none.
std::size_t displayWidth(std::string_view text);

// The longest start of text that fits in the given columns (whole characters).
std::string_view fitWidth(std::string_view text, std::size_t columns);

}  // namespace velmora::client
