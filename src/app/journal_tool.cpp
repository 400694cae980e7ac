#include "app/journal_tool.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.hpp"
#include "privacy/errors.hpp"
#include "privacy/privacy.hpp"

namespace velmora::app {

namespace {

constexpr std::string_view kUsage =
    "usage: velmora-journal init [JOURNAL_PATH]\n"
    "\n"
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
    "Exit status: 0 created; 1 refused or failed; 2 usage.\n";

int init(const std::string& given, const Env& env, std::ostream& out, std::ostream& err) {
  std::string path = given.empty() ? env("VELMORA_PRIVACY_JOURNAL") : given;
  if (path.empty()) {
    err << "velmora-journal: give the journal path, or set VELMORA_PRIVACY_JOURNAL\n";
    return kToolUsage;
  }
  std::error_code ec;
  path = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) {
    err << "velmora-journal: " << ec.message() << "\n";
    return kToolFailed;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    err << "velmora-journal: " << path
        << " already exists; a journal is never replaced by a new one\n";
    return kToolFailed;
  }
  if (errno != ENOENT) {
    err << "velmora-journal: " << path << ": " << std::strerror(errno) << "\n";
    return kToolFailed;
  }
  std::string key;
  if (!base64Decode(env("VELMORA_AUTH_PEPPER_B64"), key) || key.size() < privacy::kMinKeyBytes) {
    err << "velmora-journal: VELMORA_AUTH_PEPPER_B64 must be standard base64 of at least "
        << privacy::kMinKeyBytes << " bytes\n";
    return kToolFailed;
  }
  auto store = openConfiguredStore(env);
  if (!store.ok()) {
    err << "velmora-journal: database: " << store.error().text() << "\n";
    return kToolFailed;
  }
  // The service's own verification creates the journal when the file is
  // missing and the database records no deletion, and refuses otherwise.
  int status = kToolOk;
  {
    privacy::Privacy p(*store.value(), nullptr);
    if (Error e = p.configure(Ctx::background(), path, key, false)) {
      err << "velmora-journal: " << e.text() << "\n";
      if (e.is(privacy::ErrJournalMissing)) {
        err << "velmora-journal: this database already records deletions; restore their "
               "journal from the protected copy instead\n";
      }
      status = kToolFailed;
    }
  }
  if (Error e = store.value()->close()) {
    err << "velmora-journal: database close: " << e.text() << "\n";
  }
  if (status == kToolOk) {
    out << "created " << path << "\n"
        << "start velmorad with VELMORA_PRIVACY_JOURNAL=" << path
        << " and the same VELMORA_AUTH_PEPPER_B64, and keep a protected copy of both\n";
  }
  return status;
}

}  // namespace

int runJournalTool(const std::vector<std::string>& args, const Env& env, std::ostream& out,
                   std::ostream& err) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << kUsage;
    return kToolOk;
  }
  if (!args.empty() && args[0] == "init" && args.size() <= 2) {
    return init(args.size() == 2 ? args[1] : std::string(), env, out, err);
  }
  err << kUsage;
  return kToolUsage;
}

}  // namespace velmora::app
