#pragma once

#include <string>

#include "app/config.hpp"
#include "base/error.hpp"

namespace velmora::app {

// Sends one test message to address with the service's own mail settings
// (the pilot settings readConfig fills in pilot mode), so that an operator can
// try them without spending anyone's code requests. Blocking, for at most the
// mailer's deadline. Success: no error. Otherwise one line to print: the
// start-up refusal of unusable settings, "收件地址无效" for an address that is
// not one mail address, or the cause of the failed send ("certificate_untrusted",
// "auth_failed", ...; mail/failure.hpp), which mail::failureOf also recognises.
Error sendTestMail(const Config::Pilot& settings, const std::string& address);

}  // namespace velmora::app
