#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "app/app.hpp"
#include "pilot_config.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "unit/mail/smtp_peer.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

constexpr const char* kNginx = "/usr/sbin/nginx";

// nginx running the sample configuration of deploy/, pointed at the
// service's port, with a test certificate, on a free port of its own.
class Proxy {
 public:
  Proxy(unsigned short upstream, const std::string& cert, const std::string& key) {
    port_ = freePort();
    std::string site = readFile(std::string(VELMORA_TEST_DIR) + "/../deploy/nginx-velmora.conf");
    site = std::regex_replace(site, std::regex("listen \\[::\\]:443 ssl;\\n"), "");
    site = std::regex_replace(site, std::regex("listen 443 ssl;"),
                              "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
    site = std::regex_replace(site, std::regex("server 127\\.0\\.0\\.1:8787;"),
                              "server 127.0.0.1:" + std::to_string(upstream) + ";");
    site = std::regex_replace(site, std::regex("/etc/ssl/velmora/fullchain\\.pem"), cert);
    site = std::regex_replace(site, std::regex("/etc/ssl/velmora/privkey\\.pem"), key);
    const std::string d = dir_.path();
    std::ofstream(dir_.file("nginx.conf"))
        << "daemon off;\nmaster_process off;\nerror_log " << d << "/error.log;\npid " << d
        << "/nginx.pid;\nevents {}\nhttp {\naccess_log off;\nclient_body_temp_path " << d
        << "/body;\nproxy_temp_path " << d << "/proxy;\nfastcgi_temp_path " << d
        << "/fastcgi;\nuwsgi_temp_path " << d << "/uwsgi;\nscgi_temp_path " << d << "/scgi;\n"
        << site << "\n}\n";
    process_ = std::make_unique<ChildProcess>(
        kNginx, std::vector<std::string>{"-p", d, "-c", dir_.file("nginx.conf")},
        std::map<std::string, std::string>{}, dir_.file("stderr.log"));
  }
  ~Proxy() {
    process_->signal(SIGQUIT);
    process_->wait(30s);
  }
  unsigned short port() const { return port_; }
  std::string log() const { return readFile(dir_.file("error.log")); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

std::string json(const std::string& key, const std::string& value) {
  return "{\"" + key + "\":\"" + value + "\"}";
}

// A pilot behind the sample nginx configuration: sign-in and a short
// translation over TLS through the proxy, and the code-request rate limit
// counted per client address as the proxy reports it.
TEST(NginxProxy, PilotThroughTheSampleConfiguration) {
  if (::access(kNginx, X_OK) != 0) {
    GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
  }
  TempDir dir;
  mail::test::SmtpPeer smtp({.mode = "tls"});
  const auto& ca = mail::test::TestCa::get();
  app::Config c = pilotConfig(dir, smtp, "tls", "pilot@example.com\n", "60");
  c.trustedProxyIp = "127.0.0.1";
  app::App service(c);
  ASSERT_FALSE(service.start());

  Proxy proxy(service.clientPort(), ca.certFile("loopback"), ca.keyFile("loopback"));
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
