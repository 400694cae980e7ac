#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// What went wrong, as the user reads it: every failure the client reports is
// one of the errors below (possibly wrapped with a detail), each with one
// clear sentence as its text and an exit status that tells its kind.
namespace velmora::client {

enum class ExitStatus : int {
  ok = 0,
  failure = 1,           // the service failed, answered unexpectedly, or a local file is unusable
  usage = 2,             // wrong command line or server address
  notSignedIn = 3,       // no usable sign-in for this service
  codeRejected = 4,      // the sign-in code is wrong or has expired
  accessRefused = 5,     // not invited, or the account is disabled
  tooManyRequests = 6,   // too many code requests
  quotaExhausted = 7,    // the translation allowance is used up
  serviceBusy = 8,       // paused, busy, at its audio limit, or mail not sent
  sessionActive = 9,     // another translation of the account is running
  translatorDown = 10,   // the translator is unavailable or refused the content
  network = 11,          // the service could not be reached or the connection was lost
  audioUnreadable = 12,  // the audio could not be read or decoded
  interrupted = 130,     // a second Ctrl-C ended the translation without its totals
};

// Local failures.
extern const Error ErrUsage;
extern const Error ErrPlainRemote;
extern const Error ErrNotSignedIn;
extern const Error ErrCodeFormat;
extern const Error ErrNetwork;
extern const Error ErrStopUnconfirmed;
extern const Error ErrAudioUnreadable;
extern const Error ErrCredentialsUnsafe;
extern const Error ErrCredentialsDamaged;
extern const Error ErrCredentialsIo;
extern const Error ErrUnexpectedAnswer;
extern const Error ErrInterrupted;
extern const Error ErrCaFile;
// The service's "code_cooldown": a code was sent less than a minute ago.
extern const Error ErrSvcCooldown;
// The service refused the access token of a request (HTTP 401); the caller
// refreshes once before it gives up with ErrNotSignedIn.
extern const Error ErrAccessRejected;

// detail + the kind's sentence; the kind stays recognisable with is().
Error because(const Error& kind, std::string_view detail);

// The error for a machine code of the service (an HTTP error envelope or a
// relay "error" message); message is the service's own text, possibly empty.
// Unknown codes count as unexpected answers.
Error serviceError(std::string_view code, std::string_view message = {});

ExitStatus exitStatusOf(const Error& err);

// "velmora: <sentence> (<detail>)" for standard error.
std::string describe(const Error& err);

// The table of exit statuses shown by `velmora --help`.
std::string exitStatusHelp();

}  // namespace velmora::client
