#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mail/code_sender.hpp"

namespace velmora::mail {

// Start-up refusals of newSMTP.
extern const Error ErrInvalidSMTPAddress;  // "invalid SMTP address or TLS mode"
extern const Error ErrInvalidSMTPSender;   // "invalid SMTP sender or credentials"
// A recipient or code that must not reach the server; nothing was sent.
extern const Error ErrInvalidMessage;  // "invalid message"
// In "starttls" mode the server did not offer STARTTLS; no credentials were sent.
extern const Error ErrNoStartTLS;  // "SMTP server does not support STARTTLS"
// Start-up refusals of newSMTP for the certificate authority file.
extern const Error ErrCaFileUnreadable;    // "SMTP CA file missing or unreadable"
extern const Error ErrCaFileNoCertificate;  // "SMTP CA file holds no certificate"

// Settings beyond the server and the login.
struct SMTPOptions {
  // PEM file of the certificates that vouch for the server's certificate in
  // place of the system's trusted roots, for mail servers with a private CA.
  // Read once by newSMTP. Empty: the system's trusted roots. The certificate
  // is always verified, for the configured host.
  std::string caFile;
  // A send ends at the latest this long after it starts (sooner when the
  // caller's context ends).
  std::chrono::milliseconds timeout{10000};
};

// Mails sign-in codes through one SMTP server, always encrypted (TLS from the
// first byte, or STARTTLS), with AUTH PLAIN. Holds settings only: every send
// opens a connection of its own, so sends may run on several threads at once.
class SMTP final : public CodeSender {
 public:
  // Blocking; returns once the server has accepted the message. A failure is
  // recognised by failureOf (mail/failure.hpp); its text carries libcurl's
  // description, never the password or the code. ErrCanceled or
  // ErrDeadlineExceeded when ctx ended or the send ran out of time. A
  // recipient or sender with non-ASCII characters goes only to a server that
  // offers SMTPUTF8; otherwise the send stops before MAIL FROM.
  Error sendCode(const Ctx& ctx, const std::string& email, const std::string& code) override;
  // The same exchange with a message that only shows the settings work.
  Error sendTestMessage(const Ctx& ctx, const std::string& email);

  const std::string& host() const { return host_; }
  const std::string& mode() const { return mode_; }

 private:
  friend Result<std::unique_ptr<SMTP>> newSMTP(std::string address, std::string mode,
                                               std::string from, std::string username,
                                               std::string password, SMTPOptions options);
  SMTP() = default;

  // "smtps://" or "smtp://", the host (bracketed when an IPv6 literal), the
  // port when given, and the name the client introduces itself with.
  Result<std::string> serverUrl() const;
  // The exchange for one message, built by message from the stamp.
  template <class BuildMessage>
  Error send(const Ctx& ctx, const std::string& email, const BuildMessage& message);

  std::string address_;  // host:port
  std::string host_;     // TLS server name and SMTP server name
  std::string port_;     // may be empty: the scheme's usual port
  std::string mode_;     // "tls" or "starttls"
  std::string from_;
  std::string username_;
  std::string password_;
  SMTPOptions options_;
  std::string caPem_;  // the contents of options_.caFile
};

// Checks the settings once at start-up: address as host:port with a non-empty
// host, mode exactly "tls" or "starttls", a bare sender address, a non-empty
// user name and password, and a CA file, when given, that can be read and
// holds at least one PEM certificate.
Result<std::unique_ptr<SMTP>> newSMTP(std::string address, std::string mode, std::string from,
                                      std::string username, std::string password,
                                      SMTPOptions options = {});

}  // namespace velmora::mail
