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

// What a protected file must be, and the errors that say it is not.
struct ProtectedFileRule {
  std::uintmax_t maxBytes = 0;
  // Not a regular file itself (a symbolic link is not followed), open to
  // group or others, or of another owner where the owner is checked.
  Error unsafe;
  // Longer than maxBytes.
  Error tooLarge;
  // The file must belong to the effective user of this process.
  bool ownedByProcess = false;
};

// The file's bytes, or nothing when no entry exists at path; otherwise the
// rule's error. Never reads more than maxBytes + 1 bytes, also when the file
// grows meanwhile.
Result<std::optional<std::string>> readProtectedFile(const std::string& path,
                                                     const ProtectedFileRule& rule);

// The same with one error for every breach of the rule and no owner check.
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
