/*
 * Runs the admin tool in-process through runAdminTool, with arguments, environment and output
 * streams supplied by the test, and checks its exit status, its messages and the state left in the
 * database. A password reset needs the database to itself, so each test closes its store or stops
 * the App before expecting the tool to succeed. SQLite covers the way back in with the bootstrap
 * token, PostgreSQL the refusal while another owner is active.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "app/admin_tool.hpp"
#include "app/app.hpp"
#include "app/prices.hpp"
#include "support/http_client.hpp"
#include "support/pg_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::app {
namespace {

const std::string kPassword = "correct horse battery";
constexpr store::Millis kNoon = 1773115200000;

class AdminTool : public ::testing::Test {
 protected:
  std::string db() const { return dir_.file("backend.sqlite"); }
  // Runs velmora-admin; returns its status, what it printed in out_ and err_.
  int tool(std::vector<std::string> args, std::map<std::string, std::string> vars) {
    // emplace keeps a HOME given by the caller; otherwise the temporary directory stands in, so
    // that no default path leads to the real home directory.
    vars.emplace("HOME", dir_.path());
    std::ostringstream o;
    std::ostringstream e;
    const int status = runAdminTool(
        args,
        [&vars](const char* name) {
          // An unset variable reads as an empty string, so the tool cannot tell the two apart.
          auto it = vars.find(name);
          return it == vars.end() ? std::string() : it->second;
        },
        o, e);
    out_ = o.str();
    err_ = e.str();
    return status;
  }
  // A password and one more session besides the one setting it returns.
  static void signedUp(store::Store& s) {
    ASSERT_TRUE(s.setAdminPassword(Ctx::background(), kPassword, kNoon).ok());
    ASSERT_TRUE(s.newAdminSession(Ctx::background(), kNoon).ok());
  }
  static bool configured(store::Store& s) {
    auto c = s.adminPasswordConfigured(Ctx::background());
    EXPECT_TRUE(c.ok());
    return c.value();
  }

  test::TempDir dir_;
  std::string out_;
  std::string err_;
};

// Missing, unknown and surplus arguments all give the usage status and print the usage on the
// error stream, while --help succeeds and prints to the normal output.
TEST_F(AdminTool, Usage) {
  const std::map<std::string, std::string> env = {{"VELMORA_BACKEND_DB", db()}};
  EXPECT_EQ(tool({"--help"}, env), kToolOk);
  EXPECT_NE(out_.find("velmora-admin reset-password"), std::string::npos);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"reset"}, {"reset-password", "now"}}) {
    EXPECT_EQ(tool(args, env), kToolUsage);
    EXPECT_NE(err_.find("usage: velmora-admin"), std::string::npos);
  }
}

// After a reset the bootstrap token signs in again, and a new password can be set.
TEST_F(AdminTool, ResetOnSqliteLetsTheBootstrapTokenIn) {
  {
    // The inner scope destroys the store before the tool opens the same file.
    auto s = store::Store::open(db(), providerPrices());
    ASSERT_TRUE(s.ok());
    signedUp(*s.value());
  }
  ASSERT_EQ(tool({"reset-password"}, {{"VELMORA_BACKEND_DB", db()}}), kToolOk) << err_;
  // rfind with position 0 tests for a prefix, so further output may follow. The two sessions are
  // the one from setting the password and the extra one from signedUp.
  EXPECT_EQ(out_.rfind("admin password removed; 2 admin session(s) ended\n", 0), 0u) << out_;

  Config c;
  c.listen = "127.0.0.1:" + std::to_string(test::freePort());
  c.databasePath = db();
  c.adminToken = std::string(32, 't');
  // Port 0 lets the system choose, which is why the requests below ask app.adminPort().
  c.adminListen = "127.0.0.1:0";
  App app(c);
  ASSERT_FALSE(app.start());
  auto summary = test::getWithBearer(app.adminPort(), "/api/summary", c.adminToken);
  EXPECT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(test::jsonField(summary.body, "password_configured"), "false");
  auto set = test::postJson(app.adminPort(), "/api/password",
                            R"({"password":"another good password"})", c.adminToken);
  EXPECT_EQ(set.status, 200) << set.body;
  app.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));

  // Nothing left to remove is no failure.
  ASSERT_EQ(tool({"reset-password"}, {{"VELMORA_BACKEND_DB", db()}}), kToolOk) << err_;
  // The run before this one removed the password just set through the console, so this second run
  // finds neither a password nor a session.
  ASSERT_EQ(tool({"reset-password"}, {{"VELMORA_BACKEND_DB", db()}}), kToolOk) << err_;
  EXPECT_EQ(out_.rfind("no admin password was set; 0 admin session(s) ended\n", 0), 0u) << out_;
}

// While a service holds the database, the tool changes nothing.
TEST_F(AdminTool, RefusedWhileAServiceHoldsThePostgresDatabase) {
  const std::string dsn = test::PgServer::instance().createDatabase();
  const std::map<std::string, std::string> env = {{"VELMORA_POSTGRES_DSN", dsn}};
  auto held =
      store::Store::openPostgres(Ctx::withTimeout(std::chrono::seconds(10)), dsn, providerPrices());
  ASSERT_TRUE(held.ok()) << held.error().text();
  signedUp(*held.value());

  EXPECT_EQ(tool({"reset-password"}, env), kToolFailed);
  EXPECT_NE(err_.find("another Velmora backend already owns this database"), std::string::npos)
      << err_;
  EXPECT_NE(err_.find("stop velmorad first"), std::string::npos) << err_;
  // Asked through the store that holds the database, which shows that the refused run left the
  // password in place.
  EXPECT_TRUE(configured(*held.value()));
  // Closing gives up ownership, after which the same command succeeds. Opening the store once more
  // afterwards shows that the tool released the database too.
  ASSERT_FALSE(held.value()->close());

  ASSERT_EQ(tool({"reset-password"}, env), kToolOk) << err_;
  auto reopened =
      store::Store::openPostgres(Ctx::withTimeout(std::chrono::seconds(10)), dsn, providerPrices());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_FALSE(configured(*reopened.value()));
}

}  // namespace
}  // namespace velmora::app
