// velmora over https:// through the sample nginx proxy: the certificate and
// the host name are verified, and a certificate that does not prove the
// service's identity stops the client before any token is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "client_harness.hpp"
#include "support/http_client.hpp"
#include "support/nginx_proxy.hpp"
#include "support/test_tls.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The certificate and key of a test PKI as PEM files in dir; returns their paths.
std::pair<std::string, std::string> pemFiles(const TempDir& dir, const TestPki& pki,
                                             const std::string& name) {
  const std::string cert = dir.file(name + "-cert.pem");
  const std::string key = dir.file(name + "-key.pem");
  std::ofstream(cert) << pki.certPem;
  std::ofstream(key) << pki.keyPem;
  ::chmod(key.c_str(), 0600);
  return {cert, key};
}

TEST(Tls, TranslatesThroughTheSampleProxyAndChecksTheCertificate) {
  if (::access(kNginxBinary, X_OK) != 0) {
    GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
  }
  Service service;
  const TestPki good = makeTestPki({"127.0.0.1"});
  TempDir pems;
  const auto [goodCert, goodKey] = pemFiles(pems, good, "good");
  NginxProxy proxy(service.port(), goodCert, goodKey);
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

  // The proxy's own authority named on the command line or in VELMORA_CA_FILE,
  // and a code requested elsewhere (as the README's curl check does) entered
  // with --code.
  auto issued = httpRequest(Peer{proxy.port(), ca, {}}, boost::beast::http::verb::post,
                            "/v1/auth/request-code", R"({"email":"curl@example.com"})",
                            {{"Content-Type", "application/json"}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  const auto at = issued.body.find("\"dev_code\":\"");
  ASSERT_NE(at, std::string::npos) << issued.body;
  const std::string code = issued.body.substr(at + 12, 6);
  ClientHome curlUser(url);
  r = curlUser.run({"login", "curl@example.com", "--code", code, "--ca-file", ca});
  ASSERT_EQ(r.status, 0) << r.err << proxy.log();
  r = curlUser.run({"me"}, "/dev/null", {{"VELMORA_CA_FILE", ca}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Signed in as curl@example.com"), std::string::npos) << r.out;
  // The file's certificates replace the system's: another authority proves nothing.
  const TestPki stranger = makeTestPki({"127.0.0.1"});
  const std::string strangerCa = curlUser.dir().file("stranger.pem");
  std::ofstream(strangerCa) << stranger.caPem;
  r = curlUser.run({"me", "--ca-file", strangerCa}, "/dev/null", trusted);
  EXPECT_EQ(r.status, 11);
  EXPECT_NE(r.err.find("certificate not valid"), std::string::npos) << r.err;
  r = curlUser.run({"me", "--ca-file", curlUser.dir().file("missing.pem")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The CA file (--ca-file or VELMORA_CA_FILE) cannot be read"),
            std::string::npos)
      << r.err;

  // Without the authority the certificate proves nothing.
  r = home.run({"me"}, "/dev/null", {{"SSL_CERT_FILE", home.dir().file("none.pem")}});
  EXPECT_EQ(r.status, 11);
  EXPECT_NE(r.err.find("certificate not valid"), std::string::npos) << r.err;

  // A certificate from the trusted authority for another name is refused too.
  const TestPki other = makeTestPki({"other.example"});
  const auto [otherCert, otherKey] = pemFiles(pems, other, "other");
  NginxProxy wrongName(service.port(), otherCert, otherKey);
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
