// velmora_bench SECTION [BACKEND] [SECONDS]
//   charge   sqlite|postgres  ChargeSession through the Store and the raw transaction
//   signin   sqlite|postgres  sign-ins and GET /v1/me per second
//   relay    sqlite|postgres  ten relays under load, per-packet and caption latency, memory
//   healthz  sqlite|postgres  GET /healthz per second in-process, metric updates on and off
//   qwen     sqlite|postgres  the Qwen engine: one stream flat out (captions/s, latency),
//                             ten live relays' CPU beside the simulated engine's
//   pilot    sqlite|postgres  mailed code requests/s; /healthz while mail sends hang
//   admin    sqlite|postgres [ROWS]  admin summary over a ledger of ROWS (and ROWS/10)
//                             rows with peak memory; /healthz during wrong admin logins
//   privacy  sqlite|postgres  retention cleanup of 1,000,000 expired rows while ten relays
//                             stream at live pace; the 31-day export's time and peak memory
//   privacy-backlog  sqlite|postgres  cleanup runs until ten million expired ledger rows are retired
// velmora_bench startup VELMORAD [RUNS]
//   start-up of the release binary to its first /healthz 200 on an existing database
// velmora_bench standby VELMORAD [RUNS]
//   a warm standby's takeover: kill -9 of the active to the first /healthz 200 through nginx
// Results are "RESULT key value" lines on standard output; bench/run.sh tabulates them.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/allocator.hpp"
#include "bench_support.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velmora_bench charge|signin|relay|healthz|qwen|pilot sqlite|postgres [seconds]\n"
               "       velmora_bench admin sqlite|postgres [rows]\n"
               "       velmora_bench privacy|privacy-backlog sqlite|postgres\n"
               "       velmora_bench startup VELMORAD [runs]\n"
               "       velmora_bench standby VELMORAD [runs]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  // The servers in this process allocate as velmorad does.
  velmora::app::tuneAllocator();
  if (argc < 2) {
    return usage();
  }
  const std::string section = argv[1];
  try {
    if (section == "idle-clients") {
      if (argc < 3) {
        return usage();
      }
      return runIdleClients(static_cast<unsigned short>(std::atoi(argv[2])),
                            std::vector<std::string>(argv + 3, argv + argc));
    }
    if (section == "qwen-peer") {
      return runQwenPeer();
    }
    if (argc < 3) {
      return usage();
    }
    if (section == "admin-summary" && argc > 3) {
      const auto b = parseBackend(argv[2]);
      return b ? runAdminSummary(*b, argv[3]) : usage();
    }
    if (section == "privacy-cleanup" && argc > 3) {
      const auto b = parseBackend(argv[2]);
      return b ? runPrivacyCleanup(*b, argv[3]) : usage();
    }
    if (section == "privacy-export" && argc > 5) {
      const auto b = parseBackend(argv[2]);
      return b ? runPrivacyExport(*b, argv[3], argv[4], argv[5]) : usage();
    }
    if (section == "startup") {
      return runStartup(argv[2], argc > 3 ? std::atoi(argv[3]) : 10);
    }
    if (section == "standby") {
      return runStandby(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
    }
    const auto backend = parseBackend(argv[2]);
    if (!backend) {
      return usage();
    }
    const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
    if (section == "charge") {
      return runCharge(*backend, seconds);
    }
    if (section == "signin") {
      return runSignIn(*backend, seconds);
    }
    if (section == "relay") {
      return runRelay(*backend, seconds, "/proc/self/exe");
    }
    if (section == "healthz") {
      return runHealthz(*backend, seconds);
    }
    if (section == "qwen") {
      return runQwen(*backend, seconds, "/proc/self/exe");
    }
    if (section == "pilot") {
      return runPilot(*backend, seconds);
    }
    if (section == "admin") {
      return runAdmin(*backend, argc > 3 ? std::atoll(argv[3]) : 1'000'000, "/proc/self/exe");
    }
    if (section == "privacy") {
      return runPrivacy(*backend, "/proc/self/exe");
    }
    if (section == "privacy-backlog") {
      return runPrivacyBacklog(*backend);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora_bench %s: %s\n", section.c_str(), e.what());
    return 1;
  }
  return usage();
}
