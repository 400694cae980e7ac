// velmora login against a service that mails its codes: the code is read
// from standard input, checked for its form, and a refused one has its own
// sentence and exit status. The service here is a stand-in answering the two
// sign-in routes as a service in pilot mode does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "client_harness.hpp"
#include "support/process.hpp"
#include "support/served_handler.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;

constexpr const char* kMailedCode = "042917";

class MailingService {
 public:
  MailingService()
      : served_([this](net::Exchange& ex) -> boost::asio::awaitable<void> {
          co_await ex.readBody();
          answer(ex);
        }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(served_.port()); }
  int verifications() const {
    std::lock_guard lock(mu_);
    return verifications_;
  }
  int codeRequests() const {
    std::lock_guard lock(mu_);
    return codeRequests_;
  }
  // Answers code requests as within a minute of the last one.
  void setCooldown(bool on) {
    std::lock_guard lock(mu_);
    cooldown_ = on;
  }

 private:
  void answer(net::Exchange& ex) {
    const auto& req = ex.request();
    auto& res = ex.response();
    if (req.target() == "/v1/auth/request-code") {
      std::lock_guard lock(mu_);
      ++codeRequests_;
      if (cooldown_) {
        net::setBody(res, http::status::too_many_requests, "application/json",
                     R"({"error":{"code":"code_cooldown","message":"请稍后再获取验证码"}})");
        return;
      }
      net::setBody(res, http::status::ok, "application/json", R"({"expires_in":600,"sent":true})");
      return;
    }
    if (req.target() == "/v1/auth/verify-code") {
      {
        std::lock_guard lock(mu_);
        ++verifications_;
      }
      if (req.body().find(std::string("\"code\":\"") + kMailedCode + "\"") != std::string::npos) {
        net::setBody(res, http::status::ok, "application/json",
                     R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer",)"
                     R"("expires_in":900,"user":{"id":"u_1","email":"mail@example.com"}})");
        return;
      }
      net::setBody(res, http::status::unauthorized, "application/json",
                   R"({"error":{"code":"invalid_code","message":"验证码无效或已过期"}})");
      return;
    }
    net::setBody(res, http::status::not_found, "text/plain", "404 page not found\n");
  }

  mutable std::mutex mu_;
  int verifications_ = 0;  // guarded by mu_
  int codeRequests_ = 0;   // guarded by mu_
  bool cooldown_ = false;  // guarded by mu_
  ServedHandler served_;
};

TEST(MailedCode, ReadFromStandardInputAndChecked) {
  MailingService service;
  ClientHome home(service.url());
  struct Case {
    std::string typed;
    int status;
    std::string sentence;
    int verifications;  // requests that reached the service so far
  } cases[] = {
      {"", 4, "The sign-in code must be six digits (no code was entered)", 0},
      {"42917\n", 4, "The sign-in code must be six digits", 0},
      {"04291a\n", 4, "The sign-in code must be six digits", 0},
      {"123456\n", 4,
       "The sign-in code is wrong or has expired (service code invalid_code "
       "\"验证码无效或已过期\")",
       1},
      {std::string("  ") + kMailedCode + " \n", 0, "", 2},
  };
  for (const auto& c : cases) {
    const std::string input = home.dir().file("typed.txt");
    std::ofstream(input, std::ios::trunc) << c.typed;
    auto r = home.run({"login", "mail@example.com"}, input);
    EXPECT_EQ(r.status, c.status) << c.typed << r.err;
    EXPECT_NE(r.err.find("A sign-in code was sent to mail@example.com. Code: "), std::string::npos)
        << r.err;
    if (!c.sentence.empty()) {
      EXPECT_NE(r.err.find(c.sentence), std::string::npos) << r.err;
    }
    EXPECT_EQ(service.verifications(), c.verifications);
  }
  EXPECT_NE(readFile(home.credentialsFile()).find(R"("access_token":"at")"), std::string::npos);
}

// A code requested elsewhere (a curl check, another terminal) can still be
// used: given with --code, or typed when the service answers that a code was
// sent less than a minute ago.
TEST(MailedCode, ACodeAlreadySentIsEntered) {
  MailingService service;
  ClientHome home(service.url());
  const std::string input = home.dir().file("typed.txt");
  std::ofstream(input) << kMailedCode << "\n";

  service.setCooldown(true);
  auto r = home.run({"login", "mail@example.com"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("A sign-in code was sent to mail@example.com less than a minute ago; "
                       "enter the code from that mail. Code: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(service.codeRequests(), 1);
  EXPECT_EQ(service.verifications(), 1);

  struct Case {
    std::string code;
    int status;
    int verifications;
  } cases[] = {
      {"12345", 4, 1},
      {"04291a", 4, 1},
      {"123456", 4, 2},
      {kMailedCode, 0, 3},
  };
  for (const auto& c : cases) {
    r = home.run({"login", "mail@example.com", "--code", c.code});
    EXPECT_EQ(r.status, c.status) << c.code << r.err;
    EXPECT_EQ(service.verifications(), c.verifications) << c.code;
  }
  // --code asks for no new code, and prompts for none.
  EXPECT_EQ(service.codeRequests(), 1);
  EXPECT_EQ(r.err.find("Code:"), std::string::npos) << r.err;
  EXPECT_EQ(home.run({"me", "--code", kMailedCode}).status, 2);
}

// At a terminal a refused code may be typed again; the prompt then asks for
// the code of the mail, since no new one was sent.
TEST(MailedCode, AtATerminalARefusedCodeIsTypedAgain) {
  if (::access("/usr/bin/script", X_OK) != 0) {
    GTEST_SKIP() << "script (Debian bsdutils) is not installed";
  }
  MailingService service;
  ClientHome home(service.url());
  const std::string input = home.dir().file("typed.txt");
  std::ofstream(input) << "123456\n" << kMailedCode << "\n";
  const std::string terminal = home.dir().file("terminal.out");
  // script runs velmora on a terminal of its own, typing the file's lines.
  ChildProcess p("/usr/bin/script",
                 {"-qec", std::string(VELMORA_CLIENT_BINARY) + " login mail@example.com",
                  "/dev/null"},
                 home.env(), ChildProcess::Stdio{input, terminal, home.dir().file("script.err")});
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << readFile(terminal);
  const std::string shown = readFile(terminal);
  EXPECT_NE(shown.find("A sign-in code was sent to mail@example.com. Code: "), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Enter the code from the mail sent to mail@example.com. Code: "),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Signed in as mail@example.com."), std::string::npos) << shown;
  EXPECT_EQ(service.codeRequests(), 1);
  EXPECT_EQ(service.verifications(), 2);
}

}  // namespace
}  // namespace velmora::test
