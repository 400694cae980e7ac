// Invitation files: the pilot's list of addresses, read at start-up, and the
// address check every entry must pass before it invites anyone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/pilot.hpp"
#include "net/mail_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  for (const auto& entry : velmora::app::parseInvitations(content)) {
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
  return 0;
}
