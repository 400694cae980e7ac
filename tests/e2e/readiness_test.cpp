#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/http_client.hpp"
#include "support/pg_server.hpp"
#include "support/wait.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// /readyz follows the PostgreSQL server: ready while it answers, not ready
// (with the reason) while it is down, ready again once it is back and the
// one-instance lock is taken again; /healthz answers throughout.
TEST(Readiness, FollowsThePostgresServerDownAndBack) {
  if (!PgServer::available()) {
    GTEST_SKIP() << "no PostgreSQL server binaries";
  }
  auto& server = PgServer::instance();
  app::Config c;
  c.listen = "127.0.0.1:0";
  c.postgresDsn = server.createDatabase();
  app::App service(c, {.lockCheck = 100ms});
  ASSERT_FALSE(service.start());
  const unsigned short port = service.clientPort();
  auto ready = [&] { return httpRequest(port, http::verb::get, "/readyz"); };

  auto r = ready();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ready\"}\n");

  server.stopImmediately();
  ASSERT_TRUE(waitUntil([&] { return ready().status == 503; })) << ready().body;
  r = ready();
  EXPECT_EQ(r.body, "{\"status\":\"not_ready\",\"reason\":\"store_unavailable\"}\n");
  EXPECT_EQ(httpRequest(port, http::verb::get, "/healthz").status, 200);

  server.startAgain();
  std::string last;
  EXPECT_TRUE(waitUntil([&] {
    auto again = ready();
    last = again.body;
    return again.status == 200;
  }, 60s)) << last;
  service.stop(std::chrono::steady_clock::now() + 5s);
}

}  // namespace
}  // namespace velmora::test
