#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::net {

// The one form in which the service keeps and compares e-mail addresses:
// trimmed, Unicode lower-cased, 3 to 254 bytes, valid UTF-8 without control
// or format characters (Unicode Cc and Cf: CR, LF, TAB, U+202E, U+200B,
// U+FEFF, ...), and exactly a bare RFC 5322 address local@domain (no display name, angle
// brackets, comments or quoting). Returns nullopt when the text is refused.
std::optional<std::string> normalizeEmail(std::string_view raw);

// The same rule without the refusal of control and format characters: the
// form under which the operator names an account that already exists, so
// that one made before such addresses were refused can still be found,
// disabled and deleted. Never for an address that may become an account.
std::optional<std::string> normalizeAccountEmail(std::string_view raw);

// Trims Unicode white space at both ends and lower-cases the rest; nullopt
// when the text is not valid UTF-8.
std::optional<std::string> trimLowerUnicode(std::string_view raw);

// Parses text as one RFC 5322 address (bare or name-addr, with comments
// and folding white space) and returns its bare local@domain form, with a
// quoted local part unquoted. Expects valid UTF-8.
std::optional<std::string> parseMailAddress(std::string_view text);

}  // namespace velmora::net
