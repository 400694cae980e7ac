// velmora over https:// through the sample nginx proxy: the certificate and
// the host name are verified, and a certificate that does not prove the
// service's identity stops the client before any token is sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "client_harness.hpp"
#include "support/test_tls.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";

// nginx running deploy/nginx-velmora.conf in front of the service, on a free
// port, with the given certificate.
class Proxy {
 public:
  Proxy(unsigned short upstream, const TestPki& pki) {
    port_ = freePort();
    const std::string d = dir_.path();
    std::ofstream(dir_.file("cert.pem")) << pki.certPem;
    std::ofstream(dir_.file("key.pem")) << pki.keyPem;
    std::string site = readFile(std::string(VELMORA_TEST_DIR) + "/../deploy/nginx-velmora.conf");
    site = std::regex_replace(site, std::regex("listen \\[::\\]:443 ssl;\\n"), "");
    site = std::regex_replace(site, std::regex("listen 443 ssl;"),
                              "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
    site = std::regex_replace(site, std::regex("server 127\\.0\\.0\\.1:8787;"),
                              "server 127.0.0.1:" + std::to_string(upstream) + ";");
    site = std::regex_replace(site, std::regex("/etc/ssl/velmora/fullchain\\.pem"),
                              dir_.file("cert.pem"));
    site = std::regex_replace(site, std::regex("/etc/ssl/velmora/privkey\\.pem"),
                              dir_.file("key.pem"));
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

 private:
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

TEST(Tls, TranslatesThroughTheSampleProxyAndChecksTheCertificate) {
  if (::access(kNginx, X_OK) != 0) {
    GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
  }
  Service service;
  const TestPki good = makeTestPki({"127.0.0.1"});
  Proxy proxy(service.port(), good);
  ASSERT_TRUE(waitForPort(proxy.port(), 30s)) << proxy.log();
  const std::string url = "https://127.0.0.1:" + std::to_string(proxy.port());
  ClientHome home(url);
  const std::string ca = home.dir().file("ca.pem");
  std::ofstream(ca) << good.caPem;
  const std::map<std::string, std::string> trusted{{"SSL_CERT_FILE", ca}};

  auto r = home.run({"login", "tls@example.com"}, "/dev/null", trusted);
  ASSERT_EQ(r.status, 0) << r.err << proxy.log();
  const std::string raw = home.dir().file("one.raw");
  writeRawPcm(raw, 1000);
  r = home.run({"translate", "-", "--to", "en", "--fast"}, raw, trusted);
  ASSERT_EQ(r.status, 0) << r.err << proxy.log();
  EXPECT_EQ(lines(r.out).back(), "Used 0.02 min (1.0 s); 29.98 min remaining.");

  // Without the authority the certificate proves nothing.
  r = home.run({"me"}, "/dev/null", {{"SSL_CERT_FILE", home.dir().file("none.pem")}});
  EXPECT_EQ(r.status, 11);
  EXPECT_NE(r.err.find("certificate not valid"), std::string::npos) << r.err;

  // A certificate from the trusted authority for another name is refused too.
  const TestPki other = makeTestPki({"other.example"});
  Proxy wrongName(service.port(), other);
  ASSERT_TRUE(waitForPort(wrongName.port(), 30s)) << wrongName.log();
  ClientHome elsewhere("https://127.0.0.1:" + std::to_string(wrongName.port()));
  const std::string otherCa = elsewhere.dir().file("ca.pem");
  std::ofstream(otherCa) << other.caPem;
  r = elsewhere.run({"login", "tls@example.com"}, "/dev/null", {{"SSL_CERT_FILE", otherCa}});
  EXPECT_EQ(r.status, 11);
  EXPECT_NE(r.err.find("certificate not valid"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora::test
