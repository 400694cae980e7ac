// Takeover by a warm standby: from kill -9 of the serving instance to the
// first 200 from /healthz through the sample nginx configuration, with both
// instances of the release binary on one PostgreSQL database.
#include <signal.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "bench_support.hpp"
#include "support/http_client.hpp"
#include "support/nginx_proxy.hpp"
#include "support/pg_server.hpp"
#include "support/test_tls.hpp"
#include "support/wait.hpp"

namespace velmora::bench {

namespace {

namespace http = boost::beast::http;

constexpr std::string_view kWaiting = "calvaret_ops standby_waiting_for_database_lock";

// /healthz through the proxy on a fresh TLS connection; 0 when none answered.
int healthz(const test::Peer& proxy) {
  try {
    return test::httpRequest(proxy, http::verb::get, "/healthz").status;
  } catch (const std::exception&) {
    return 0;
  }
}

double takeOverOnce(const std::string& binary, const TempDir& dir, int run, int phase) {
  const std::string dsn = test::PgServer::instance().createDatabase();
  const unsigned short ports[2] = {freePort(), freePort()};
  test::NginxProxy proxy(ports[0], dir.file("cert.pem"), dir.file("key.pem"), ports[1]);
  const test::Peer via{proxy.port(), dir.file("ca.pem"), {}};
  auto instance = [&](int slot) {
    return std::make_unique<test::ChildProcess>(
        binary,
        std::map<std::string, std::string>{
            {"HOME", dir.path()},
            {"VELMORA_POSTGRES_DSN", dsn},
            {"VELMORA_STANDBY", "1"},
            {"VELMORA_BACKEND_LISTEN", "127.0.0.1:" + std::to_string(ports[slot])}},
        dir.file("velmorad-" + std::to_string(run) + "-" + std::to_string(slot) + ".log"));
  };
  auto active = instance(0);
  if (!test::waitUntil([&] { return healthz(via) == 200; })) {
    throw std::runtime_error("the active instance did not serve through nginx: " +
                             active->stderrText() + proxy.log());
  }
  auto standby = instance(1);
  if (!test::waitUntil([&] { return standby->stderrText().find(kWaiting) != std::string::npos; })) {
    throw std::runtime_error("the standby did not wait: " + standby->stderrText());
  }
  // The active dies at a moment that has nothing to do with the standby's
  // tries of the lock: anywhere within a second of its first one.
  std::this_thread::sleep_for(std::chrono::milliseconds(phase));
  const std::int64_t t0 = nowNs();
  active->signal(SIGKILL);
  if (!test::waitUntil([&] { return healthz(via) == 200; })) {
    throw std::runtime_error("the standby did not take over: " + standby->stderrText());
  }
  const double ms = static_cast<double>(nowNs() - t0) / 1e6;
  active->wait(std::chrono::seconds(10));
  standby->signal(SIGTERM);
  standby->wait(std::chrono::seconds(30));
  return ms;
}

}  // namespace

int runStandby(const std::string& binary, int runs) {
  if (!test::PgServer::available()) {
    throw std::runtime_error("PostgreSQL server binaries are not installed");
  }
  TempDir dir;
  const test::TestPki pki = test::makeTestPki({"127.0.0.1"});
  std::ofstream(dir.file("ca.pem")) << pki.caPem;
  std::ofstream(dir.file("cert.pem")) << pki.certPem;
  std::ofstream(dir.file("key.pem")) << pki.keyPem;
  std::mt19937 random(25);
  std::uniform_int_distribution<int> phase(0, 999);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    times.push_back(takeOverOnce(binary, dir, i, phase(random)));
    note("takeover " + std::to_string(i + 1) + ": " + std::to_string(times.back()) + " ms");
  }
  const Spread s = spread(times);
  result("standby.takeover_median_ms", s.median);
  result("standby.takeover_min_ms", s.min);
  result("standby.takeover_max_ms", s.max);
  return 0;
}

}  // namespace velmora::bench
