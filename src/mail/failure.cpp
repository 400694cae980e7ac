/*
 * Ties each MailFailure to a printed name and a shared Error, and finds the failure again from an
 * error. failureError hands out the sentinel that a send wraps, and failureOf searches the same
 * sentinels to recover it.
 */
#include "mail/failure.hpp"

#include <array>

#include "mail/smtp.hpp"

namespace velmora::mail {

namespace {

// The order must match the enum, since failureError uses the enum value as an index: timeout has
// value 1 and sits at kAll[1]. A new enumerator needs an entry here too, or its index runs past
// the end.
constexpr std::array<MailFailure, 11> kAll = {
    MailFailure::connect,          MailFailure::timeout,
    MailFailure::tlsHandshake,     MailFailure::certificateUntrusted,
    MailFailure::certificateNameMismatch, MailFailure::starttlsUnavailable,
    MailFailure::authFailed,       MailFailure::senderRefused,
    MailFailure::recipientRefused, MailFailure::dataRefused,
    MailFailure::smtputf8Unsupported,
};

const std::array<Error, kAll.size()>& sentinels() {
  // Built once on first use, even with several threads, and kept until exit, so references from
  // failureError stay valid.
  static const std::array<Error, kAll.size()> errors = [] {
    std::array<Error, kAll.size()> out;
    for (std::size_t i = 0; i < kAll.size(); ++i) {
      out[i] = Error::make(std::string(failureName(kAll[i])));
    }
    return out;
  }();
  return errors;
}

}  // namespace

std::span<const MailFailure> allFailures() { return kAll; }

std::string_view failureName(MailFailure f) {
  switch (f) {
    case MailFailure::connect:
      return "connect";
    case MailFailure::timeout:
      return "timeout";
    case MailFailure::tlsHandshake:
      return "tls_handshake";
    case MailFailure::certificateUntrusted:
      return "certificate_untrusted";
    case MailFailure::certificateNameMismatch:
      return "certificate_name_mismatch";
    case MailFailure::starttlsUnavailable:
      return "starttls_unavailable";
    case MailFailure::authFailed:
      return "auth_failed";
    case MailFailure::senderRefused:
      return "sender_refused";
    case MailFailure::recipientRefused:
      return "recipient_refused";
    case MailFailure::dataRefused:
      return "data_refused";
    case MailFailure::smtputf8Unsupported:
      return "smtputf8_unsupported";
  }
  // Reached only by a value outside the enum.
  return "connect";
}

const Error& failureError(MailFailure f) { return sentinels()[static_cast<std::size_t>(f)]; }

MailFailure failureOf(const Error& err) {
  for (MailFailure f : kAll) {
    if (err.is(failureError(f))) {
      return f;
    }
  }
  // SMTP::send returns this error and the two below without a failure sentinel, so the loop above
  // cannot be relied on for them.
  if (err.is(ErrNoStartTLS)) {
    return MailFailure::starttlsUnavailable;
  }
  if (err.is(ErrDeadlineExceeded) || err.is(ErrCanceled)) {
    return MailFailure::timeout;
  }
  return MailFailure::connect;
}

}  // namespace velmora::mail
