/*
 * Sends hand-written HTTP requests to the client and admin ports of one running App and checks the
 * status and the fixed response headers. The fixture starts the App before a test and stops it
 * afterwards. The header lists come from the same functions the service code offers, so these
 * tests check that the headers arrive on successes and refusals alike, not what their values
 * should be.
 */
#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>

#include "app/app.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::app {
namespace {

// Both listeners as the service serves them.
class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.listen = "127.0.0.1:" + std::to_string(test::freePort());
    c.databasePath = dir_.file("backend.sqlite");
    c.adminToken = std::string(32, 't');
    c.adminListen = "127.0.0.1:0";
    app_ = std::make_unique<App>(c);
    // When this assertion fails the test body is skipped, but TearDown still runs; app_ is already
    // set by then, so stopping it is valid.
    ASSERT_FALSE(app_->start());
  }
  void TearDown() override { app_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

  // The request is written as raw text so that the Host value reaches the server exactly as given,
  // including values an HTTP client would not send for this port.
  static test::HttpReply get(unsigned short port, const std::string& target,
                             const std::string& host) {
    return test::rawRequest(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
  static void expectHeaders(const test::HttpReply& r, const net::HeaderList& headers,
                            const std::string& what) {
    // Names are lowered before the lookup because HTTP header names don't depend on case; values
    // must match exactly.
    for (const auto& [name, value] : headers) {
      EXPECT_EQ(r.header(boost::algorithm::to_lower_copy(name)), value) << what << ": " << name;
    }
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
};

// The client API answers whatever name a proxy or client gives it; the
// console only its own address.
TEST_F(Listeners, HostValues) {
  const std::string client = std::to_string(app_->clientPort());
  const std::string admin = std::to_string(app_->adminPort());
  // Foreign names, an IPv6 literal and a name without a port all have to work on the client port.
  const std::vector<std::string> anyHost = {"127.0.0.1:" + client, "localhost:" + client,
                                            "api.example.com", "evil.example:" + client,
                                            "[::1]:" + client};
  for (const auto& host : anyHost) {
    auto r = get(app_->clientPort(), "/healthz", host);
    EXPECT_EQ(r.status, 200) << host;
    expectHeaders(r, api::responseHeaders(), host);
  }
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + admin, 200},         {"localhost:" + admin, 200},
      {"evil.example:" + admin, 421},      {"evil.example", 421},
      {"127.0.0.1:" + client, 421},        {"127.0.0.1", 421},
      {"[::1]:" + admin, 421},             {"127.0.0.1:" + admin + ".evil.example", 421},
  };
  for (const auto& c : cases) {
    auto r = get(app_->adminPort(), "/api/setup-state", c.host);
    EXPECT_EQ(r.status, c.status) << c.host;
    // The security headers are required on the 421 answers as well as on the 200 ones.
    expectHeaders(r, admin::securityHeaders(), c.host);
  }
}

// Requests the HTTP layer refuses before any handler sees them still carry
// their listener's headers.
TEST_F(Listeners, HttpLayerErrorsCarryTheListenersHeaders) {
  // On the admin port "Host: x" would by itself give 421, so the 400 and 431 expected there show
  // that these faults are found before the host check. The 17000-byte header is over the header
  // limit, and a request with both Transfer-Encoding and Content-Length has two conflicting body
  // lengths.
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"bad request line", "NOT A REQUEST\r\n\r\n", 400},
      {"oversized header",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", 431},
      {"Transfer-Encoding with Content-Length",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"missing Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
  };
  // The same raw requests run against both ports; only the header list to expect differs.
  const struct {
    const char* name;
    unsigned short port;
    const net::HeaderList& headers;
  } listeners[] = {{"client", app_->clientPort(), api::responseHeaders()},
                   {"admin", app_->adminPort(), admin::securityHeaders()}};
  for (const auto& l : listeners) {
    for (const auto& c : cases) {
      auto r = test::rawRequest(l.port, c.raw);
      const std::string what = std::string(l.name) + ", " + c.name;
      EXPECT_EQ(r.status, c.status) << what;
      expectHeaders(r, l.headers, what);
    }
  }
}

}  // namespace
}  // namespace velmora::app
