#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "app/config.hpp"
#include "base/crypto.hpp"
#include "support/temp_dir.hpp"
#include "unit/mail/smtp_peer.hpp"

namespace velmora::test {

// The service in pilot mode on 127.0.0.1 with a store in dir, mailing codes
// through the given SMTP server in the given mode, inviting what the
// invitation text lists.
inline app::Config pilotConfig(const TempDir& dir, const mail::test::SmtpPeer& smtp,
                               const std::string& mode, const std::string& invitations,
                               const std::string& totalMinutes) {
  app::Config c;
  c.listen = "127.0.0.1:0";
  c.databasePath = dir.file("backend.sqlite");
  c.pilot = true;
  auto& p = c.pilotSettings;
  p.totalAudioMinutes = totalMinutes;
  p.inviteFile = dir.file("invites.txt");
  std::ofstream(p.inviteFile) << invitations;
  ::chmod(p.inviteFile.c_str(), 0600);
  p.pepperB64 = base64Encode(std::string(32, 'p'));
  p.smtpPassword = mail::test::kPeerPassword;
  p.smtpAddress = smtp.address();
  p.smtpMode = mode;
  p.smtpFrom = "velmora@example.com";
  p.smtpUser = mail::test::kPeerUser;
  p.smtpTestCaFile = mail::test::TestCa::get().caFile();
  return c;
}

}  // namespace velmora::test
