// Pilot mode: code requests per second with every code mailed to a real SMTP
// server on loopback (sends overlap on the blocking pool), and /healthz while
// twenty code requests wait on a mail server that never answers.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/app.hpp"
#include "bench_support.hpp"
#include "support/pg_server.hpp"
#include "unit/mail/smtp_peer.hpp"

namespace velmora::bench {

namespace {

// The file is re-read on every request and capped at 1 MiB: a realistic pilot list.
constexpr int kInvited = 10000;
constexpr int kRequesters = 8;
constexpr int kWaitingRequests = 20;
constexpr int kHealthzClients = 4;
constexpr double kIdleSeconds = 2.0;
constexpr double kLoadedSeconds = 3.0;
// 32 bytes, base64.
constexpr std::string_view kPepperB64 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

using Clock = std::chrono::steady_clock;

std::string invitee(int i) { return "pilot" + std::to_string(i) + "@bench.example"; }

// Every request comes from its own client address through the trusted proxy,
// so the per-address limit never refuses the benchmark's load.
std::string forwardedFor(int i) {
  return "X-Forwarded-For: 127." + std::to_string(1 + (i >> 16) % 250) + "." +
         std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff) + "\r\n";
}

std::string codeRequest(int i) { return R"({"email":")" + invitee(i) + R"("})"; }

class PilotService {
 public:
  PilotService(Backend backend, const std::string& smtpAddress, const std::string& smtpMode) {
    const std::string invites = dir_.file("invites.txt");
    {
      std::ofstream out(invites);
      out << "# benchmark invitees\n";
      for (int i = 0; i < kInvited; ++i) {
        out << invitee(i) << "\n";
      }
    }
    ::chmod(invites.c_str(), 0600);
    app::Config c;
    c.listen = "127.0.0.1:" + std::to_string(freePort());
    if (backend == Backend::sqlite) {
      c.databasePath = dir_.file("pilot.sqlite");
    } else {
      c.postgresDsn = test::PgServer::instance().createDatabase();
    }
    c.pilot = true;
    c.trustedProxyIp = "127.0.0.1";
    c.pilotSettings.totalAudioMinutes = "600";
    c.pilotSettings.inviteFile = invites;
    c.pilotSettings.pepperB64 = std::string(kPepperB64);
    c.pilotSettings.smtpPassword = mail::test::kPeerPassword;
    c.pilotSettings.smtpAddress = smtpAddress;
    c.pilotSettings.smtpMode = smtpMode;
    c.pilotSettings.smtpFrom = "codes@bench.example";
    c.pilotSettings.smtpUser = mail::test::kPeerUser;
    c.pilotSettings.smtpCaFile = mail::test::TestCa::get().caFile();
    app_ = std::make_unique<app::App>(c);
    if (Error e = app_->start()) {
      throw std::runtime_error("pilot service: " + e.text());
    }
  }
  unsigned short port() const { return app_->clientPort(); }

 private:
  TempDir dir_;
  std::unique_ptr<app::App> app_;
};

}  // namespace

int runPilot(Backend backend, double seconds) {
  const std::string name(backendName(backend));

  // 1. Codes mailed through a real server (implicit TLS, AUTH), flat out.
  {
    mail::test::SmtpPeer peer({.mode = "tls"});
    PilotService service(backend, peer.address(), "tls");
    std::atomic<int> next{0};
    std::atomic<int> sent{0};
    std::atomic<int> refused{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRequesters; ++t) {
      threads.emplace_back([&] {
        try {
          HttpConn conn(service.port());
          while (!stop) {
            const int i = next++;
            if (i >= kInvited) {
              return;
            }
            const Reply r = conn.request("POST", "/v1/auth/request-code", codeRequest(i), {},
                                         forwardedFor(i));
            if (r.status == 200) {
              ++sent;
            } else if (refused++ == 0) {
              note("code request answered " + std::to_string(r.status) + ": " + r.body);
            }
          }
        } catch (const std::exception& e) {
          note(std::string("code requester: ") + e.what());
          ++refused;
        }
      });
    }
    // The first sends meet a cold TLS session cache and thread pool.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int s0 = sent;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int s1 = sent;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    for (auto& t : threads) {
      t.join();
    }
    if (refused > 0) {
      throw std::runtime_error(std::to_string(refused.load()) + " code requests failed");
    }
    const std::size_t mails = peer.countEvents("mail ");
    note(name + ": " + std::to_string(sent.load()) + " codes sent, " + std::to_string(mails) +
         " mails received by the SMTP server");
    if (mails < static_cast<std::size_t>(sent.load())) {
      throw std::runtime_error("fewer mails arrived than requests succeeded");
    }
    result("pilot.codes_per_s." + name, (s1 - s0) / elapsed);
  }

  // 2. /healthz while code requests wait on a mail server that never answers.
  {
    mail::test::SmtpPeer silent({.mode = "silent"});
    PilotService service(backend, silent.address(), "tls");
    HealthzLoad load(service.port(), kHealthzClients);
    load.rate(0.5);  // warm-up
    const double idle = load.rate(kIdleSeconds);
    std::atomic<int> unavailable{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaitingRequests; ++i) {
      waiting.emplace_back([&, i] {
        try {
          HttpConn conn(service.port());
          const Reply r = conn.request("POST", "/v1/auth/request-code", codeRequest(i), {},
                                       forwardedFor(i));
          if (r.status == 503) {
            ++unavailable;
          } else {
            note("waiting code request answered " + std::to_string(r.status) + ": " + r.body);
          }
        } catch (const std::exception& e) {
          note(std::string("waiting code request: ") + e.what());
        }
      });
    }
    // Let every request reach the mail server (or the queue before it).
    if (!silent.waitForEvents("connect", 1, std::chrono::seconds(5))) {
      throw std::runtime_error("no code request reached the silent SMTP server");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t connected = silent.countEvents("connect");
    const double loaded = load.rate(kLoadedSeconds);
    note(name + ": " + std::to_string(connected) + " mail connections open while /healthz ran");
    for (auto& t : waiting) {
      t.join();
    }
    const double idleAfter = load.rate(kIdleSeconds);
    if (load.failed() > 0) {
      throw std::runtime_error("/healthz failed during the run");
    }
    note(name + ": " + std::to_string(unavailable.load()) + " of " +
         std::to_string(kWaitingRequests) + " waiting code requests answered 503 at the deadline");
    const double base = (idle + idleAfter) / 2;
    result("pilot.healthz_idle_rps." + name, base);
    result("pilot.healthz_smtp_wait_rps." + name, loaded);
    result("pilot.healthz_smtp_wait_pct." + name, 100.0 * loaded / base);
    result("pilot.smtp_wait_connections." + name, static_cast<double>(connected));
  }

  // 3. The service's own CPU while code requests wait on a mail server that
  // never answers, with nothing else to do: a waiting send sleeps until the
  // server speaks, its deadline or a cancel, so this is all but nothing.
  {
    mail::test::SmtpPeer silent({.mode = "silent"});
    PilotService service(backend, silent.address(), "tls");
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaitingRequests; ++i) {
      waiting.emplace_back([&, i] {
        try {
          HttpConn conn(service.port());
          conn.request("POST", "/v1/auth/request-code", codeRequest(i), {}, forwardedFor(i));
        } catch (const std::exception& e) {
          note(std::string("waiting code request: ") + e.what());
        }
      });
    }
    if (!silent.waitForEvents("connect", 1, std::chrono::seconds(5))) {
      throw std::runtime_error("no code request reached the silent SMTP server");
    }
    // Past the TLS start of every connection: only the wait is measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu = processCpuSeconds() - cpu0;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::size_t connected = silent.countEvents("connect");
    for (auto& t : waiting) {
      t.join();
    }
    result("pilot.smtp_wait_cpu_pct." + name, 100.0 * cpu / elapsed);
    result("pilot.smtp_wait_cpu_connections." + name, static_cast<double>(connected));
  }
  return 0;
}

}  // namespace velmora::bench
