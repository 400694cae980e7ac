#include "app/test_mail.hpp"

#include "app/pilot.hpp"
#include "mail/failure.hpp"
#include "net/mail_address.hpp"

namespace velmora::app {

Error sendTestMail(const Config::Pilot& settings, const std::string& address) {
  auto mailer = buildMailer(settings);
  if (!mailer.ok()) {
    return mailer.error();
  }
  // Written as a user would type it into the client: trimmed and lower-cased.
  auto email = net::normalizeEmail(address);
  if (!email) {
    return Error::make("收件地址无效");
  }
  Error err = mailer.value()->sendTestMessage(Ctx::background(), *email);
  if (!err) {
    return {};
  }
  if (err.is(mail::ErrInvalidMessage)) {
    return Error::make("收件地址无效");
  }
  return mail::failureError(mail::failureOf(err));
}

}  // namespace velmora::app
