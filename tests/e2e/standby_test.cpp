#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <thread>

#include "db/postgres/postgres_database.hpp"
#include "support/http_client.hpp"
#include "support/nginx_proxy.hpp"
#include "support/pg_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "unit/mail/smtp_peer.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

const std::string kWaiting = "calvaret_ops standby_waiting_for_database_lock";
const std::string kTookOver = "calvaret_ops standby_took_over";
const std::string kStart =
    R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})";
// 100 ms of audio.
const std::string kPacket(3200, '\1');

// What the database says of one session and its user's allowance.
struct Charges {
  std::int64_t sessionMs = -1;      // translation_sessions.used_ms
  std::int64_t ledgerMs = -1;       // the session's usage_ledger rows, summed
  std::int64_t entitlementMs = -1;  // the user's entitlements.used_ms
  std::string endReason;            // "(open)" while the session is open
};

// Stands in for systemd's notification socket: the datagrams an instance
// sends to NOTIFY_SOCKET, read without waiting.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // Everything received so far, one datagram a line.
  const std::string& received() {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
      text_.append(buf, static_cast<std::size_t>(n)).push_back('\n');
    }
    return text_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::string text_;
};

// Two instances of the real binary on one PostgreSQL database, each on a port
// of its own, behind the sample nginx configuration with the second as the
// upstream's backup; both run with VELMORA_STANDBY=1, so whichever comes
// second waits.
class Standby : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kNginxBinary, X_OK) != 0) {
      GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
    }
    if (!PgServer::available()) {
      GTEST_SKIP() << "PostgreSQL server binaries are not installed";
    }
    dsn_ = PgServer::instance().createDatabase();
    auto raw = db::openPostgres(dsn_);
    ASSERT_TRUE(raw.ok()) << raw.error().text();
    db_ = std::move(raw.value());
    ports_[0] = freePort();
    ports_[1] = freePort();
    const auto& ca = mail::test::TestCa::get();
    proxy_ = std::make_unique<NginxProxy>(ports_[0], ca.certFile("loopback"),
                                          ca.keyFile("loopback"), ports_[1]);
    ASSERT_TRUE(waitForPort(proxy_->port(), 30s)) << proxy_->log();
    via_ = Peer{proxy_->port(), ca.caFile(), {}};
  }
  void TearDown() override {
    if (db_) {
      db_->close();
    }
  }

  std::unique_ptr<ChildProcess> instance(int slot, const std::string& log) {
    std::map<std::string, std::string> env{
        {"HOME", dir_.path()},
        {"VELMORA_POSTGRES_DSN", dsn_},
        {"VELMORA_STANDBY", "1"},
        {"VELMORA_BACKEND_LISTEN", "127.0.0.1:" + std::to_string(ports_[slot])}};
    if (metricsPorts_[slot] != 0) {
      env["VELMORA_METRICS_LISTEN"] = "127.0.0.1:" + std::to_string(metricsPorts_[slot]);
    }
    if (notify_[slot]) {
      env["NOTIFY_SOCKET"] = notify_[slot]->path();
    }
    return std::make_unique<ChildProcess>(VELMORAD_BINARY, std::move(env), dir_.file(log));
  }
  // The first instance, serving, and the second, waiting.
  void startPair() {
    active_ = instance(0, "active.log");
    ASSERT_TRUE(waitForPort(ports_[0], 30s)) << active_->stderrText();
    standby_ = instance(1, "standby.log");
    ASSERT_TRUE(waitUntil([&] { return has(*standby_, kWaiting); })) << standby_->stderrText();
    EXPECT_FALSE(has(*active_, kWaiting)) << active_->stderrText();
    EXPECT_FALSE(waitForPort(ports_[1], 300ms)) << "a waiting standby opened its listener";
  }
  static bool has(const ChildProcess& p, const std::string& text) {
    return p.stderrText().find(text) != std::string::npos;
  }

  int healthz() { return httpRequest(via_, http::verb::get, "/healthz").status; }
  // Through the proxy: the code comes back in the answer in local mode.
  std::string signIn(const std::string& email) {
    const std::vector<std::pair<std::string, std::string>> type{
        {"Content-Type", "application/json"}};
    auto code = httpRequest(via_, http::verb::post, "/v1/auth/request-code",
                            R"({"email":")" + email + R"("})", type);
    auto tokens = httpRequest(
        via_, http::verb::post, "/v1/auth/verify-code",
        R"({"email":")" + email + R"(","code":")" + jsonField(code.body, "dev_code") + R"("})",
        type);
    EXPECT_EQ(tokens.status, 200) << tokens.body;
    return jsonField(tokens.body, "access_token");
  }
  int me(const std::string& token) {
    return httpRequest(via_, http::verb::get, "/v1/me", {}, {{"Authorization", "Bearer " + token}})
        .status;
  }
  Charges charges(const std::string& sessionId) {
    Charges c;
    auto row = db_->queryRow(
        Ctx::withTimeout(5s),
        "SELECT s.used_ms, CASE WHEN s.ended_at IS NULL THEN '(open)' ELSE s.end_reason END, "
        "(SELECT COALESCE(SUM(delta_ms), 0) FROM usage_ledger WHERE session_id = s.id), "
        "(SELECT used_ms FROM entitlements WHERE user_id = s.user_id) "
        "FROM translation_sessions s WHERE s.id = $1",
        {sessionId});
    if (row.ok()) {
      c = {row->int64(0), row->int64(2), row->int64(3), row->text(1)};
    }
    return c;
  }

  TempDir dir_;
  std::string dsn_;
  std::unique_ptr<db::Database> db_;
  unsigned short ports_[2] = {0, 0};
  unsigned short metricsPorts_[2] = {0, 0};  // VELMORA_METRICS_LISTEN where set
  std::unique_ptr<NotifySocket> notify_[2];  // NOTIFY_SOCKET where set
  std::unique_ptr<NginxProxy> proxy_;
  Peer via_;
  std::unique_ptr<ChildProcess> active_;
  std::unique_ptr<ChildProcess> standby_;
};

// kill -9 of the serving instance in the middle of a relay: the standby takes
// over behind the same proxy address, the active's token still signs in, the
// cut session is ended as interrupted, and every charged millisecond is in
// the session, the ledger and the allowance exactly once.
TEST_F(Standby, TakesOverWhenTheActiveIsKilledDuringARelay) {
  ASSERT_NO_FATAL_FAILURE(startPair());
  const std::string token = signIn("kill@example.com");
  ASSERT_FALSE(token.empty());

  auto relay = std::make_unique<WsClient>(via_, "/v1/translate", token);
  relay->sendText(kStart);
  auto ready = relay->readType("ready", 30s);
  ASSERT_TRUE(ready) << active_->stderrText();
  const std::string session = jsonField(*ready, "session_id");
  for (int i = 0; i < 10; ++i) {
    relay->sendBinary(kPacket);
  }
  ASSERT_TRUE(waitUntil([&] { return charges(session).sessionMs == 1000; }))
      << charges(session).sessionMs;
  // More audio on its way while the process dies: some of it may be charged.
  for (int i = 0; i < 5; ++i) {
    relay->sendBinary(kPacket);
  }
  active_->signal(SIGKILL);
  EXPECT_EQ(active_->wait(30s), 128 + SIGKILL);
  EXPECT_TRUE(relay->waitClosed(30s));

  ASSERT_TRUE(waitUntil([&] { return healthz() == 200; })) << standby_->stderrText();
  EXPECT_TRUE(has(*standby_, kTookOver)) << standby_->stderrText();
  EXPECT_TRUE(has(*standby_,
                  "Velmora 本地后台已在 http://127.0.0.1:" + std::to_string(ports_[1]) + " 启动"))
      << standby_->stderrText();
  EXPECT_EQ(me(token), 200);

  const Charges cut = charges(session);
  EXPECT_EQ(cut.endReason, "interrupted");
  EXPECT_GE(cut.sessionMs, 1000);
  EXPECT_LE(cut.sessionMs, 1500);
  EXPECT_EQ(cut.sessionMs % 100, 0);
  EXPECT_EQ(cut.ledgerMs, cut.sessionMs);
  EXPECT_EQ(cut.entitlementMs, cut.sessionMs);

  // The same user streams on through the new active, charged from there on.
  relay = std::make_unique<WsClient>(via_, "/v1/translate", token);
  relay->sendText(kStart);
  auto again = relay->readType("ready", 30s);
  ASSERT_TRUE(again) << standby_->stderrText();
  for (int i = 0; i < 5; ++i) {
    relay->sendBinary(kPacket);
  }
  relay->sendText(R"({"type":"stop"})");
  auto stopped = relay->readType("stopped", 30s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(jsonField(*stopped, "used_ms"), "500");
  const Charges next = charges(jsonField(*again, "session_id"));
  EXPECT_EQ(next.ledgerMs, 500);
  EXPECT_EQ(next.entitlementMs, cut.sessionMs + 500);
  EXPECT_EQ(charges(session).sessionMs, cut.sessionMs);

  standby_->signal(SIGTERM);
  EXPECT_EQ(standby_->wait(30s), 0) << standby_->stderrText();
  EXPECT_EQ(standby_->stderrText().find("Sanitizer"), std::string::npos) << standby_->stderrText();
}

// A clean SIGTERM of the active ends its relay's session itself and hands the
// lock over at once.
TEST_F(Standby, TakesOverWhenTheActiveStopsCleanly) {
  ASSERT_NO_FATAL_FAILURE(startPair());
  const std::string token = signIn("term@example.com");
  WsClient relay(via_, "/v1/translate", token);
  relay.sendText(kStart);
  auto ready = relay.readType("ready", 30s);
  ASSERT_TRUE(ready) << active_->stderrText();
  const std::string session = jsonField(*ready, "session_id");
  for (int i = 0; i < 5; ++i) {
    relay.sendBinary(kPacket);
  }
  ASSERT_TRUE(waitUntil([&] { return charges(session).sessionMs == 500; }));

  active_->signal(SIGTERM);
  EXPECT_EQ(active_->wait(30s), 0) << active_->stderrText();
  EXPECT_TRUE(relay.waitClosed(30s));
  ASSERT_TRUE(waitUntil([&] { return healthz() == 200; })) << standby_->stderrText();
  EXPECT_TRUE(has(*standby_, kTookOver)) << standby_->stderrText();
  EXPECT_EQ(me(token), 200);
  const Charges ended = charges(session);
  EXPECT_EQ(ended.endReason, "disconnected");
  EXPECT_EQ(ended.sessionMs, 500);
  EXPECT_EQ(ended.ledgerMs, 500);
  EXPECT_EQ(ended.entitlementMs, 500);

  standby_->signal(SIGTERM);
  EXPECT_EQ(standby_->wait(30s), 0) << standby_->stderrText();
}

// The metrics listener is the one a standby opens while it waits: its role
// and readiness there follow the takeover. Under systemd a waiting standby
// has started (so its start is not timed out), and says it waits.
TEST_F(Standby, SaysItsRoleOnItsMetricsListenerAndToSystemd) {
  metricsPorts_[0] = freePort();
  metricsPorts_[1] = freePort();
  notify_[1] = std::make_unique<NotifySocket>(dir_.file("notify"));
  ASSERT_TRUE(notify_[1]->bound());
  ASSERT_NO_FATAL_FAILURE(startPair());
  EXPECT_TRUE(waitUntil([&] {
    return notify_[1]->received().find("READY=1\nSTATUS=standby: waiting for the database lock") !=
           std::string::npos;
  })) << notify_[1]->received();
  EXPECT_EQ(notify_[1]->received().find("STATUS=serving"), std::string::npos);
  auto metrics = [&](int slot) {
    return httpRequest(metricsPorts_[slot], http::verb::get, "/metrics").body;
  };
  auto readyz = [&](int slot) { return httpRequest(metricsPorts_[slot], http::verb::get, "/readyz"); };
  struct Expect {
    int slot;
    const char* line;
  };
  const Expect before[] = {
      {0, "velmora_role{role=\"active\"} 1"}, {0, "velmora_role{role=\"standby\"} 0"},
      {0, "velmora_ready 1"},                  {1, "velmora_role{role=\"standby\"} 1"},
      {1, "velmora_role{role=\"active\"} 0"}, {1, "velmora_ready 0"},
  };
  for (const auto& e : before) {
    EXPECT_NE(metrics(e.slot).find(e.line), std::string::npos) << e.slot << ": " << e.line;
  }
  EXPECT_EQ(readyz(0).body, "{\"status\":\"ready\"}\n");
  auto waiting = readyz(1);
  EXPECT_EQ(waiting.status, 503);
  EXPECT_EQ(waiting.body, "{\"status\":\"not_ready\",\"reason\":\"standby\"}\n");

  active_->signal(SIGTERM);
  EXPECT_EQ(active_->wait(30s), 0) << active_->stderrText();
  ASSERT_TRUE(waitUntil([&] { return has(*standby_, kTookOver); })) << standby_->stderrText();
  EXPECT_TRUE(waitUntil([&] { return readyz(1).status == 200; })) << standby_->stderrText();
  const std::string after = metrics(1);
  EXPECT_NE(after.find("velmora_role{role=\"active\"} 1"), std::string::npos) << after;
  EXPECT_NE(after.find("velmora_ready 1"), std::string::npos) << after;
  EXPECT_NE(notify_[1]->received().find("READY=1\nSTATUS=serving"), std::string::npos)
      << notify_[1]->received();
  standby_->signal(SIGTERM);
  EXPECT_EQ(standby_->wait(30s), 0) << standby_->stderrText();
}

// A database restart while a standby waits: the serving instance takes its
// lock back and goes on, the standby goes on waiting and still takes over
// later; more waiting standbys stop at once on SIGTERM or SIGINT, status 0.
TEST_F(Standby, WaitsThroughADatabaseRestartAndStopsOnASignal) {
  ASSERT_NO_FATAL_FAILURE(startPair());
  auto& server = PgServer::instance();
  server.stopImmediately();
  server.startAgain();
  // The active looks at its lock every second and takes it back; the standby
  // gives it 3 seconds before it tries again: wait those out.
  std::this_thread::sleep_for(4500ms);
  EXPECT_FALSE(active_->wait(50ms)) << active_->stderrText();
  EXPECT_FALSE(standby_->wait(50ms)) << standby_->stderrText();
  EXPECT_FALSE(has(*standby_, kTookOver)) << standby_->stderrText();
  const std::string token = signIn("restart@example.com");
  EXPECT_FALSE(token.empty());

  for (int sig : {SIGTERM, SIGINT}) {
    auto more = instance(1, "more-" + std::to_string(sig) + ".log");
    ASSERT_TRUE(waitUntil([&] { return has(*more, kWaiting); })) << more->stderrText();
    more->signal(sig);
    EXPECT_EQ(more->wait(10s), 0) << sig << ": " << more->stderrText();
    EXPECT_EQ(more->stderrText().find("Sanitizer"), std::string::npos) << more->stderrText();
  }

  active_->signal(SIGKILL);
  EXPECT_EQ(active_->wait(30s), 128 + SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return healthz() == 200 && me(token) == 200; }))
      << standby_->stderrText();
  EXPECT_TRUE(has(*standby_, kTookOver)) << standby_->stderrText();
  standby_->signal(SIGTERM);
  EXPECT_EQ(standby_->wait(30s), 0) << standby_->stderrText();
}

}  // namespace
}  // namespace velmora::test
