/*
 * Gives every known failure one fixed sentence and an exit status that scripts can test. Errors
 * start from the constants here, either through because() or through serviceError(), which looks
 * up the service's machine code in kServiceCodes. At the end of a run describe() turns the error
 * into the line for the user and exitStatusOf() into the process status. Both search kStatuses for
 * the constant inside the wrapped error, so that table is what ties a sentence to its number.
 */
#include "client/exit_status.hpp"

#include "client/terminal_text.hpp"

namespace velmora::client {

// The sentences carry no full stop because describe() adds it after the optional detail. Other
// files can use these constants only because the header included above declares them extern; a
// const at namespace scope is otherwise private to its file.
const Error ErrUsage = Error::make("The command line is not valid; see velmora --help");
const Error ErrPlainRemote =
    Error::make("Plain http:// is only for a service on this machine; use an https:// address");
const Error ErrNotSignedIn =
    Error::make("You are not signed in to this service; run velmora login EMAIL");
const Error ErrCodeFormat = Error::make("The sign-in code must be six digits");
const Error ErrNetwork =
    Error::make("The service could not be reached, or the connection to it was lost");
const Error ErrStopUnconfirmed =
    Error::make("The service did not confirm the end of the translation in time");
const Error ErrAudioUnreadable = Error::make("The audio could not be read");
const Error ErrCredentialsUnsafe = Error::make(
    "The credentials file must be a regular file readable by you alone (chmod 600); "
    "it was not used");
const Error ErrCredentialsDamaged =
    Error::make("The credentials file is damaged; remove it and sign in again");
const Error ErrCredentialsIo = Error::make("The credentials file could not be read or written");
const Error ErrUnexpectedAnswer = Error::make("The service gave an answer this client cannot use");
const Error ErrInterrupted = Error::make("Interrupted; the translation was cut off");
const Error ErrAccessRejected = Error::make("The service did not accept the access token");
const Error ErrCaFile =
    Error::make("The CA file (--ca-file or VELMORA_CA_FILE) cannot be read or holds no certificate");
// Stands outside the unnamed namespace, unlike the other errors for service codes, so that callers
// can test for it with is().
const Error ErrSvcCooldown =
    Error::make("A sign-in code was requested less than a minute ago; wait and try again");

namespace {

// One sentence per machine code of the service.
const Error ErrSvcInvalidEmail = Error::make("That e-mail address is not valid");
const Error ErrSvcInvalidCode = Error::make("The sign-in code is wrong or has expired");
const Error ErrSvcInviteRequired = Error::make("This e-mail address is not invited to the pilot");
const Error ErrSvcAccountDisabled = Error::make("This account is disabled");
const Error ErrSvcRateLimited =
    Error::make("Too many sign-in codes were requested; wait a while and try again");
const Error ErrSvcMailUnavailable =
    Error::make("The service could not send the sign-in mail; try again");
const Error ErrSvcUnauthorized =
    Error::make("Your sign-in has expired or was revoked; run velmora login EMAIL");
const Error ErrSvcQuotaExhausted = Error::make("Your translation allowance is used up");
const Error ErrSvcPaused = Error::make("The service is paused by its operator; try again later");
const Error ErrSvcBusy =
    Error::make("The service is busy with other translations; try again in a moment");
const Error ErrSvcLimitReached =
    Error::make("The service has reached its audio limit for now; try again later");
const Error ErrSvcSessionActive =
    Error::make("Another translation of this account is already running");
const Error ErrSvcTranslatorUnavailable =
    Error::make("The translator is unavailable; try again later");
const Error ErrSvcContentBlocked =
    Error::make("The translator stopped: the content was blocked by its content check");
const Error ErrSvcInternal = Error::make("The service failed internally; try again later");

// A row points at the constant itself and holds no copy. The code is a view of a string literal,
// which lives as long as the program.
struct CodeEntry {
  std::string_view code;
  const Error* error;
};

// A code without a row still reaches the user, but as ErrUnexpectedAnswer with status 1. An error
// named here also needs a row in kStatuses; without one describe() cannot part the sentence from
// the detail, and the status falls back to 1.
const CodeEntry kServiceCodes[] = {
    {"invalid_email", &ErrSvcInvalidEmail},
    {"invalid_code", &ErrSvcInvalidCode},
    {"invite_required", &ErrSvcInviteRequired},
    {"account_disabled", &ErrSvcAccountDisabled},
    {"rate_limited", &ErrSvcRateLimited},
    {"code_cooldown", &ErrSvcCooldown},
    {"mail_unavailable", &ErrSvcMailUnavailable},
    {"unauthorized", &ErrSvcUnauthorized},
    {"quota_exhausted", &ErrSvcQuotaExhausted},
    {"service_paused", &ErrSvcPaused},
    {"service_busy", &ErrSvcBusy},
    {"service_limit_reached", &ErrSvcLimitReached},
    {"session_active", &ErrSvcSessionActive},
    {"translator_unavailable", &ErrSvcTranslatorUnavailable},
    {"content_check_blocked", &ErrSvcContentBlocked},
    {"internal", &ErrSvcInternal},
};

struct StatusEntry {
  const Error* error;
  ExitStatus status;
};

// Errors are looked up in this order; a wrapped error finds its kind.
const StatusEntry kStatuses[] = {
    {&ErrUsage, ExitStatus::usage},
    {&ErrPlainRemote, ExitStatus::usage},
    {&ErrSvcInvalidEmail, ExitStatus::usage},
    {&ErrNotSignedIn, ExitStatus::notSignedIn},
    {&ErrAccessRejected, ExitStatus::notSignedIn},
    {&ErrSvcUnauthorized, ExitStatus::notSignedIn},
    {&ErrCodeFormat, ExitStatus::codeRejected},
    {&ErrSvcInvalidCode, ExitStatus::codeRejected},
    {&ErrSvcInviteRequired, ExitStatus::accessRefused},
    {&ErrSvcAccountDisabled, ExitStatus::accessRefused},
    {&ErrSvcRateLimited, ExitStatus::tooManyRequests},
    {&ErrSvcCooldown, ExitStatus::tooManyRequests},
    {&ErrSvcQuotaExhausted, ExitStatus::quotaExhausted},
    {&ErrSvcPaused, ExitStatus::serviceBusy},
    {&ErrSvcBusy, ExitStatus::serviceBusy},
    {&ErrSvcLimitReached, ExitStatus::serviceBusy},
    {&ErrSvcMailUnavailable, ExitStatus::serviceBusy},
    {&ErrSvcSessionActive, ExitStatus::sessionActive},
    {&ErrSvcTranslatorUnavailable, ExitStatus::translatorDown},
    {&ErrSvcContentBlocked, ExitStatus::translatorDown},
    {&ErrNetwork, ExitStatus::network},
    {&ErrStopUnconfirmed, ExitStatus::network},
    {&ErrAudioUnreadable, ExitStatus::audioUnreadable},
    {&ErrInterrupted, ExitStatus::interrupted},
    {&ErrSvcInternal, ExitStatus::failure},
    {&ErrCredentialsUnsafe, ExitStatus::failure},
    {&ErrCaFile, ExitStatus::failure},
    {&ErrCredentialsDamaged, ExitStatus::failure},
    {&ErrCredentialsIo, ExitStatus::failure},
    {&ErrUnexpectedAnswer, ExitStatus::failure},
};

constexpr std::string_view kDetailSeparator = ": ";

// Returns the bare constant rather than the wrapped error, which is how describe() gets the
// sentence without its detail. Null means that no row matched.
const Error* kindOf(const Error& err) {
  for (const auto& e : kStatuses) {
    if (err.is(*e.error)) {
      return e.error;
    }
  }
  return nullptr;
}

}  // namespace

// The detail goes in front, as in "unknown option --x: The command line is not valid; see velmora
// --help". describe() relies on this order and on the separator to take the two apart again. An
// empty detail gives the kind unwrapped, so no text starts with a bare separator.
Error because(const Error& kind, std::string_view detail) {
  if (detail.empty()) {
    return kind;
  }
  return Error::wrap(std::string(detail) + std::string(kDetailSeparator), kind);
}

// The code stays in the detail even when it is known. For "quota_exhausted" without a message the
// text is "service code quota_exhausted: Your translation allowance is used up", and the status is
// 7.
Error serviceError(std::string_view code, std::string_view message) {
  std::string detail = "service code " + std::string(code);
  if (!message.empty()) {
    detail += " \"" + std::string(message) + "\"";
  }
  for (const auto& e : kServiceCodes) {
    if (e.code == code) {
      return because(*e.error, detail);
    }
  }
  return because(ErrUnexpectedAnswer, detail);
}

// Success is tested first because ok has no row in the table. An error that matches no row gives
// 1, so a failure never ends as 0.
ExitStatus exitStatusOf(const Error& err) {
  if (!err) {
    return ExitStatus::ok;
  }
  for (const auto& e : kStatuses) {
    if (err.is(*e.error)) {
      return e.status;
    }
  }
  return ExitStatus::failure;
}

// Turns the stored order round, so the sentence comes first: "velmora: The command line is not
// valid; see velmora --help (unknown option --x)." An error of no known kind is shown with its
// whole text as the sentence.
std::string describe(const Error& err) {
  const Error* kind = kindOf(err);
  const std::string& text = err.text();
  std::string sentence = text;
  std::string detail;
  if (kind != nullptr) {
    sentence = kind->text();
    const std::size_t tail = kDetailSeparator.size() + sentence.size();
    // The cut goes by length alone. An unwrapped error's text is two characters shorter than tail,
    // so without this test the unsigned subtraction would wrap round and substr would return the
    // whole sentence as its own detail.
    if (text.size() > tail) {
      detail = text.substr(0, text.size() - tail);
    }
  }
  std::string out = "velmora: " + sentence;
  if (!detail.empty()) {
    out += " (" + detail + ")";
  }
  out += ".";
  // Details may quote the service or the network; nothing in them may steer
  // the terminal.
  return printableText(out);
}

// The numbers are typed by hand here, so a change to ExitStatus or kStatuses must be repeated in
// this text.
std::string exitStatusHelp() {
  return "Exit status:\n"
         "   0  done (also after Ctrl-C, once the service confirmed the end)\n"
         "   1  the service failed or answered unexpectedly; unusable credentials or CA file\n"
         "   2  wrong command line or server address; invalid e-mail address\n"
         "   3  not signed in (or the sign-in expired or was revoked)\n"
         "   4  sign-in code wrong or expired\n"
         "   5  e-mail address not invited, or account disabled\n"
         "   6  too many sign-in code requests\n"
         "   7  translation allowance used up\n"
         "   8  service paused, busy, at its audio limit, or sign-in mail not sent\n"
         "   9  another translation of this account is already running\n"
         "  10  translator unavailable, or content blocked by its check\n"
         "  11  network failure: service unreachable, certificate not valid, connection lost\n"
         "  12  audio file unreadable or not decodable\n"
         " 130  a second Ctrl-C cut the translation off\n";
}

}  // namespace velmora::client
