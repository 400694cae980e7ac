#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "privacy/privacy.hpp"

// Start-up of the deletion journal when VELMORA_PRIVACY_JOURNAL is set.
namespace velmora::privacy {

// Fatal start-up lines.
inline constexpr std::string_view kJournalMissingLine =
    "注销保护文件缺失；拒绝启动，请从当前运维保护副本恢复";
inline constexpr std::string_view kKeyInvalidLine = "数据保护密钥无效";
inline constexpr std::string_view kJournalUnavailableLine = "注销保护记录不可用；后台未开放";

// The values start-up reads from the environment.
struct JournalSettings {
  std::string path;         // VELMORA_PRIVACY_JOURNAL, not empty
  std::string pepperB64;    // VELMORA_AUTH_PEPPER_B64
  std::string cleanup;      // VELMORA_PRIVACY_CLEANUP: exactly "1" enables
};

// Checks the settings and verifies the journal through privacy.configure. The
// journal must already exist (a new installation provisions it beforehand):
// start-up never creates one. On failure the error's text is the fatal line;
// the cause of a failed verification is not part of it, so nothing of the
// journal reaches the log. The application starts the cleanup loop after success.
Error startJournal(Privacy& privacy, const Ctx& ctx, const JournalSettings& settings);

}  // namespace velmora::privacy
