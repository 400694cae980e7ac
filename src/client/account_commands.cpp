#include "client/account_commands.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/text.hpp"
#include "client/exit_status.hpp"
#include "client/json_line.hpp"
#include "client/service_api.hpp"
#include "client/sign_in.hpp"
#include "client/terminal_text.hpp"
#include "client/units.hpp"

namespace velmora::client {

namespace json = boost::json;

namespace {

// Wrong codes typed at a terminal may be corrected this often; the service
// itself stops accepting a code after five wrong ones.
constexpr int kCodeAttempts = 3;

// What every account command needs, built from the options.
struct Account {
  Account(ServiceUrl url, std::unique_ptr<boost::asio::ssl::context> tls, CredentialsStore creds)
      : store(std::move(creds)),
        transport(std::move(url), std::move(tls)),
        api(transport),
        signIn(store, api, transport.url().key()) {}
  CredentialsStore store;
  Transport transport;
  ServiceApi api;
  SignIn signIn;
};

Result<std::unique_ptr<Account>> openAccount(const Options& options) {
  auto url = parseServiceUrl(options.server);
  if (!url.ok()) {
    return url.error();
  }
  auto tls = makeTlsContext(options.caFile);
  if (!tls.ok()) {
    return tls.error();
  }
  auto store = CredentialsStore::open();
  if (!store.ok()) {
    return store.error();
  }
  return std::make_unique<Account>(std::move(url.value()), std::move(tls.value()),
                                   std::move(store.value()));
}

// What the prompt for the mailed code says.
enum class CodePrompt {
  sent,         // a code was sent just now
  alreadySent,  // the service sent one less than a minute ago and sends no other yet
  again,        // the code typed before was refused; the mail's code is still the one
};

// Reads the mailed code from standard input, asking on the terminal.
Result<std::string> askForCode(const std::string& email, CodePrompt prompt) {
  const std::string to = printableText(email);
  switch (prompt) {
    case CodePrompt::sent:
      std::fprintf(stderr, "A sign-in code was sent to %s. Code: ", to.c_str());
      break;
    case CodePrompt::alreadySent:
      std::fprintf(stderr,
                   "A sign-in code was sent to %s less than a minute ago; enter the code from "
                   "that mail. Code: ",
                   to.c_str());
      break;
    case CodePrompt::again:
      std::fprintf(stderr, "Enter the code from the mail sent to %s. Code: ", to.c_str());
      break;
  }
  std::fflush(stderr);
  std::string line;
  if (!std::getline(std::cin, line)) {
    return because(ErrCodeFormat, "no code was entered");
  }
  std::string code(trimSpace(line));
  if (!isSignInCode(code)) {
    return ErrCodeFormat;
  }
  return code;
}

std::int64_t intOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->as_int64() : 0;
}

std::string textOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? printableText(v->as_string()) : std::string();
}

Result<Tokens> loginWithMailedCode(ServiceApi& api, const std::string& email) {
  auto issued = api.requestCode(email);
  // A code sent less than a minute ago is still good: ask for that one.
  const bool alreadySent = !issued.ok() && issued.error().is(ErrSvcCooldown);
  if (!issued.ok() && !alreadySent) {
    return issued.error();
  }
  Result<Tokens> tokens;
  if (!alreadySent && issued.value().devCode) {
    // Local mode: the service hands the code over itself.
    tokens = api.verifyCode(email, *issued.value().devCode);
  } else {
    const bool interactive = ::isatty(STDIN_FILENO) == 1;
    for (int attempt = 1;; ++attempt) {
      const CodePrompt prompt = attempt > 1   ? CodePrompt::again
                                : alreadySent ? CodePrompt::alreadySent
                                              : CodePrompt::sent;
      auto code = askForCode(email, prompt);
      tokens = code.ok() ? api.verifyCode(email, code.value()) : Result<Tokens>(code.error());
      if (tokens.ok()) {
        break;
      }
      // Only a person at the terminal gets another try, and only for a code
      // that was mistyped or refused.
      const bool again = interactive && !std::cin.eof() && attempt < kCodeAttempts &&
                         exitStatusOf(tokens.error()) == ExitStatus::codeRejected;
      if (!again) {
        break;
      }
      std::fprintf(stderr, "%s\n", describe(tokens.error()).c_str());
    }
  }
  return tokens;
}

}  // namespace

bool isSignInCode(std::string_view code) {
  if (code.size() != 6) {
    return false;
  }
  for (char c : code) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::string accountSummary(const json::object& me) {
  json::object user;
  json::object balance;
  if (const auto* u = me.if_contains("user"); u != nullptr && u->is_object()) {
    user = u->as_object();
  }
  if (const auto* b = me.if_contains("balance"); b != nullptr && b->is_object()) {
    balance = b->as_object();
  }
  std::string out = "Signed in as " + textOf(user, "email") + " (" + textOf(user, "id") + ")\n";
  out += "Allowance: " + minutesText(intOf(balance, "granted_ms")) + " granted, " +
         minutesText(intOf(balance, "used_ms")) + " used, " +
         minutesText(intOf(balance, "remaining_ms")) + " remaining\n";
  const auto* daily = balance.if_contains("daily_limit_ms");
  if (daily != nullptr && daily->is_int64()) {
    out += "Daily limit: " + minutesText(daily->as_int64()) + ", " +
           minutesText(intOf(balance, "daily_used_ms")) + " used today\n";
  } else {
    out += "Daily limit: none\n";
  }
  out += "Available now: " + minutesText(intOf(balance, "available_ms")) + "\n";
  return out;
}

Error runLogin(const Options& options) {
  auto account = openAccount(options);
  if (!account.ok()) {
    return account.error();
  }
  Account& a = *account.value();
  // A credentials file that cannot take the tokens fails before a code is
  // spent on them.
  if (auto current = a.signIn.current(); !current.ok()) {
    return current.error();
  }
  const std::string email(trimSpace(options.email));
  Result<Tokens> tokens;
  if (!options.code.empty()) {
    // A code that came by mail for a request made elsewhere: asking for
    // another would only meet the cooldown.
    if (!isSignInCode(options.code)) {
      return ErrCodeFormat;
    }
    tokens = a.api.verifyCode(email, options.code);
  } else {
    tokens = loginWithMailedCode(a.api, email);
  }
  if (!tokens.ok()) {
    return tokens.error();
  }
  if (auto err = a.signIn.save(tokens.value())) {
    return err;
  }
  std::printf("Signed in as %s.\n", printableText(tokens.value().email).c_str());
  return {};
}

Error runMe(const Options& options) {
  auto account = openAccount(options);
  if (!account.ok()) {
    return account.error();
  }
  Account& a = *account.value();
  auto token = a.signIn.accessToken();
  if (!token.ok()) {
    return token.error();
  }
  auto me = a.api.me(token.value());
  if (!me.ok() && me.error().is(ErrAccessRejected)) {
    token = a.signIn.accessToken(token.value());
    if (!token.ok()) {
      return token.error();
    }
    me = a.api.me(token.value());
  }
  if (!me.ok()) {
    return me.error().is(ErrAccessRejected)
               ? because(ErrNotSignedIn, "the service refused the token")
               : me.error();
  }
  if (options.json) {
    std::printf("%s\n", safeJson(me.value()).c_str());
  } else {
    std::fputs(accountSummary(me.value()).c_str(), stdout);
  }
  return {};
}

Error runLogout(const Options& options) {
  auto account = openAccount(options);
  if (!account.ok()) {
    return account.error();
  }
  Account& a = *account.value();
  auto signedOut = [] {
    std::printf("Signed out.\n");
    return Error{};
  };
  std::string rejected;
  // The first try may find the access token refused; the second runs with a
  // refreshed pair.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto current = a.signIn.current();
    if (!current.ok()) {
      return current.error();
    }
    if (!current.value()) {
      if (attempt == 0) {
        std::printf("You were not signed in.\n");
        return {};
      }
      return signedOut();
    }
    auto token = a.signIn.accessToken(rejected);
    if (!token.ok()) {
      // A refresh token the service refused is already forgotten.
      return token.error().is(ErrNotSignedIn) ? signedOut() : token.error();
    }
    // The refresh token may have been rotated by the refresh just now.
    current = a.signIn.current();
    if (!current.ok() || !current.value()) {
      return current.ok() ? signedOut() : current.error();
    }
    Error err = a.api.logout(token.value(), current.value()->refreshToken);
    if (err.is(ErrAccessRejected)) {
      rejected = token.value();
      continue;
    }
    if (err) {
      // Kept, so that the revocation can be tried again.
      return err;
    }
    if (auto forgetErr = a.signIn.forget()) {
      return forgetErr;
    }
    return signedOut();
  }
  if (auto err = a.signIn.forget()) {
    return err;
  }
  return signedOut();
}

}  // namespace velmora::client
