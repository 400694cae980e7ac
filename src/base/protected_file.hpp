#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

// Files that protect data: read only when nobody but the owner could have
// changed them, and replaced in one step so that a crash never leaves one
// half-written.
namespace velmora {

// The file's bytes, or nothing when no entry exists at path. The entry itself
// (a symbolic link is not followed) must be a regular file with no permission
// for group or others and at most maxBytes long; otherwise `unsafe`. Never
// reads more than maxBytes + 1 bytes, also when the file grows meanwhile.
Result<std::optional<std::string>> readProtectedFile(const std::string& path,
                                                     std::uintmax_t maxBytes,
                                                     const Error& unsafe);

// Replaces the file at path with bytes: a new file created exclusively in the
// same directory (".privacy-" and a random suffix, mode 0600) is written,
// flushed, renamed over path, and the directory flushed. The temporary file
// never stays behind. When only the directory flush fails, path already holds
// the new bytes and the error is returned.
Error writeProtectedFile(const std::string& path, std::string_view bytes);

// Removes the temporary files that writeProtectedFile left in the directory
// of path when the process was killed before its rename. Call it only while
// no write can be under way (at start-up).
Error removeStaleTemporaries(const std::string& path);

}  // namespace velmora
