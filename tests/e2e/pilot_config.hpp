#pragma once

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include "app/config.hpp"
#include "base/crypto.hpp"
#include "support/temp_dir.hpp"
#include "unit/mail/smtp_peer.hpp"

namespace velmora::test {

// The service in pilot mode on 127.0.0.1 with a store in dir, mailing codes
// through the given SMTP server in the given mode, inviting what the
// invitation text lists. Read from the variables an operator sets, the mail
// server's private CA included.
inline std::map<std::string, std::string> pilotEnv(const TempDir& dir,
                                                   const mail::test::SmtpPeer& smtp,
                                                   const std::string& mode,
                                                   const std::string& invitations,
                                                   const std::string& totalMinutes) {
  const std::string inviteFile = dir.file("invites.txt");
  std::ofstream(inviteFile) << invitations;
  ::chmod(inviteFile.c_str(), 0600);
  return {
      {"VELMORA_BACKEND_LISTEN", "127.0.0.1:0"},
      {"VELMORA_BACKEND_DB", dir.file("backend.sqlite")},
      {"VELMORA_PILOT", "1"},
      {"VELMORA_PILOT_TOTAL_AUDIO_MINUTES", totalMinutes},
      {"VELMORA_INVITE_FILE", inviteFile},
      {"VELMORA_AUTH_PEPPER_B64", base64Encode(std::string(32, 'p'))},
      {"VELMORA_SMTP_PASSWORD", mail::test::kPeerPassword},
      {"VELMORA_SMTP_ADDRESS", smtp.address()},
      {"VELMORA_SMTP_MODE", mode},
      {"VELMORA_SMTP_FROM", "velmora@example.com"},
      {"VELMORA_SMTP_USER", mail::test::kPeerUser},
      {"VELMORA_SMTP_CA_FILE", mail::test::TestCa::get().caFile()},
  };
}

// The same, as the service reads it.
inline app::Config pilotConfig(const TempDir& dir, const mail::test::SmtpPeer& smtp,
                               const std::string& mode, const std::string& invitations,
                               const std::string& totalMinutes) {
  const auto env = pilotEnv(dir, smtp, mode, invitations, totalMinutes);
  return app::readConfig([env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

}  // namespace velmora::test
