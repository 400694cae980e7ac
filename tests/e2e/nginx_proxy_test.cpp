/*
 * Drives a pilot service from outside, through a real nginx with TLS on loopback: a mailed code is
 * exchanged for an access token, the token opens a translation over WebSocket, and then a burst of
 * code requests meets the rate limit. Service, mail peer and proxy run side by side, and the proxy
 * is started last because it needs the port the service was given. The clients differ only in
 * their loopback address, which is what the limit is counted by.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "app/app.hpp"
#include "pilot_config.hpp"
#include "support/http_client.hpp"
#include "support/nginx_proxy.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "unit/mail/smtp_peer.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

std::string json(const std::string& key, const std::string& value) {
  // Nothing is escaped, so keys and values must contain no quotes or backslashes.
  return "{\"" + key + "\":\"" + value + "\"}";
}

// A pilot behind the sample nginx configuration: sign-in and a short
// translation over TLS through the proxy, and the code-request rate limit
// counted per client address as the proxy reports it.
TEST(NginxProxy, PilotThroughTheSampleConfiguration) {
  if (::access(kNginxBinary, X_OK) != 0) {
    GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
  }
  TempDir dir;
  mail::test::SmtpPeer smtp({.mode = "tls"});
  const auto& ca = mail::test::TestCa::get();
  app::Config c = pilotConfig(dir, smtp, "tls", "pilot@example.com\n", "60");
  // The proxy reaches the service from this address; the per-client counts below rest on the
  // service accepting the client address it reports.
  c.trustedProxyIp = "127.0.0.1";
  app::App service(c);
  ASSERT_FALSE(service.start());

  NginxProxy proxy(service.clientPort(), ca.certFile("loopback"), ca.keyFile("loopback"));
  ASSERT_TRUE(waitForPort(proxy.port(), 30s)) << proxy.log();
  const Peer first{proxy.port(), ca.caFile(), "127.0.0.2"};

  EXPECT_EQ(httpRequest(first, http::verb::get, "/healthz").status, 200) << proxy.log();
  const std::vector<std::pair<std::string, std::string>> jsonType{
      {"Content-Type", "application/json"}};
  auto requested = httpRequest(first, http::verb::post, "/v1/auth/request-code",
                               json("email", "pilot@example.com"), jsonType);
  ASSERT_EQ(requested.status, 200) << requested.body;
  ASSERT_TRUE(smtp.waitForEvents("mail ", 1)) << smtp.log();
  const std::string code = mail::test::codeInMail(smtp.mail("mail-1.eml"));
  auto tokens = httpRequest(first, http::verb::post, "/v1/auth/verify-code",
                            R"({"email":"pilot@example.com","code":")" + code + R"("})", jsonType);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  {
    WsClient ws(first, "/v1/translate", jsonField(tokens.body, "access_token"));
    ws.sendText(R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})");
    ASSERT_TRUE(ws.readType("ready", 30s));
    // 32 bytes make one millisecond, so 32000 bytes are charged as the 1000 ms checked below.
    ws.sendBinary(std::string(32000, '\1'));
    ws.sendText(R"({"type":"stop"})");
    auto stopped = ws.readType("stopped", 30s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(jsonField(*stopped, "used_ms"), "1000");
  }

  // The proxy names each client: one address uses up its requests, another
  // still gets through.
  const Peer busy{proxy.port(), ca.caFile(), "127.0.0.3"};
  int accepted = 0;
  // Each request names a new address, so a limit per email could not explain a refusal. Requests 0
  // to 19 pass and the one with i = 20 gets 429, leaving accepted at 20; without a limit it would
  // reach 30. Other statuses count as accepted, as these addresses are not invited.
  for (int i = 0; i < 30; ++i) {
    auto r = httpRequest(busy, http::verb::post, "/v1/auth/request-code",
                         json("email", "x" + std::to_string(i) + "@example.com"), jsonType);
    if (r.status == 429) {
      break;
    }
    ++accepted;
  }
  EXPECT_EQ(accepted, 20);
  const Peer other{proxy.port(), ca.caFile(), "127.0.0.4"};
  EXPECT_NE(httpRequest(other, http::verb::post, "/v1/auth/request-code",
                        json("email", "y@example.com"), jsonType)
                .status,
            429);
  service.stop(std::chrono::steady_clock::now() + 5s);
}

}  // namespace
}  // namespace velmora::test
