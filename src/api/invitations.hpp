#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The invitation file of pilot mode: who may ask for a sign-in code. Start-up
// and every code request read it through the same reader, under one rule, so
// that a file start-up accepts is the file that serving reads.
namespace velmora::api {

inline constexpr std::uintmax_t kMaxInvitationFileBytes = 1 << 20;

// Why the file was refused; a failure to read it is any other error.
extern const Error ErrInvitationFileMissing;   // "invitation file missing"
extern const Error ErrInvitationFileUnsafe;    // "invitation file unsafe"
extern const Error ErrInvitationFileTooLarge;  // "invitation file too large"

// The entries of the file at path. The path itself (not what a symbolic link
// names) must be a regular file that belongs to this process's user, grants
// nothing to group or others and holds at most 1 MiB.
Result<std::set<std::string>> readInvitations(const std::string& path);

// The entries of the file's content: a leading UTF-8 byte order mark is
// dropped (editors add one); every line is trimmed and lower-cased; empty
// lines and lines starting with "#" are skipped. An entry is not checked to be
// an address here.
std::set<std::string> parseInvitations(std::string_view content);

}  // namespace velmora::api
