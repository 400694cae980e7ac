#include <gtest/gtest.h>

#include "admin_harness.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;

const std::string kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The three files come back byte for byte as they are in the source tree,
// without a credential, under the page's security headers.
TEST(AdminPage, ServesTheEmbeddedFiles) {
  AdminHarness h;
  const std::string assets = std::string(VELMORA_TEST_DIR) + "/../assets/admin/";
  struct Case {
    std::string target;
    std::string file;
    std::string contentType;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/?from=bookmark", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(h.port(), http::verb::get, c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), c.contentType) << c.target;
    EXPECT_EQ(r.header("content-security-policy"), kPolicy) << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
    EXPECT_EQ(r.body, readFile(assets + c.file)) << c.target;
  }
  // The icon the page declares, so that the browser asks for no missing file.
  auto icon = httpRequest(h.port(), http::verb::get, "/favicon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("content-type"), "image/svg+xml");
  EXPECT_EQ(icon.header("content-security-policy"), kPolicy);
  EXPECT_EQ(icon.body.rfind("<svg ", 0), 0u) << icon.body;
}

TEST(AdminPage, OtherPathsAreNotFound) {
  AdminHarness h;
  for (const std::string target :
       {"/index.html", "/app.js/", "/admin_assets/app.js", "/favicon.ico"}) {
    auto r = httpRequest(h.port(), http::verb::get, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.header("content-security-policy"), kPolicy) << target;
  }
  // The page is read-only.
  EXPECT_EQ(httpRequest(h.port(), http::verb::post, "/app.js", "{}").status, 405);
}

}  // namespace
}  // namespace velmora::test
