/*
 * Reads the list of invited addresses in two steps: readInvitations applies the file rule and
 * fetches the content, then parseInvitations turns it into a set. Parsing cannot refuse a file, so
 * refusals come from the first step alone.
 */
#include "api/invitations.hpp"

#include "base/protected_file.hpp"
#include "net/mail_address.hpp"

namespace velmora::api {

const Error ErrInvitationFileMissing = Error::make("invitation file missing");
const Error ErrInvitationFileUnsafe = Error::make("invitation file unsafe");
const Error ErrInvitationFileTooLarge = Error::make("invitation file too large");

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Result<std::set<std::string>> readInvitations(const std::string& path) {
  // Whoever can replace the file decides who signs in: only this user may.
  const ProtectedFileRule rule{.maxBytes = kMaxInvitationFileBytes,
                               .unsafe = ErrInvitationFileUnsafe,
                               .tooLarge = ErrInvitationFileTooLarge,
                               .ownedByProcess = true};
  auto file = readProtectedFile(path, rule);
  if (!file.ok()) {
    return file.error();
  }
  // A successful read without content means that there is no such file, which gets its own error.
  if (!file.value()) {
    return ErrInvitationFileMissing;
  }
  return parseInvitations(*file.value());
}

std::set<std::string> parseInvitations(std::string_view content) {
  if (content.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    content.remove_prefix(kByteOrderMark.size());
  }
  std::set<std::string> out;
  while (!content.empty()) {
    auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    // Lines that are not valid text stay entries and fail the address check.
    std::string entry = net::trimLowerUnicode(line).value_or(std::string(line));
    // Tested after trimming, so an indented "#" line is skipped too.
    if (entry.empty() || entry[0] == '#') {
      continue;
    }
    out.insert(std::move(entry));
  }
  return out;
}

}  // namespace velmora::api
