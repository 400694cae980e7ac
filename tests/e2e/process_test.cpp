/*
 * Runs the velmorad binary as a child process and checks it from outside: exit status, stderr
 * lines, HTTP answers, and the modes of the files it creates. Each test copies the fixture's base
 * environment, sets a listen address on a free port and sends stderr to a log in the temporary
 * folder. Tests that expect a running service wait for its port before they send requests or
 * signals, while the refusal test waits only for the exit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;

// One log line with the date prefix.
bool isLogLine(const std::string& out, const std::string& text) {
  // The dot does not match a newline and regex_match needs the whole string, so two lines of
  // output, or one without its final newline, fail.
  std::regex line("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (.*)\n$");
  std::smatch m;
  return std::regex_match(out, m, line) && m[1] == text;
}

class Velmorad : public ::testing::Test {
 protected:
  // Returned by value, so a test can erase or replace entries without affecting the fixture.
  std::map<std::string, std::string> baseEnv() {
    return {{"HOME", dir_.path()}, {"VELMORA_BACKEND_DB", dir_.file("db/backend.sqlite")}};
  }
  TempDir dir_;
};

TEST_F(Velmorad, ServesHealthAndStopsOnSigterm) {
  const unsigned short port = freePort();
  auto env = baseEnv();
  env.erase("VELMORA_BACKEND_DB");  // the default path below HOME
  env["VELMORA_BACKEND_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  ChildProcess p(VELMORAD_BINARY, env, dir_.file("stderr.log"));
  ASSERT_TRUE(waitForPort(port, std::chrono::seconds(20))) << p.stderrText();
  // Connections are spread over the I/O threads: every one of them must answer.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(httpRequest(port, http::verb::get, "/healthz").status, 200);
  }
  auto r = httpRequest(port, http::verb::get, "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");

  struct stat st{};
  ASSERT_EQ(::stat(dir_.file(".config/VelmoraDev").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: the folder and the
  // database must be open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir_.file(".config/VelmoraDev/backend.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(15)), 0);
  // The start-up line, then the two lines of the shutdown.
  std::istringstream lines(p.stderrText());
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    // getline strips the newline that isLogLine requires, so it is put back.
    seen.push_back(line + "\n");
  }
  ASSERT_EQ(seen.size(), 3u) << p.stderrText();
  EXPECT_TRUE(isLogLine(seen[0], "Velmora 本地后台已在 http://127.0.0.1:" +
                                     std::to_string(port) + " 启动；翻译模式 mock；不能公开部署"))
      << p.stderrText();
  EXPECT_TRUE(isLogLine(seen[1], "calvaret_ops shutdown_started live_relays=0")) << seen[1];
  EXPECT_TRUE(isLogLine(seen[2], "calvaret_ops shutdown_finished relays_closed=0 "
                                 "relays_unfinished=0"))
      << seen[2];
}

TEST_F(Velmorad, RefusesUnsafeOrInconsistentSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {{{"VELMORA_BACKEND_LISTEN", "localhost:8787"}}, "本地原型只能监听回环地址，例如 127.0.0.1:8787"},
      {{{"VELMORA_BACKEND_LISTEN", "0.0.0.0:8787"}}, "本地原型只能监听回环地址，例如 127.0.0.1:8787"},
      {{{"VELMORA_BACKEND_LISTEN", "::1:8787"}}, "本地原型只能监听回环地址，例如 127.0.0.1:8787"},
      {{{"VELMORA_TRANSLATOR", "Mock"}}, "VELMORA_TRANSLATOR 只能是 mock 或 qwen"},
      {{{"VELMORA_TRANSLATOR", "test"}}, "VELMORA_TRANSLATOR 只能是 mock 或 qwen"},
      {{{"VELMORA_TRUSTED_PROXY_IP", "127.0.0.1"}},
       "可信代理配置无效：trusted proxy must be a loopback IP in pilot mode"},
  };
  // The case's settings go on last: a listen case replaces the valid address, and the other cases
  // keep it, so just the tested setting is wrong.
  for (const auto& c : cases) {
    auto env = baseEnv();
    env["VELMORA_BACKEND_LISTEN"] = "127.0.0.1:" + std::to_string(freePort());
    for (const auto& [k, v] : c.env) {
      env[k] = v;
    }
    ChildProcess p(VELMORAD_BINARY, env, dir_.file("refused.log"));
    EXPECT_EQ(p.wait(std::chrono::seconds(15)), 1) << c.line;
    EXPECT_TRUE(isLogLine(p.stderrText(), c.line)) << p.stderrText();
  }
}

TEST_F(Velmorad, AcceptsOtherLoopbackAddresses) {
  // The listen setting needs brackets to part an IPv6 address from its port, while waitForPort
  // takes the bare address.
  for (const auto& [host, numeric] : {std::pair<std::string, std::string>{"127.0.0.2", "127.0.0.2"},
                                      {"[::1]", "::1"}}) {
    const unsigned short port = freePort();
    auto env = baseEnv();
    env["VELMORA_BACKEND_LISTEN"] = host + ":" + std::to_string(port);
    ChildProcess p(VELMORAD_BINARY, env, dir_.file("other.log"));
    ASSERT_TRUE(waitForPort(port, std::chrono::seconds(30), numeric)) << p.stderrText();
    // The first test stops the process with SIGTERM; SIGINT must also give status 0.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(std::chrono::seconds(15)), 0) << host;
  }
}

}  // namespace
}  // namespace velmora::test
