#pragma once

#include <memory>
#include <set>
#include <string>

#include "app/config.hpp"
#include "base/error.hpp"
#include "mail/code_sender.hpp"
#include "mail/smtp.hpp"
#include "store/store.hpp"

namespace velmora::app {

// What pilot mode needs before its server can be built.
struct PilotSetup {
  std::set<std::string> invited;
  std::string pepper;
  std::unique_ptr<mail::CodeSender> mailer;
};

// The pilot start-up, in order: the audio budget (written to the store when
// none exists yet), the invitation file, the pepper and the mailer. A failure
// comes back as its one fatal log line.
Result<PilotSetup> preparePilot(const Config::Pilot& settings, store::Store& store);

// The mailer of the pilot settings, checked as start-up checks it; a refusal
// comes back as its one fatal log line.
Result<std::unique_ptr<mail::SMTP>> buildMailer(const Config::Pilot& settings);

}  // namespace velmora::app
