// The deletion journal file (the signed envelope and the journal inside it)
// and the backup acknowledgment beside it.
// The input is tried as a whole file, and as the journal bytes of a file
// signed with the right key, so the fuzzer reaches the parser behind the
// signature check too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "privacy/journal.hpp"

namespace {

using namespace velmora::privacy;

const std::string kKey(32, 'k');

bool same(const DeletionJournal& a, const DeletionJournal& b) {
  if (a.version != b.version || a.updatedAt != b.updatedAt ||
      a.lastDeletedAt != b.lastDeletedAt || a.events.size() != b.events.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    if (a.events[i].userId != b.events[i].userId ||
        a.events[i].emailHmac != b.events[i].emailHmac ||
        a.events[i].deletedAt != b.events[i].deletedAt) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)openJournal(kKey, input);
  // The operators' acknowledgment file beside the journal.
  (void)parseBackupCutoffs(input);

  auto parsed = parseJournal(input);
  const std::string signedFile = encodeSignedJournal(
      {velmora::base64Encode(input), velmora::hexEncode(journalMac(kKey, input))});
  auto opened = openJournal(kKey, signedFile);
  // Behind a valid signature, exactly the parsable journals of this version open.
  if (opened.ok() != (parsed.ok() && parsed->version == kJournalVersion)) {
    std::abort();
  }
  if (parsed.ok()) {
    // What is written reads back the same, and a file signed by this service opens.
    auto again = parseJournal(encodeJournal(parsed.value()));
    if (!again.ok() || !same(again.value(), parsed.value())) {
      std::abort();
    }
    if (parsed->version == kJournalVersion) {
      auto reopened = openJournal(kKey, signJournal(kKey, parsed.value()));
      if (!reopened.ok() || !same(reopened.value(), parsed.value())) {
        std::abort();
      }
    }
    // Another key never opens it.
    if (openJournal(std::string(32, 'x'), signedFile).ok()) {
      std::abort();
    }
  }
  return 0;
}
