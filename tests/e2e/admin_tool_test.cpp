/*
 * Runs the admin tool's password reset twice against one PostgreSQL database, first while a
 * velmorad process holds it and then after that process has exited, checking each time what the
 * bootstrap token can still do. Tool and service share one environment, which is how they meet on
 * the same database and why the admin port is the same in both service runs. A password has to be
 * set first, since it both shuts the token out and gives the reset something to remove.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "support/http_client.hpp"
#include "support/pg_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "e2e-admin-bootstrap-token-0123456789abcdef";

// The operator's way back in, as the binaries run it: refused while velmorad
// holds the PostgreSQL database, effective once it has stopped.
TEST(AdminToolBinary, ResetsOnlyWhileNoServiceHoldsTheDatabase) {
  TempDir dir;
  const unsigned short port = freePort();
  unsigned short adminPort = freePort();
  // Two freePort calls can return the same number, and the two listeners could not share it.
  while (adminPort == port) {
    adminPort = freePort();
  }
  const std::map<std::string, std::string> env = {
      {"HOME", dir.path()},
      {"VELMORA_POSTGRES_DSN", PgServer::instance().createDatabase()},
      {"VELMORA_BACKEND_LISTEN", "127.0.0.1:" + std::to_string(port)},
      {"VELMORA_ADMIN_TOKEN", kToken},
      {"VELMORA_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(adminPort)}};
  auto reset = [&] {
    ChildProcess tool(VELMORA_ADMIN_BINARY, {"reset-password"}, env,
                      ChildProcess::Stdio{"/dev/null", dir.file("tool.out"), dir.file("tool.err")});
    auto status = tool.wait(60s);
    // A tool still running after 60 seconds gives -1, which neither expected status matches.
    return std::pair{status.value_or(-1), tool.stderrText()};
  };

  {
    ChildProcess service(VELMORAD_BINARY, env, dir.file("service.log"));
    ASSERT_TRUE(waitForPort(adminPort, 30s)) << service.stderrText();
    auto set = postJson(adminPort, "/api/password", R"({"password":"correct horse battery"})",
                        kToken);
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(getWithBearer(adminPort, "/api/summary", kToken).status, 401);

    auto [status, err] = reset();
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("another Velmora backend already owns this database"), std::string::npos)
        << err;
    EXPECT_EQ(getWithBearer(adminPort, "/api/summary", kToken).status, 401);
    // The next reset needs the database free, so the exit is awaited and asserted, not assumed.
    service.signal(SIGTERM);
    ASSERT_EQ(service.wait(15s), 0) << service.stderrText();
  }

  auto [status, err] = reset();
  ASSERT_EQ(status, 0) << err;
  EXPECT_EQ(readFile(dir.file("tool.out")).rfind("admin password removed; 1 admin session(s) ended", 0),
            0u);

  ChildProcess service(VELMORAD_BINARY, env, dir.file("service2.log"));
  ASSERT_TRUE(waitForPort(adminPort, 30s)) << service.stderrText();
  EXPECT_EQ(getWithBearer(adminPort, "/api/summary", kToken).status, 200);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(15s), 0);
}

}  // namespace
}  // namespace velmora::test
