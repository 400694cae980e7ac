#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora::mail {

// The headers that set one mail apart from every other: when it was written
// and its world-unique identifier. Filters score mail without them as spam.
struct MessageStamp {
  std::string date;       // "Tue, 15 Dec 2026 06:05:16 +0000"
  std::string messageId;  // "<32 hex digits@the sender's domain>"
};

// A stamp for a mail written now by from (a bare address): the date in UTC
// and an identifier of 128 random bits at the sender's domain.
Result<MessageStamp> stampMessage(std::string_view from, std::chrono::system_clock::time_point now);

// The complete sign-in mail as it goes after DATA: headers, a blank line and
// the base64 body in lines of 76 characters, every line ending in CRLF.
// Expects a bare sender and recipient and a six-digit code, checked by the
// caller.
std::string codeMessage(std::string_view from, std::string_view recipient, std::string_view code,
                        const MessageStamp& stamp);

// A mail that only shows the mail settings work, in the same form as the
// sign-in mail.
std::string testMessage(std::string_view from, std::string_view recipient,
                        const MessageStamp& stamp);

}  // namespace velmora::mail
