#pragma once

#include <string>
#include <string_view>

namespace velmora::mail {

// The complete sign-in mail as it goes after DATA: headers, a blank line and
// the base64 body in lines of 76 characters, every line ending in CRLF.
// Expects a bare sender and recipient and a six-digit code, checked by the
// caller.
std::string codeMessage(std::string_view from, std::string_view recipient, std::string_view code);

}  // namespace velmora::mail
