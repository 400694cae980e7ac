/*
 * Runs one operator command per call: removing the admin password from the configured database, or
 * sending a test mail. runAdminTool picks the command by argument count and name and hands it the
 * environment and both streams. The reset opens the store, changes it and closes it again; the
 * mail command reads the configuration and leaves the store alone. Results go to out, failures to
 * err, and the returned status tells success, failure and wrong usage apart.
 */
#include "app/admin_tool.hpp"

#include "app/test_mail.hpp"
#include "store/errors.hpp"

namespace velmora::app {

namespace {

// Bounds the reset itself; opening the store is not covered.
constexpr std::chrono::seconds kResetDeadline{10};

constexpr std::string_view kUsage =
    "usage: velmora-admin reset-password\n"
    "       velmora-admin send-test-mail ADDRESS\n"
    "\n"
    "reset-password\n"
    "Removes the admin console's password and ends every admin session, so that\n"
    "the bootstrap token ($VELMORA_ADMIN_TOKEN of velmorad) signs in again and a\n"
    "new password can be set. The database is the one velmorad would use:\n"
    "$VELMORA_POSTGRES_DSN when set, else $VELMORA_BACKEND_DB, else the default file.\n"
    "\n"
    "Stop velmorad first. On PostgreSQL the tool refuses while a velmorad holds the\n"
    "database; on SQLite it cannot tell, and opening the file would end the\n"
    "translations of a running velmorad as interrupted.\n"
    "\n"
    "\n"
    "send-test-mail ADDRESS\n"
    "Sends one test message to ADDRESS with velmorad's own mail settings (the\n"
    "environment of a pilot: VELMORA_PILOT=1 and the VELMORA_SMTP_* variables), so\n"
    "that the mail set-up can be tried without spending anyone's code requests. It\n"
    "prints \"sent\" or why not: the start-up line of unusable settings, or the cause\n"
    "of the failure (connect, timeout, tls_handshake, certificate_untrusted,\n"
    "certificate_name_mismatch, starttls_unavailable, auth_failed, sender_refused,\n"
    "recipient_refused, data_refused, smtputf8_unsupported). It may run beside\n"
    "velmorad.\n"
    "\n"
    "Exit status: 0 reset or sent; 1 refused or failed; 2 usage.\n";

int resetPassword(const Env& env, std::ostream& out, std::ostream& err) {
  auto store = openConfiguredStore(env);
  if (!store.ok()) {
    err << "velmora-admin: database: " << store.error().text() << "\n";
    // A lost lock means that another process holds the database, so the operator is told what to
    // do about it.
    if (store.error().is(store::ErrLockLost)) {
      err << "velmora-admin: stop velmorad first, then run this again\n";
    }
    return kToolFailed;
  }
  auto reset = store.value()->resetAdminPassword(Ctx::withTimeout(kResetDeadline));
  // Closed before the result is looked at, so a failed reset closes the store too. A close error
  // is printed but does not change the exit status.
  if (Error e = store.value()->close()) {
    err << "velmora-admin: database close: " << e.text() << "\n";
  }
  if (!reset.ok()) {
    err << "velmora-admin: " << reset.error().text() << "\n";
    return kToolFailed;
  }
  // Having no password to remove still counts as success, so the command can be repeated.
  out << (reset->passwordRemoved ? "admin password removed" : "no admin password was set")
      << "; " << reset->sessionsEnded << " admin session(s) ended\n"
      << "start velmorad with VELMORA_ADMIN_TOKEN, sign in with that token and set a new "
         "password\n";
  return kToolOk;
}

int sendTestMessage(const std::string& address, const Env& env, std::ostream& out,
                    std::ostream& err) {
  const Config c = readConfig(env);
  // Checked first because the mail settings belong to a pilot configuration; without one nothing
  // is sent.
  if (!c.pilot) {
    err << "velmora-admin: the mail settings are those of a pilot: set VELMORA_PILOT=1 and "
           "the VELMORA_SMTP_* variables as for velmorad\n";
    return kToolFailed;
  }
  if (Error e = sendTestMail(c.pilotSettings, address)) {
    err << "velmora-admin: not sent: " << e.text() << "\n";
    return kToolFailed;
  }
  out << "sent\n";
  return kToolOk;
}

}  // namespace

int runAdminTool(const std::vector<std::string>& args, const Env& env, std::ostream& out,
                 std::ostream& err) {
  // Help that was asked for goes to out and succeeds, while the same text after a wrong call goes
  // to err with the usage status.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << kUsage;
    return kToolOk;
  }
  if (args.size() == 1 && args[0] == "reset-password") {
    return resetPassword(env, out, err);
  }
  // The count must match exactly: send-test-mail without an address, or with two, falls through to
  // the usage text.
  if (args.size() == 2 && args[0] == "send-test-mail") {
    return sendTestMessage(args[1], env, out, err);
  }
  err << kUsage;
  return kToolUsage;
}

}  // namespace velmora::app
