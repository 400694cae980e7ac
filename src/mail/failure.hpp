#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"

namespace velmora::mail {

// Why a mail could not be handed over, in words an operator can act on. The
// names are what the log and the test-mail check print; they never carry an
// address, a password or the server's own text.
enum class MailFailure {
  connect,                    // no connection, or it broke without a better reason
  timeout,                    // the send ran out of time or was called off
  tlsHandshake,               // TLS could not be agreed
  certificateUntrusted,       // the server's certificate chains to no trusted root
  certificateNameMismatch,    // trusted, but issued for another host
  starttlsUnavailable,        // "starttls" mode and the server offers no STARTTLS
  authFailed,                 // the login was refused
  senderRefused,              // MAIL FROM refused
  recipientRefused,           // RCPT TO refused
  dataRefused,                // DATA or the message itself refused
  smtputf8Unsupported,        // a non-ASCII address and no SMTPUTF8 offered
};

// Every failure, in declaration order.
std::span<const MailFailure> allFailures();

// "connect", "timeout", "tls_handshake", "certificate_untrusted", ...
std::string_view failureName(MailFailure f);

// The error a send returns for f: its text is the failure's name, and
// failureOf recognises it also when wrapped.
const Error& failureError(MailFailure f);

// The failure behind an error of a send. Errors that name none count as
// connect; an ended context counts as timeout.
MailFailure failureOf(const Error& err);

}  // namespace velmora::mail
