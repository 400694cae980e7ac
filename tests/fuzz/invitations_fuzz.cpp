// Invitation files: the pilot's list of addresses, read through the one reader
// that start-up and every code request share, and the address check every
// entry must pass before it invites anyone.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "api/invitations.hpp"
#include "net/mail_address.hpp"

namespace {

// The content as a file of its own (mkstemp makes it 0600), read through the
// reader, and removed again: libFuzzer may end the process without exit
// handlers.
velmora::Result<std::set<std::string>> readAsFile(std::string_view content) {
  char name[] = "/tmp/invitations-fuzz-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) {
    std::abort();
  }
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  auto read = velmora::api::readInvitations(name);
  ::unlink(name);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto entries = velmora::api::parseInvitations(content);
  for (const auto& entry : entries) {
    // Entries are kept trimmed and lower-cased, never blank or a comment.
    if (entry.empty() || entry[0] == '#') {
      std::abort();
    }
    // The pilot server admits an entry only in its normalized form.
    auto normalized = velmora::net::normalizeEmail(entry);
    if (normalized && *normalized != entry) {
      std::abort();
    }
  }
  // A byte order mark in front changes nothing.
  if (content.substr(0, 3) != "\xEF\xBB\xBF" &&
      velmora::api::parseInvitations("\xEF\xBB\xBF" + std::string(content)) != entries) {
    std::abort();
  }
  // The file reader sees what the parser sees.
  auto read = readAsFile(content);
  if (size <= velmora::api::kMaxInvitationFileBytes) {
    if (!read.ok() || read.value() != entries) {
      std::abort();
    }
  } else if (!read.error().is(velmora::api::ErrInvitationFileTooLarge)) {
    std::abort();
  }
  return 0;
}
