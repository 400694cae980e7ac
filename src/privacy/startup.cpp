#include "privacy/startup.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/crypto.hpp"

namespace velmora::privacy {

Error startJournal(Privacy& privacy, const Ctx& ctx, const JournalSettings& settings) {
  struct stat st {};
  // The entry itself: a link that points nowhere still exists (and is then
  // refused as unsafe by the verification).
  if (::lstat(settings.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return Error::make(std::string(kJournalMissingLine));
  }
  std::string key;
  if (!base64Decode(settings.pepperB64, key) || key.size() < kMinKeyBytes) {
    return Error::make(std::string(kKeyInvalidLine));
  }
  const bool enabled = settings.cleanup == "1";
  if (privacy.configure(ctx, settings.path, key, enabled)) {
    return Error::make(std::string(kJournalUnavailableLine));
  }
  return {};
}

}  // namespace velmora::privacy
