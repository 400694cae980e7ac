// Every failure as the user reads it: its exit status, its sentence and the
// detail beside it, whatever the service's answer said.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "client/exit_status.hpp"
#include "client/service_api.hpp"

namespace velmora::client {
namespace {

// Ties three things together for each code: the status scripts see, a part of the sentence people
// read, and the service's own words quoted behind it. Several codes share a status, so the
// sentence is what tells them apart.
TEST(ExitStatus, EveryServiceCodeHasItsStatusAndSentence) {
  struct Case {
    std::string code;
    ExitStatus status;
    std::string sentence;
  };
  const Case cases[] = {
      {"invalid_email", ExitStatus::usage, "That e-mail address is not valid"},
      {"invalid_code", ExitStatus::codeRejected, "The sign-in code is wrong or has expired"},
      {"invite_required", ExitStatus::accessRefused, "not invited to the pilot"},
      {"account_disabled", ExitStatus::accessRefused, "This account is disabled"},
      {"rate_limited", ExitStatus::tooManyRequests, "Too many sign-in codes were requested"},
      {"code_cooldown", ExitStatus::tooManyRequests, "less than a minute ago"},
      {"mail_unavailable", ExitStatus::serviceBusy, "could not send the sign-in mail"},
      {"unauthorized", ExitStatus::notSignedIn, "Your sign-in has expired or was revoked"},
      {"quota_exhausted", ExitStatus::quotaExhausted, "Your translation allowance is used up"},
      {"service_paused", ExitStatus::serviceBusy, "paused by its operator"},
      {"service_busy", ExitStatus::serviceBusy, "busy with other translations"},
      {"service_limit_reached", ExitStatus::serviceBusy, "reached its audio limit"},
      {"session_active", ExitStatus::sessionActive, "already running"},
      {"translator_unavailable", ExitStatus::translatorDown, "The translator is unavailable"},
      {"content_check_blocked", ExitStatus::translatorDown, "blocked by its content check"},
      {"internal", ExitStatus::failure, "The service failed internally"},
      // Codes this client does not know, and none at all.
      {"brand_new_code", ExitStatus::failure, "The service gave an answer this client cannot use"},
      {"", ExitStatus::failure, "The service gave an answer this client cannot use"},
  };
  for (const auto& c : cases) {
    // An unknown code must not be lost, because the text is the only place where it still shows.
    const Error err = serviceError(c.code, "the service's words");
    EXPECT_EQ(exitStatusOf(err), c.status) << c.code;
    const std::string text = describe(err);
    EXPECT_NE(text.find(c.sentence), std::string::npos) << text;
    // The code is quoted as it came, even when empty: the last row expects "(service code "
    // followed directly by the space and the quoted words, so two spaces in a row.
    EXPECT_NE(text.find("(service code " + c.code + " \"the service's words\")"), std::string::npos)
        << text;
  }
  // code_cooldown shares its exit status with rate_limited but has a kind of its own, which
  // callers can test with is(). The message may be left out.
  EXPECT_TRUE(serviceError("code_cooldown").is(ErrSvcCooldown));
}

TEST(ExitStatus, WrappedErrorsKeepTheirKind) {
  struct Case {
    Error err;
    ExitStatus status;
    // Empty means that only the status is checked for this row.
    std::string described;
  };
  // because adds a detail and keeps the kind, so wrapping does not change the status. Details read
  // from the outside in: "outer" around "inner" prints as (outer: inner). An empty detail adds no
  // brackets.
  const Case cases[] = {
      {Error{}, ExitStatus::ok, ""},
      {ErrNetwork, ExitStatus::network,
       "velmora: The service could not be reached, or the connection to it was lost."},
      {because(ErrNetwork, "connect to h:1: refused"), ExitStatus::network,
       "velmora: The service could not be reached, or the connection to it was lost "
       "(connect to h:1: refused)."},
      {because(because(ErrAudioUnreadable, "inner"), "outer"), ExitStatus::audioUnreadable,
       "velmora: The audio could not be read (outer: inner)."},
      {because(ErrUsage, ""), ExitStatus::usage,
       "velmora: The command line is not valid; see velmora --help."},
      {ErrPlainRemote, ExitStatus::usage, ""},
      {ErrAccessRejected, ExitStatus::notSignedIn, ""},
      {ErrCodeFormat, ExitStatus::codeRejected, ""},
      {ErrStopUnconfirmed, ExitStatus::network, ""},
      {ErrInterrupted, ExitStatus::interrupted, ""},
      {ErrCaFile, ExitStatus::failure, ""},
      {ErrCredentialsUnsafe, ExitStatus::failure, ""},
      {ErrCredentialsDamaged, ExitStatus::failure, ""},
      {ErrCredentialsIo, ExitStatus::failure, ""},
      // An error of no known kind still fails, with its own text.
      {Error::make("odd"), ExitStatus::failure, "velmora: odd."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitStatusOf(c.err), c.status) << describe(c.err);
    // Error{} stands for success. It has a status but no sentence to compare.
    if (!c.described.empty() && c.err) {
      EXPECT_EQ(describe(c.err), c.described);
    }
  }
}

TEST(ExitStatus, TheServicesWordsCannotSteerTheTerminal) {
  // The literal is split before 2J because a hex escape takes in as many hex digits as follow:
  // unsplit, \x9b2 would be read as one escape.
  const std::string text = describe(serviceError("quota_exhausted",
                                                 "\x1b]0;owned\x07\xc2\x9b"
                                                 "2J\xe2\x80\xae"));
  // The bytes c2 9b are U+009B, a control character that can open a terminal sequence without an
  // escape byte, and e2 80 ae are U+202E, which reverses the direction of text. Filtering only
  // ASCII controls would let both through.
  for (const char* control : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"}) {
    EXPECT_EQ(text.find(control), std::string::npos) << text;
  }
  // Only the controls go; the printable rest of the message stays for the user to read.
  EXPECT_NE(text.find("]0;owned"), std::string::npos) << text;
}

TEST(ExitStatus, HelpListsEveryStatus) {
  const std::string help = exitStatusHelp();
  // The numbers are written out here, so a status added to the client needs adding to this list as
  // well.
  for (int status : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 130}) {
    const std::string number = std::to_string(status);
    // Numbers are right-aligned in four columns with two spaces after them: 2 gives "   2  " and
    // 130 gives " 130  ". Together with the line break in front, this keeps 1 from being found
    // inside 11 or 130.
    const std::string row = std::string(4 - number.size(), ' ') + number + "  ";
    EXPECT_NE(help.find("\n" + row), std::string::npos) << status;
  }
}

// The body is looked at before the status. An object under "error" with a code decides the
// outcome; without one, 502, 503 and 504 count as the service being out of reach, and the other
// statuses tested here as an answer that cannot be used.
TEST(ServiceAnswers, ErrorsOfAnswersThatAreNoSuccess) {
  struct Case {
    unsigned status;
    std::string body;
    // Whether the request carried an access token. It changes the kind of error for a 401 with
    // "unauthorized".
    bool bearerCall;
    ExitStatus want;
    const Error* kind;  // when the exact kind matters
  };
  const Case cases[] = {
      {400, R"({"error":{"code":"invalid_email","message":"bad"}})", false, ExitStatus::usage,
       nullptr},
      {429, R"({"error":{"code":"code_cooldown"}})", false, ExitStatus::tooManyRequests,
       &ErrSvcCooldown},
      // A refused access token is refreshed once; a refused refresh token
      // (no bearer) ends the sign-in.
      {401, R"({"error":{"code":"unauthorized"}})", true, ExitStatus::notSignedIn,
       &ErrAccessRejected},
      {401, R"({"error":{"code":"unauthorized"}})", false, ExitStatus::notSignedIn, nullptr},
      {403, R"({"error":{"code":"account_disabled"}})", true, ExitStatus::accessRefused, nullptr},
      // A proxy's own page: the service behind it is out of reach, or the
      // answer means nothing to this client.
      {502, "<html>Bad Gateway</html>", false, ExitStatus::network, &ErrNetwork},
      {503, "", true, ExitStatus::network, &ErrNetwork},
      {504, "<html>Gateway Timeout</html>", false, ExitStatus::network, &ErrNetwork},
      {500, "<html>oops</html>", false, ExitStatus::failure, &ErrUnexpectedAnswer},
      {404, "", false, ExitStatus::failure, &ErrUnexpectedAnswer},
      {400, R"({"error":"invalid_email"})", false, ExitStatus::failure, &ErrUnexpectedAnswer},
      {400, R"({"error":{"message":"no code"}})", false, ExitStatus::failure, &ErrUnexpectedAnswer},
      // An envelope wins over the status a proxy passed on.
      {503, R"({"error":{"code":"service_busy"}})", true, ExitStatus::serviceBusy, nullptr},
  };
  for (const auto& c : cases) {
    const Error err = answerError(HttpAnswer{c.status, c.body}, c.bearerCall);
    EXPECT_EQ(exitStatusOf(err), c.want) << c.status << " " << c.body;
    if (c.kind != nullptr) {
      EXPECT_TRUE(err.is(*c.kind)) << c.status << " " << c.body << ": " << err.text();
    }
  }
  // Both 401 rows end in the same exit status, so the table cannot tell their kinds apart. If this
  // call gave ErrAccessRejected, a refused refresh token would look like an access token that a
  // refresh could replace.
  EXPECT_FALSE(answerError(HttpAnswer{401, R"({"error":{"code":"unauthorized"}})"}, false)
                   .is(ErrAccessRejected));
}

TEST(ServiceAnswers, TokensAreCompleteOrRefused) {
  auto t = tokensFrom(boost::json::parse(R"({"access_token":"a","refresh_token":"r",
      "expires_in":900,"user":{"id":"u1","email":"ann@example.com"}})")
                          .as_object());
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->accessToken, "a");
  EXPECT_EQ(t->refreshToken, "r");
  EXPECT_EQ(t->expiresIn, 900);
  EXPECT_EQ(t->userId, "u1");
  EXPECT_EQ(t->email, "ann@example.com");

  // Each body breaks one thing only. An empty token is as bad as a missing one, and the lifetime
  // must be a number above zero: 0, -5 and the text "900" are refused.
  const std::string incomplete[] = {
      R"({"refresh_token":"r","expires_in":900})",
      R"({"access_token":"a","expires_in":900})",
      R"({"access_token":"","refresh_token":"r","expires_in":900})",
      R"({"access_token":"a","refresh_token":"r"})",
      R"({"access_token":"a","refresh_token":"r","expires_in":0})",
      R"({"access_token":"a","refresh_token":"r","expires_in":-5})",
      R"({"access_token":"a","refresh_token":"r","expires_in":"900"})",
      R"({"access_token":7,"refresh_token":"r","expires_in":900})",
  };
  for (const auto& body : incomplete) {
    // These bodies are valid JSON objects, so the refusal comes from tokensFrom and not from the
    // parser.
    auto bad = tokensFrom(boost::json::parse(body).as_object());
    ASSERT_FALSE(bad.ok()) << body;
    EXPECT_TRUE(bad.error().is(ErrUnexpectedAnswer)) << body;
  }
}

}  // namespace
}  // namespace velmora::client
