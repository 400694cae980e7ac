// velmora_bench SECTION [BACKEND] [SECONDS]
//   charge   sqlite|postgres  ChargeSession through the Store and the raw transaction
//   signin   sqlite|postgres  sign-ins and GET /v1/me per second
//   relay    sqlite|postgres  ten relays under load, per-packet and caption latency, memory
// velmora_bench startup VELMORAD [RUNS]
//   start-up of the release binary to its first /healthz 200 on an existing database
// Results are "RESULT key value" lines on standard output; bench/run.sh tabulates them.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velmora_bench charge|signin|relay sqlite|postgres [seconds]\n"
               "       velmora_bench startup VELMORAD [runs]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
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
    if (argc < 3) {
      return usage();
    }
    if (section == "startup") {
      return runStartup(argv[2], argc > 3 ? std::atoi(argv[3]) : 10);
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora_bench %s: %s\n", section.c_str(), e.what());
    return 1;
  }
  return usage();
}
