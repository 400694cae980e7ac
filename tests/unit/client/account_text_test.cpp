// What the account commands accept as a code and print of the account.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "client/account_commands.hpp"

namespace velmora::client {
namespace {

// The verdict is about bytes and their values together: a count of six is not enough, nor is being
// a digit in some script.
TEST(SignInCode, SixAsciiDigitsAndNothingElse) {
  struct Case {
    std::string code;
    bool ok;
  };
  // The row with the NUL passes its length of 6 explicitly. Built from the literal alone, the
  // string would end at the NUL and merely repeat the case of five digits.
  const Case cases[] = {
      {"123456", true},
      {"000000", true},
      {"12345", false},
      {"1234567", false},
      {"", false},
      {"12345a", false},
      {" 23456", false},
      {"12345\n", false},
      {"-12345", false},
      {"+12345", false},
      {"12 456", false},
      {std::string("12345\0", 6), false},
      {"\xd9\xa1\xd9\xa2\xd9\xa3", false},  // Arabic-Indic digits: six bytes, no six digits
      {"\xef\xbc\x91\xef\xbc\x92", false},  // full-width digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSignInCode(c.code), c.ok) << c.code;
  }
}

TEST(AccountSummary, TheAnswerOfMeAsText) {
  const auto me = boost::json::parse(R"({
      "user": {"id": "u-1", "email": "ann@example.com"},
      "balance": {"granted_ms": 1800000, "used_ms": 4800, "remaining_ms": 1795200,
                  "daily_limit_ms": 600000, "daily_used_ms": 4800, "available_ms": 595200}})")
                      .as_object();
  // Minutes are milliseconds divided by 60000 with two decimals: 4800 gives 0.08, 1795200 gives
  // 29.92 and 595200 gives 9.92.
  EXPECT_EQ(accountSummary(me),
            "Signed in as ann@example.com (u-1)\n"
            "Allowance: 30.00 min granted, 0.08 min used, 29.92 min remaining\n"
            "Daily limit: 10.00 min, 0.08 min used today\n"
            "Available now: 9.92 min\n");

  // No daily limit (null), and members missing or of another type.
  const auto sparse = boost::json::parse(R"({"user": {"id": 5},
      "balance": {"granted_ms": "many", "daily_limit_ms": null, "available_ms": 60000}})")
                          .as_object();
  // A member of the wrong type reads like a missing one: the number 5 as id prints as nothing, and
  // the text "many" as 0.00. A null limit prints as none, not as 0.00 min.
  EXPECT_EQ(accountSummary(sparse),
            "Signed in as  ()\n"
            "Allowance: 0.00 min granted, 0.00 min used, 0.00 min remaining\n"
            "Daily limit: none\n"
            "Available now: 1.00 min\n");
  // The same holds one level up, where "user" and "balance" are themselves no objects.
  EXPECT_EQ(accountSummary(boost::json::object{{"user", "ann"}, {"balance", 3}}),
            accountSummary(boost::json::object{}));
}

TEST(AccountSummary, TheServicesTextCannotSteerTheTerminal) {
  const auto me = boost::json::parse(R"({"user": {"id": "u\u001b[2J",
      "email": "ann\u202e@example.com\u0007"}})")
                      .as_object();
  const std::string text = accountSummary(me);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Signed in as ann @example.com  (u [2J)");
}

}  // namespace
}  // namespace velmora::client
