/*
 * Implements the init and check commands for the deletion journal. runJournalTool picks the
 * command, and both commands settle the path first, then the key, and only then open the database
 * through withPrivacy, so a bad argument or key is reported without touching the store. The
 * journal work itself is done by privacy::Privacy, through configure for init and check for check.
 * Results go to out and failures to err, and the exit status is passed back up through each layer.
 */
#include "app/journal_tool.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/crypto.hpp"
#include "privacy/errors.hpp"
#include "privacy/privacy.hpp"

namespace velmora::app {

namespace {

constexpr std::string_view kUsage =
    "usage: velmora-journal init [JOURNAL_PATH]\n"
    "       velmora-journal check [JOURNAL_PATH]\n"
    "\n"
    "init\n"
    "Creates the signed deletion journal of a new installation, empty, owner-only\n"
    "(mode 0600), at JOURNAL_PATH or else at $VELMORA_PRIVACY_JOURNAL. It is signed\n"
    "with the data-protection key in $VELMORA_AUTH_PEPPER_B64 (standard base64, at\n"
    "least 32 bytes), which velmorad must be given too.\n"
    "\n"
    "It refuses when the file already exists, and when the database already records\n"
    "account deletions: their journal must be restored from the operators' protected\n"
    "copy, never made afresh. The database is the one velmorad would use:\n"
    "$VELMORA_POSTGRES_DSN when set, else $VELMORA_BACKEND_DB, else the default file.\n"
    "Stop velmorad first when it runs on the same database.\n"
    "\n"
    "check\n"
    "Verifies the journal at JOURNAL_PATH or else at $VELMORA_PRIVACY_JOURNAL as\n"
    "velmorad does at start-up, against the same key and database, and says in one\n"
    "sentence what is wrong. It changes nothing. On SQLite it may run beside\n"
    "velmorad; a PostgreSQL database admits one of them at a time.\n"
    "\n"
    "Exit status: 0 created, or velmorad accepts the journal; 1 refused or failed;\n"
    "2 usage.\n";

// The journal path of a command: the argument, made absolute, or else
// $VELMORA_PRIVACY_JOURNAL, which velmorad takes only when it is absolute.
// Nothing, with the exit status in status, after saying why.
std::optional<std::string> journalPath(const std::string& given, const Env& env,
                                       std::ostream& err, int& status) {
  // An empty argument counts as none given, so it falls back to the variable too.
  std::string path = given.empty() ? env("VELMORA_PRIVACY_JOURNAL") : given;
  if (path.empty()) {
    err << "velmora-journal: give the journal path, or set VELMORA_PRIVACY_JOURNAL\n";
    status = kToolUsage;
    return std::nullopt;
  }
  if (given.empty() && path.front() != '/') {
    err << "velmora-journal: VELMORA_PRIVACY_JOURNAL must be an absolute path; velmorad refuses "
           "a relative one\n";
    status = kToolFailed;
    return std::nullopt;
  }
  // The path is made absolute against the current folder and tidied as text only: ../j given in
  // /srv/a becomes /srv/j. Symbolic links are not resolved, so a later lstat still sees a link as
  // a link. The error code is tested before the path is used, because absolute returns an empty
  // path on failure.
  std::error_code ec;
  path = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) {
    err << "velmora-journal: " << ec.message() << "\n";
    status = kToolFailed;
    return std::nullopt;
  }
  return path;
}

// The data-protection key velmorad would be given; nothing after saying why.
std::optional<std::string> journalKey(const Env& env, std::ostream& err) {
  std::string key;
  // The length test applies to the decoded bytes, not to the longer base64 text.
  if (!base64Decode(env("VELMORA_AUTH_PEPPER_B64"), key) || key.size() < privacy::kMinKeyBytes) {
    err << "velmora-journal: VELMORA_AUTH_PEPPER_B64 must be standard base64 of at least "
        << privacy::kMinKeyBytes << " bytes\n";
    return std::nullopt;
  }
  return key;
}

// Runs fn with the privacy component over the database velmorad would use,
// closed again afterwards; fn's exit status.
int withPrivacy(const Env& env, std::ostream& err,
                const std::function<int(privacy::Privacy&)>& fn) {
  // When the store does not open, fn is never called and the status is kToolFailed.
  auto store = openConfiguredStore(env);
  if (!store.ok()) {
    err << "velmora-journal: database: " << store.error().text() << "\n";
    return kToolFailed;
  }
  // The inner block ends the life of p before the store it was built on is closed.
  int status = kToolFailed;
  {
    privacy::Privacy p(*store.value(), nullptr);
    status = fn(p);
  }
  // A failed close is reported but leaves the status alone: by then fn has finished, and its
  // result is what the caller is told.
  if (Error e = store.value()->close()) {
    err << "velmora-journal: database close: " << e.text() << "\n";
  }
  return status;
}

// Creates a journal only at a path where nothing exists. The checks run from cheap to costly, with
// the database opened last.
int init(const std::string& given, const Env& env, std::ostream& out, std::ostream& err) {
  // journalPath sets a failing status whenever it returns nothing, so the initial kToolOk is never
  // returned for a missing path.
  int status = kToolOk;
  const auto path = journalPath(given, env, err, status);
  if (!path) {
    return status;
  }
  struct stat st {};
  // lstat rather than stat, so that a symbolic link counts as an existing entry even when its
  // target is gone.
  if (::lstat(path->c_str(), &st) == 0) {
    err << "velmora-journal: " << *path
        << " already exists; a journal is never replaced by a new one\n";
    return kToolFailed;
  }
  // Only ENOENT shows that the path is free. Another error, such as EACCES on a parent folder,
  // leaves that unknown, so init stops. errno is still the one set by lstat here, and no call may
  // be put in between.
  if (errno != ENOENT) {
    err << "velmora-journal: " << *path << ": " << std::strerror(errno) << "\n";
    return kToolFailed;
  }
  const auto key = journalKey(env, err);
  if (!key) {
    return kToolFailed;
  }
  // The service's own verification creates the journal when the file is
  // missing and the database has never recorded a deletion, and refuses
  // otherwise.
  return withPrivacy(env, err, [&](privacy::Privacy& p) {
    if (Error e = p.configure(Ctx::background(), *path, *key, false)) {
      err << "velmora-journal: " << e.text() << "\n";
      if (e.is(privacy::ErrJournalMissing)) {
        err << "velmora-journal: this database already records deletions; restore their "
               "journal from the protected copy instead\n";
      }
      return kToolFailed;
    }
    out << "created " << *path << "\n"
        << "start velmorad with VELMORA_PRIVACY_JOURNAL=" << *path
        << " and the same VELMORA_AUTH_PEPPER_B64, and keep a protected copy of both\n";
    return kToolOk;
  });
}

// One sentence on why velmorad would refuse the journal at path.
std::string refusal(const Error& e, const std::string& path) {
  using namespace privacy;
  if (e.is(ErrJournalMissing)) {
    return "there is no journal at " + path +
           "; velmorad does not start without it: restore it from the protected copy";
  }
  // This one error covers several causes, so the file is examined again to name the cause. Link,
  // type and mode are tested in that order, and size is reported once those are ruled out. The
  // lstat is a fresh look: a file removed since the check ends in the "cannot be examined"
  // sentence.
  if (e.is(ErrUnsafeJournal)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return path + " cannot be examined: " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      return path + " is a symbolic link; velmorad reads only the journal file itself";
    }
    if (!S_ISREG(st.st_mode)) {
      return path + " is not a regular file";
    }
    // The mask keeps the permission bits of group and others: 0640 & 0077 is 0040, so the file is
    // reported, while 0600 gives 0 and passes.
    if ((st.st_mode & 0077) != 0) {
      char mode[8];
      // The value is masked to at most 07777, so it prints as four octal digits and fits the
      // buffer with its terminator; 0640 keeps its leading zero.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return path + " has mode " + mode +
             ", open to group or others; give it mode 0600 and the service's user as owner";
    }
    return path + " is larger than " + std::to_string(kMaxJournalBytes) +
           " bytes, more than velmorad reads";
  }
  if (e.is(ErrJournalIntegrity)) {
    return "the journal's signature does not match: it was changed, or it was signed with "
           "another key than VELMORA_AUTH_PEPPER_B64";
  }
  if (e.is(ErrUnknownJournal)) {
    return "the journal is of a version this velmorad does not read";
  }
  if (e.is(ErrJournalRolledBack)) {
    return "the database records a deletion that the journal does not hold: the journal is an "
           "older copy or another installation's; restore the latest protected copy";
  }
  if (e.is(ErrSnapshotPredates)) {
    return "the database predates the latest deletion in the journal, whose entry has been "
           "released: restore a database backup taken after that deletion";
  }
  // Errors matching none of the kinds above keep their own text, so the cause still reaches the
  // operator.
  return "the journal cannot be read: " + e.text();
}

// Unlike init, this does not look at the file beforehand: a missing journal comes back as an error
// from p.check and is put into words by refusal.
int check(const std::string& given, const Env& env, std::ostream& out, std::ostream& err) {
  int status = kToolOk;
  const auto path = journalPath(given, env, err, status);
  if (!path) {
    return status;
  }
  const auto key = journalKey(env, err);
  if (!key) {
    return kToolFailed;
  }
  return withPrivacy(env, err, [&](privacy::Privacy& p) {
    // The error is translated inside the callback, while the store is still open; withPrivacy
    // closes it after the callback returns, on success and failure alike.
    auto j = p.check(Ctx::background(), *path, *key);
    if (!j.ok()) {
      err << "velmora-journal: " << refusal(j.error(), *path) << "\n";
      return kToolFailed;
    }
    out << *path << " is sound: velmorad accepts it (" << j->events.size()
        << " deletions held, latest deletion at " << j->lastDeletedAt << " ms)\n";
    return kToolOk;
  });
}

}  // namespace

// Help that was asked for goes to out with kToolOk. Anything unrecognised, including no arguments
// or a surplus one as in "init a b", prints the same text to err with kToolUsage, so scripts can
// tell misuse from a refused journal.
int runJournalTool(const std::vector<std::string>& args, const Env& env, std::ostream& out,
                   std::ostream& err) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << kUsage;
    return kToolOk;
  }
  if (!args.empty() && args[0] == "init" && args.size() <= 2) {
    // A missing path is passed on as an empty string, which journalPath takes as the sign to read
    // the environment variable.
    return init(args.size() == 2 ? args[1] : std::string(), env, out, err);
  }
  if (!args.empty() && args[0] == "check" && args.size() <= 2) {
    return check(args.size() == 2 ? args[1] : std::string(), env, out, err);
  }
  err << kUsage;
  return kToolUsage;
}

}  // namespace velmora::app
