/*
 * Runs the built service as a child process, drives one fixed sequence of requests through it and
 * holds the exposition and the log to exact figures. The fixture prepares the directory, the
 * deletion journal and a waiting sign-in code before the process starts, and the test signs in
 * with that code. The counters add up over the life of the process, so a request added to the
 * sequence can shift the expected values further down. The log is read only after the process has
 * exited, when its shutdown lines are written too.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "app/journal_tool.hpp"
#include "base/crypto.hpp"
#include "pilot_config.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "support/prices.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "unit/mail/smtp_peer.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

const std::string kStart =
    R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})";
const std::string kAdminToken(40, 'a');
constexpr const char* kUser = "pilot@example.com";
// kUser and kMailed are on the invitation list, kStranger is not. kUser signs in with the seeded
// code, kMailed asks for one whose mail is refused, and kStranger is turned away.
constexpr const char* kMailed = "mailed@example.com";
constexpr const char* kStranger = "stranger@example.com";
constexpr const char* kCode = "246810";

// The samples of an exposition by series, as written ("name{label=\"v\"}").
std::map<std::string, double> samples(const std::string& text) {
  // The value is what follows the last space, so blanks inside a label value stay in the key:
  // "velmora_audio_packets_total 2" gives that name and 2.0. Blank lines and # lines carry no
  // sample. A series written twice keeps its last value, and text that is no number makes
  // std::stod throw.
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Passes no token, on the console's port as well as on the metrics port.
HttpReply scrape(unsigned short port) {
  return httpRequest(port, http::verb::get, "/metrics");
}

// The service as an operator runs a pilot with every optional part on: the
// console, the deletion journal with cleanup, and a metrics listener of its
// own. The mail server refuses every recipient.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ports are picked here rather than by the service, because the test has to know them for
    // its requests and for the log lines it expects.
    clientPort_ = freePort();
    adminPort_ = freePort();
    metricsPort_ = freePort();
    // Two invitations and a budget of one minute: 60,000 ms leaves room for the 3,000 ms the test
    // sends.
    auto env = pilotEnv(dir_, smtp_, "starttls",
                        std::string(kUser) + "\n" + kMailed + "\n", "1");
    env["VELMORA_BACKEND_LISTEN"] = "127.0.0.1:" + std::to_string(clientPort_);
    env["VELMORA_ADMIN_TOKEN"] = kAdminToken;
    env["VELMORA_ADMIN_LISTEN"] = "127.0.0.1:" + std::to_string(adminPort_);
    env["VELMORA_METRICS_LISTEN"] = "127.0.0.1:" + std::to_string(metricsPort_);
    env["VELMORA_PRIVACY_JOURNAL"] = dir_.file("privacy/deletions.json");
    env["VELMORA_PRIVACY_CLEANUP"] = "1";
    env["HOME"] = dir_.path();
    ::mkdir(dir_.file("privacy").c_str(), 0700);
    std::ostringstream out;
    std::ostringstream err;
    // The journal is set up through the tool's own entry point before the service starts. The
    // lookup reads the same map the child process gets, so both work with the same settings, and
    // an unset variable reads as an empty string.
    ASSERT_EQ(app::runJournalTool({"init", env["VELMORA_PRIVACY_JOURNAL"]},
                                  [&env](const char* name) {
                                    auto it = env.find(name);
                                    return it == env.end() ? std::string() : it->second;
                                  },
                                  out, err),
              0)
        << err.str();
    // The user's code is waiting already: every mail this server sends fails.
    {
      // This store is closed again before the child process opens the same database file.
      auto store = store::Store::open(env["VELMORA_BACKEND_DB"], qwenPrices());
      ASSERT_TRUE(store.ok()) << store.error().text();
      // Must be the same 32 bytes that pilotEnv passes in VELMORA_AUTH_PEPPER_B64, or the service
      // would compute another digest and refuse the code.
      const std::string pepper(32, 'p');
      // The address and the code are joined by one NUL byte. It has to be a char: the string
      // literal "\0" would append nothing.
      const std::string digest = hmacSha256(pepper, std::string(kUser) + '\0' + kCode);
      ASSERT_FALSE((*store)->requestCode(Ctx::background(), kUser, digest, store::systemNowMs()));
      ASSERT_FALSE((*store)->close());
    }
    process_ = std::make_unique<ChildProcess>(VELMORAD_BINARY, env, dir_.file("stderr.log"));
    ASSERT_TRUE(waitForPort(clientPort_, 20s)) << process_->stderrText();
    ASSERT_TRUE(waitForPort(metricsPort_, 20s)) << process_->stderrText();
  }

  // Members are destroyed in reverse order, so the process handle goes first, while the mail
  // server and the directory still exist.
  TempDir dir_;
  mail::test::SmtpPeer smtp_{{.mode = "starttls", .refuse = "recipient"}};
  unsigned short clientPort_ = 0;
  unsigned short adminPort_ = 0;
  unsigned short metricsPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A refusal, a translation, a failed mail and the start-up cleanup, then the
// figures: each series the sequence touched has its exact value, on both
// listeners that serve them; nothing in the whole exposition names an
// address, a user, a session or a token that the sequence used.
TEST_F(Metrics, CountTheSequenceAndNameNobody) {
  auto tokens = postJson(clientPort_, "/v1/auth/verify-code",
                         std::string(R"({"email":")") + kUser + R"(","code":")" + kCode + R"("})");
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  const std::string access = jsonField(tokens.body, "access_token");
  const std::string refresh = jsonField(tokens.body, "refresh_token");

  {
    // An unknown message type is refused before a relay starts: it counts under invalid_start, and
    // velmora_relays_started_total stays at 1 for the session below.
    WsClient refused(clientPort_, "/v1/translate", access);
    refused.sendText(R"({"type":"nonsense"})");
    EXPECT_EQ(refused.readType("error", 30s), R"({"code":"invalid_start","type":"error"})");
  }
  std::string sessionId;
  {
    WsClient ws(clientPort_, "/v1/translate", access);
    ws.sendText(kStart);
    auto ready = ws.readType("ready", 30s);
    ASSERT_TRUE(ready);
    sessionId = jsonField(*ready, "session_id");
    // Audio is 32 bytes per millisecond, so 64,000 bytes are 2,000 ms and 32,000 bytes are 1,000
    // ms. Together that is the 3,000 ms charged, in two packets and therefore two charges.
    ws.sendBinary(std::string(64000, '\1'));
    ws.sendBinary(std::string(32000, '\1'));
    ws.sendText(R"({"type":"stop"})");
    auto stopped = ws.readType("stopped", 30s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(jsonField(*stopped, "used_ms"), "3000");
  }
  auto mailed = postJson(clientPort_, "/v1/auth/request-code",
                         std::string(R"({"email":")") + kMailed + R"("})");
  // The refused recipient turns this request into the single 5xx of the sequence; the uninvited
  // address below gives the single 4xx.
  EXPECT_EQ(mailed.status, 503) << mailed.body;
  auto stranger = postJson(clientPort_, "/v1/auth/request-code",
                           std::string(R"({"email":")") + kStranger + R"("})");
  EXPECT_EQ(stranger.status, 403) << stranger.body;
  EXPECT_EQ(httpRequest(clientPort_, http::verb::get, "/readyz").body,
            "{\"status\":\"ready\"}\n");

  // The relay's end is written after the client's last message.
  std::map<std::string, double> m;
  // Kept outside the lambda so that the checks below use the very scrape that ended the wait, and
  // a timeout can print the last one.
  std::string text;
  ASSERT_TRUE(waitUntil([&] {
    auto r = scrape(metricsPort_);
    text = r.body;
    m = samples(text);
    return m["velmora_relays_ended_total{reason=\"stopped\"}"] == 1;
  })) << text;
  // The zeros matter as much as the ones: a series has to be present even when nothing has
  // happened to it. The one issued code is the one for kMailed, whose mail then failed; the seeded
  // code was stored by the test itself, not by the service.
  const struct {
    const char* series;
    double value;
  } expected[] = {
      {"velmora_relays_active", 0},
      {"velmora_relays_started_total", 1},
      {"velmora_relays_ended_total{reason=\"stopped\"}", 1},
      {"velmora_relays_ended_total{reason=\"disconnected\"}", 0},
      {"velmora_relay_refusals_total{code=\"invalid_start\"}", 1},
      {"velmora_relay_refusals_total{code=\"service_busy\"}", 0},
      {"velmora_audio_charged_milliseconds_total", 3000},
      {"velmora_audio_packets_total", 2},
      {"velmora_charge_duration_seconds_count", 2},
      {"velmora_engine_connect_seconds_count{engine=\"mock\"}", 1},
      {"velmora_engine_failures_total{engine=\"mock\",kind=\"connect\"}", 0},
      {"velmora_sign_ins_total{result=\"success\"}", 1},
      {"velmora_sign_in_codes_total{result=\"issued\"}", 1},
      {"velmora_sign_in_codes_total{result=\"mail_failed\"}", 1},
      {"velmora_sign_in_codes_total{result=\"mailed\"}", 0},
      {"velmora_sign_in_codes_total{result=\"not_invited\"}", 1},
      {"velmora_mail_failures_total{cause=\"recipient_refused\"}", 1},
      {"velmora_mail_failures_total{cause=\"timeout\"}", 0},
      {"velmora_cleanup_runs_total{result=\"ok\"}", 1},
      {"velmora_cleanup_runs_total{result=\"failed\"}", 0},
      {"velmora_cleanup_duration_seconds_count", 1},
      {"velmora_journal_entries", 0},
      {"velmora_service_paused", 0},
      {"velmora_service_audio_reserved_milliseconds{period=\"day\"}", 3000},
      {"velmora_service_audio_reserved_milliseconds{period=\"month\"}", 3000},
      {"velmora_http_requests_total{class=\"5xx\",listener=\"client\"}", 1},
      {"velmora_http_requests_total{class=\"4xx\",listener=\"client\"}", 1},
      {"velmora_http_connections_refused_total", 0},
      {"velmora_build_info{version=\"0.9.0\"}", 1},
  };
  for (const auto& e : expected) {
    // Presence is checked first because operator[] inserts a missing key with 0, which would let
    // an absent series pass where 0 is expected.
    ASSERT_TRUE(m.count(e.series)) << e.series << " missing from\n" << text;
    EXPECT_EQ(m[e.series], e.value) << e.series;
  }
  // Two 200s of the sign-in and readiness at least.
  EXPECT_GE((m["velmora_http_requests_total{class=\"2xx\",listener=\"client\"}"]), 2);
  // An initialised journal has content although it holds no entries, hence more than 0 bytes
  // beside velmora_journal_entries at 0.
  EXPECT_GT(m["velmora_journal_bytes"], 0);
  EXPECT_GT(m["process_resident_memory_bytes"], 1e6);
  EXPECT_GT(m["process_open_fds"], 3);
  EXPECT_GE(m["process_max_fds"], m["process_open_fds"]);
  EXPECT_GT(m["process_start_time_seconds"], 1.6e9);
  EXPECT_GE(m["velmora_http_connections_active{listener=\"metrics\"}"], 1);

  auto r = scrape(metricsPort_);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4");
  // The console's listener serves the same counters, so the two packets show up there too.
  auto fromConsole = scrape(adminPort_);
  ASSERT_EQ(fromConsole.status, 200);
  EXPECT_EQ(samples(fromConsole.body)["velmora_audio_packets_total"], 2);
  // The listeners' Host rule: a name that merely resolves to them is refused.
  EXPECT_EQ(rawRequest(metricsPort_, "GET /metrics HTTP/1.1\r\nHost: attacker.example:" +
                                         std::to_string(metricsPort_) + "\r\n\r\n")
                .status,
            421);
  // It serves the metrics alone.
  EXPECT_EQ(httpRequest(metricsPort_, http::verb::get, "/api/summary").status, 404);

  for (const std::string& personal :
       {std::string(kUser), std::string(kMailed), std::string(kStranger), std::string("example"),
        std::string("127.0.0.1"), sessionId, access, refresh, jsonField(tokens.body, "user_id"),
        std::string(kCode)}) {
    // An empty string is found at position 0 of any text, so it would fail the check without
    // having leaked anything.
    if (personal.empty()) {
      continue;
    }
    EXPECT_EQ(r.body.find(personal), std::string::npos) << personal;
    EXPECT_EQ(fromConsole.body.find(personal), std::string::npos) << personal;
  }

  // Waiting for the exit before reading the log makes sure that the shutdown lines are in it.
  process_->signal(SIGTERM);
  EXPECT_EQ(process_->wait(15s), 0);
  const std::string log = process_->stderrText();
  // Each part is looked for on its own, so their order in the log is not checked. The
  // translation_ended part stops at duration_ms= because the duration differs from run to run.
  const std::string parts[] = {
      "calvaret_ops pilot_on total_audio_minutes=1 invited=2 smtp_mode=starttls\n",
      "calvaret_ops privacy_journal_on cleanup=on\n",
      "calvaret_ops admin_console_on listen=127.0.0.1:" + std::to_string(adminPort_) + "\n",
      "calvaret_ops metrics_on listen=127.0.0.1:" + std::to_string(metricsPort_) +
          " path=/metrics\n",
      "calvaret_ops translation_ended session=" + sessionId +
          " reason=stopped charged_ms=3000 duration_ms=",
      "calvaret_ops shutdown_started live_relays=0\n",
      "calvaret_ops shutdown_finished relays_closed=0 relays_unfinished=0\n",
  };
  for (const auto& part : parts) {
    EXPECT_NE(log.find(part), std::string::npos) << part << "\nin\n" << log;
  }
  EXPECT_EQ(log.find(kUser), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora::test
