#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "unit/mail/smtp_peer.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

const std::string kAdminToken = "prometheus-admin-bootstrap-token-0123456789";
const std::string kDeployDir = std::string(VELMORA_TEST_DIR) + "/../deploy/prometheus";

std::string loopback(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// A port that was free a moment ago and is none of the taken ones.
unsigned short freePortBesides(const std::vector<unsigned short>& taken) {
  for (;;) {
    const unsigned short port = freePort();
    if (std::find(taken.begin(), taken.end(), port) == taken.end()) {
      return port;
    }
  }
}

// Replaces the one occurrence of from in text; false when it is not there
// exactly once (the shipped file changed under the test).
bool replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    return false;
  }
  text.replace(at, from.size(), to);
  return true;
}

// Debian's Prometheus server on a free loopback port with a storage folder of
// its own, running the shipped scrape configuration and alert rules with the
// service's address as the target, scraping and evaluating every second.
class PrometheusServer {
 public:
  PrometheusServer(const TempDir& dir, const std::string& target) : dir_(dir.file("prometheus")) {
    std::filesystem::create_directories(dir_ + "/data");
    std::string config = readFile(kDeployDir + "/prometheus.yml");
    const bool rewritten = replaceOnce(config, "scrape_interval: 15s", "scrape_interval: 1s") &&
                           replaceOnce(config, "evaluation_interval: 15s", "evaluation_interval: 1s") &&
                           replaceOnce(config, R"(targets: ["127.0.0.1:8788"])",
                                       "targets: [\"" + target + "\"]");
    if (!rewritten) {
      throw std::runtime_error("deploy/prometheus/prometheus.yml lost a line the test rewrites");
    }
    std::ofstream(dir_ + "/prometheus.yml") << config;
    // The rules are found beside the configuration, as on an installed server.
    std::filesystem::copy_file(kDeployDir + "/velmora-alerts.yml", dir_ + "/velmora-alerts.yml");
    port_ = freePort();
    process_ = std::make_unique<ChildProcess>(
        "/usr/bin/prometheus",
        std::vector<std::string>{"--config.file=" + dir_ + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir_ + "/data",
                                 "--web.listen-address=" + loopback(port_),
                                 "--log.level=warn"},
        std::map<std::string, std::string>{{"HOME", dir_}}, dir_ + "/stderr.log");
  }
  ~PrometheusServer() { stop(); }

  bool waitReady() const {
    return waitUntil([&] { return get("/-/ready").status == 200; }, 60s);
  }

  // SIGTERM, and the exit status; killed when it does not end in time.
  std::optional<int> stop() {
    if (!process_) {
      return std::nullopt;
    }
    process_->signal(SIGTERM);
    auto status = process_->wait(30s);
    process_.reset();
    return status;
  }

  std::string log() const { return readFile(dir_ + "/stderr.log"); }

  // The value of an instant query that yields one series; nullopt for none,
  // several or a failed query.
  std::optional<double> value(const std::string& promql) const {
    const std::string target =
        "/api/v1/query?query=" + boost::urls::encode(promql, boost::urls::unreserved_chars);
    auto reply = get(target);
    boost::system::error_code ec;
    auto answer = boost::json::parse(reply.body, ec);
    if (reply.status != 200 || ec) {
      return std::nullopt;
    }
    const auto& result = answer.at("data").at("result").as_array();
    if (result.size() != 1) {
      return std::nullopt;
    }
    return std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
  }

 private:
  // Status 0 while nothing listens yet.
  HttpReply get(const std::string& target) const {
    try {
      return httpRequest(port_, http::verb::get, target);
    } catch (const std::exception&) {
      return {};
    }
  }

  std::string dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// What a query should give once Prometheus has scraped the service.
struct Expected {
  std::string query;
  double value;
};

// Polls until every query has its value; the mismatches of the last round
// otherwise.
std::string waitForValues(const PrometheusServer& prometheus, const std::vector<Expected>& table) {
  std::string mismatches;
  waitUntil(
      [&] {
        mismatches.clear();
        for (const auto& e : table) {
          const auto got = prometheus.value(e.query);
          if (got != e.value) {
            mismatches += e.query + ": want " + std::to_string(e.value) + ", got " +
                          (got ? std::to_string(*got) : std::string("no single series")) + "\n";
          }
        }
        return mismatches.empty();
      },
      60s);
  return mismatches;
}

// Whether this velmorad build serves /metrics at all: it answers 404 on the
// admin listener when it does not.
bool servesMetrics(const TempDir& dir) {
  const unsigned short port = freePort();
  const unsigned short adminPort = freePortBesides({port});
  ChildProcess probe(VELMORAD_BINARY,
                     {{"HOME", dir.path()},
                      {"VELMORA_BACKEND_DB", dir.file("probe.sqlite")},
                      {"VELMORA_BACKEND_LISTEN", loopback(port)},
                      {"VELMORA_ADMIN_TOKEN", kAdminToken},
                      {"VELMORA_ADMIN_LISTEN", loopback(adminPort)}},
                     dir.file("probe.log"));
  if (!waitForPort(adminPort, 30s)) {
    throw std::runtime_error("velmorad did not start: " + probe.stderrText());
  }
  const int status = httpRequest(adminPort, http::verb::get, "/metrics").status;
  probe.signal(SIGTERM);
  probe.wait(15s);
  return status != 404;
}

// Prometheus scrapes the admin listener of a pilot with a deletion journal:
// after a translation and a mail that failed, its HTTP API gives the series
// their values, and the mail alert fires.
TEST(Prometheus, ScrapesAPilotThroughTranslationAndFailedMail) {
  TempDir dir;
  if (!servesMetrics(dir)) {
    GTEST_SKIP() << "this velmorad answers 404 on /metrics";
  }
  auto smtp = std::make_unique<mail::test::SmtpPeer>(mail::test::PeerConfig{.mode = "starttls"});
  const std::string invites = dir.file("invites.txt");
  std::ofstream(invites) << "pilot@example.com\nsecond@example.com\n";
  ::chmod(invites.c_str(), 0600);
  const unsigned short port = freePort();
  const unsigned short adminPort = freePortBesides({port});
  std::map<std::string, std::string> env = {
      {"HOME", dir.path()},
      {"VELMORA_BACKEND_DB", dir.file("backend.sqlite")},
      {"VELMORA_BACKEND_LISTEN", loopback(port)},
      {"VELMORA_ADMIN_TOKEN", kAdminToken},
      {"VELMORA_ADMIN_LISTEN", loopback(adminPort)},
      {"VELMORA_PILOT", "1"},
      {"VELMORA_PILOT_TOTAL_AUDIO_MINUTES", "10"},
      {"VELMORA_INVITE_FILE", invites},
      {"VELMORA_AUTH_PEPPER_B64", base64Encode(std::string(32, 'p'))},
      {"VELMORA_SMTP_ADDRESS", smtp->address()},
      {"VELMORA_SMTP_MODE", "starttls"},
      {"VELMORA_SMTP_FROM", "velmora@example.com"},
      {"VELMORA_SMTP_USER", mail::test::kPeerUser},
      {"VELMORA_SMTP_PASSWORD", mail::test::kPeerPassword},
      {"VELMORA_SMTP_CA_FILE", mail::test::TestCa::get().caFile()},
      {"VELMORA_PRIVACY_JOURNAL", dir.file("privacy-journal.json")},
      {"VELMORA_PRIVACY_CLEANUP", "1"}};
  {
    ChildProcess init(VELMORA_JOURNAL_BINARY, {"init"}, env, dir.file("journal.log"));
    ASSERT_EQ(init.wait(60s), 0) << init.stderrText();
  }
  ChildProcess service(VELMORAD_BINARY, env, dir.file("service.log"));
  ASSERT_TRUE(waitForPort(port, 30s) && waitForPort(adminPort, 30s)) << service.stderrText();
  auto metrics = httpRequest(adminPort, http::verb::get, "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  EXPECT_EQ(metrics.header("content-type").rfind("text/plain", 0), 0u)
      << metrics.header("content-type");

  PrometheusServer prometheus(dir, loopback(adminPort));
  ASSERT_TRUE(prometheus.waitReady()) << prometheus.log();
  // A scrape before anything happens: the counters' zeros are what the
  // alerts' increase() compares against.
  ASSERT_EQ(waitForValues(prometheus, {{R"(up{job="velmora"})", 1},
                                       {R"(velmora_mail_failures_total{cause="connect"})", 0}}),
            "")
      << prometheus.log();

  // A pilot signs in with the mailed code and translates 400 ms of audio.
  auto requested = postJson(port, "/v1/auth/request-code", R"({"email":"pilot@example.com"})");
  ASSERT_EQ(requested.status, 200) << requested.body;
  ASSERT_TRUE(smtp->waitForEvents("mail ", 1)) << smtp->log();
  const std::string code = mail::test::codeInMail(smtp->mail("mail-1.eml"));
  auto tokens = postJson(port, "/v1/auth/verify-code",
                         R"({"email":"pilot@example.com","code":")" + code + R"("})");
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  {
    WsClient ws(port, "/v1/translate", jsonField(tokens.body, "access_token"));
    ws.sendText(R"({"type":"start","source_language":"auto","target_language":"en","model":"standard"})");
    ASSERT_TRUE(ws.readType("ready", 30s)) << service.stderrText();
    for (int i = 0; i < 4; ++i) {
      ws.sendBinary(std::string(3200, '\1'));
    }
    ws.sendText(R"({"type":"stop"})");
    auto stopped = ws.readType("stopped", 30s);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(jsonField(*stopped, "used_ms"), "400");
    EXPECT_TRUE(ws.waitClosed(30s));
  }

  // The mail server goes away: the next code cannot be handed over.
  smtp.reset();
  auto failed = postJson(port, "/v1/auth/request-code", R"({"email":"second@example.com"})");
  EXPECT_EQ(failed.status, 503) << failed.body;

  const std::vector<Expected> table = {
      {R"(up{job="velmora"})", 1},
      {"velmora_ready", 1},
      {"velmora_relays_started_total", 1},
      {R"(velmora_relays_ended_total{reason="stopped"})", 1},
      {"sum(velmora_relays_ended_total)", 1},
      {"velmora_relays_active", 0},
      {"sum(velmora_relay_refusals_total)", 0},
      {"velmora_audio_packets_total", 4},
      {"velmora_audio_charged_milliseconds_total", 400},
      {"velmora_charge_duration_seconds_count", 4},
      {"sum(velmora_engine_failures_total)", 0},
      {R"(velmora_service_audio_reserved_milliseconds{period="day"})", 400},
      {R"(velmora_service_audio_reserved_milliseconds{period="month"})", 400},
      {R"(velmora_service_audio_reserved_milliseconds{period="total"})", 400},
      {R"(velmora_service_audio_ceiling_milliseconds{period="day"})", 1800000},
      {R"(velmora_service_audio_ceiling_milliseconds{period="month"})", 18000000},
      {R"(velmora_service_audio_ceiling_milliseconds{period="total"})", 600000},
      {"velmora_service_paused", 0},
      {R"(velmora_sign_in_codes_total{result="mailed"})", 1},
      {R"(velmora_sign_in_codes_total{result="mail_failed"})", 1},
      {"sum(velmora_sign_ins_total)", 1},
      {R"(velmora_mail_failures_total{cause="connect"})", 1},
      {R"(velmora_mail_failures_total{cause="auth_failed"})", 0},
      {"sum(velmora_mail_failures_total)", 1},
      {R"(sum(velmora_http_requests_total{listener="client",class="5xx"}))", 1},
      {R"(velmora_cleanup_runs_total{result="ok"})", 1},
      {R"(sum(velmora_cleanup_runs_total{result!="ok"}))", 0},
      {"time() - velmora_cleanup_last_success_timestamp_seconds < bool 600", 1},
      {"velmora_journal_limit_bytes", 16777216},
      {"velmora_journal_bytes > bool 0", 1},
      {"count(velmora_build_info)", 1},
      {"time() - process_start_time_seconds < bool 600", 1},
      {"process_resident_memory_bytes > bool 0", 1},
      {"process_open_fds > bool 0", 1},
      // The rules run on what was scraped: the failed mail fires its alert.
      {R"(ALERTS{alertname="VelmoraMailFailing",alertstate="firing",cause="connect"})", 1},
      {R"(count(ALERTS{alertname="VelmoraDown"}) or vector(0))", 0},
      {R"(count(ALERTS{alertname="VelmoraNotReady"}) or vector(0))", 0},
  };
  EXPECT_EQ(waitForValues(prometheus, table), "") << prometheus.log();

  EXPECT_EQ(prometheus.stop(), 0) << prometheus.log();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(30s), 0) << service.stderrText();
}

// Without an admin console the metrics-only listener is the target, and
// Prometheus finds it up.
TEST(Prometheus, ScrapesTheMetricsOnlyListener) {
  TempDir dir;
  if (!servesMetrics(dir)) {
    GTEST_SKIP() << "this velmorad answers 404 on /metrics";
  }
  const unsigned short port = freePort();
  const unsigned short metricsPort = freePortBesides({port});
  ChildProcess service(VELMORAD_BINARY,
                       {{"HOME", dir.path()},
                        {"VELMORA_BACKEND_DB", dir.file("backend.sqlite")},
                        {"VELMORA_BACKEND_LISTEN", loopback(port)},
                        {"VELMORA_METRICS_LISTEN", loopback(metricsPort)}},
                       dir.file("service.log"));
  ASSERT_TRUE(waitForPort(metricsPort, 30s)) << service.stderrText();
  PrometheusServer prometheus(dir, loopback(metricsPort));
  ASSERT_TRUE(prometheus.waitReady()) << prometheus.log();
  EXPECT_EQ(waitForValues(prometheus, {{R"(up{job="velmora"})", 1},
                                       {"count(velmora_build_info)", 1},
                                       {"velmora_relays_active", 0}}),
            "")
      << prometheus.log();
  EXPECT_EQ(prometheus.stop(), 0) << prometheus.log();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(30s), 0) << service.stderrText();
}

}  // namespace
}  // namespace velmora::test
