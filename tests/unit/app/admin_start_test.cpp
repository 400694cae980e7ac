/*
 * Starts a whole App with an admin listener and checks when start-up refuses it and what it serves
 * once up. The fixture builds a Config per App; the tests then start the App, compare the error
 * text or send HTTP requests to both ports, and stop it. An empty error text or a false Error
 * means that start-up succeeded.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::app {
namespace {

class AdminStart : public ::testing::Test {
 protected:
  Config config(std::string token, std::string adminListen) {
    Config c;
    c.listen = "127.0.0.1:" + std::to_string(test::freePort());
    // The counter gives each configuration its own SQLite file, so the cases don't share a
    // database.
    c.databasePath = dir_.file("backend-" + std::to_string(++files_) + ".sqlite");
    c.adminToken = std::move(token);
    c.adminListen = std::move(adminListen);
    return c;
  }
  test::TempDir dir_;
  int files_ = 0;
};

TEST_F(AdminStart, Refusals) {
  const std::string token(32, 't');
  // The first token has 31 characters, one below the minimum of 32. The other cases use a valid
  // token, so only their address can cause the refusal; localhost is refused because a name is not
  // accepted in place of an address.
  struct Case {
    Config c;
    std::string want;
  } cases[] = {
      {config(std::string(31, 't'), "127.0.0.1:0"),
       "管理页面配置无效：admin token must contain at least 32 characters"},
      {config(token, "localhost:8788"), "管理页面必须使用独立回环地址"},
      {config(token, "10.0.0.1:8788"), "管理页面必须使用独立回环地址"},
  };
  for (auto& c : cases) {
    App app(c.c);
    EXPECT_EQ(app.start().text(), c.want);
    app.stop(std::chrono::steady_clock::now());
  }
  Config same = config(token, "");
  // The client port was picked before start-up, so both settings can hold the same concrete
  // address here.
  same.adminListen = same.listen;
  App app(same);
  EXPECT_EQ(app.start().text(), "管理页面必须使用独立回环地址");
  app.stop(std::chrono::steady_clock::now());
}

TEST_F(AdminStart, ServesTheConsoleOnItsOwnListener) {
  App app(config(std::string(32, 't'), "127.0.0.1:0"));
  ASSERT_FALSE(app.start());
  // Port 0 in the configuration lets the system choose; adminPort reports the port that was really
  // bound.
  ASSERT_NE(app.adminPort(), 0);
  EXPECT_NE(app.adminPort(), app.clientPort());
  auto state = test::httpRequest(app.adminPort(), boost::beast::http::verb::get,
                                 "/api/setup-state");
  EXPECT_EQ(state.status, 200) << state.body;
  // The client API is not served there, nor the console on the client port.
  EXPECT_EQ(test::httpRequest(app.adminPort(), boost::beast::http::verb::get, "/healthz").status,
            404);
  EXPECT_EQ(
      test::httpRequest(app.clientPort(), boost::beast::http::verb::get, "/api/setup-state").status,
      404);
  app.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace velmora::app
