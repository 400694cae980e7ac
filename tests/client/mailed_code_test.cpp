// velmora login against a service that mails its codes: the code is read
// from standard input, checked for its form, and a refused one has its own
// sentence and exit status. The service here is a stand-in answering the two
// sign-in routes as a service in pilot mode does.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "client_harness.hpp"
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

 private:
  void answer(net::Exchange& ex) {
    const auto& req = ex.request();
    auto& res = ex.response();
    if (req.target() == "/v1/auth/request-code") {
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

}  // namespace
}  // namespace velmora::test
