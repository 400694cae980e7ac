#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmora {

// Bytes are carried in std::string throughout.

// n bytes from the operating system's cryptographic random source.
Result<std::string> randomBytes(std::size_t n);
// A uniformly distributed integer in [0, bound) from the cryptographic source.
Result<std::uint64_t> randomBelow(std::uint64_t bound);

std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// Compares every byte; false when the lengths differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string hexEncode(std::string_view bytes);
// Lower- or upper-case hex digits to bytes; false (out untouched) on an odd
// length or any other character.
bool hexDecode(std::string_view text, std::string& out);
// URL-safe alphabet without padding.
std::string base64UrlEncode(std::string_view bytes);
// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);
// Standard alphabet, padding required; false on any malformed input.
bool base64Decode(std::string_view text, std::string& out);

}  // namespace velmora

namespace velmora {

// PBKDF2 with HMAC-SHA-256: `length` bytes derived from the password's bytes
// and the salt. Deliberately slow; never call it on an I/O thread.
Result<std::string> pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                                     int iterations, std::size_t length);

}  // namespace velmora
