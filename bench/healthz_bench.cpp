// GET /healthz per second from keep-alive clients against the client API served
// in-process, with metric updates on and off in alternating windows, so that a
// drift in the machine's speed weighs on both alike.
#include <stdexcept>
#include <vector>

#include "base/metrics.hpp"
#include "bench_support.hpp"
#include "engine/mock/mock_stream.hpp"

namespace velmora::bench {

namespace {

constexpr int kClients = 8;
constexpr int kWindows = 4;  // of each kind

}  // namespace

int runHealthz(Backend backend, double seconds) {
  engine::MockStreamFactory engine;
  BenchServer server(backend, engine);
  HealthzLoad load(server.port(), kClients);
  load.rate(0.5);  // warm-up
  const double window = std::max(0.25, seconds / (2 * kWindows));
  std::vector<double> on;
  std::vector<double> off;
  for (int i = 0; i < kWindows; ++i) {
    metrics::setUpdating(true);
    on.push_back(load.rate(window));
    metrics::setUpdating(false);
    off.push_back(load.rate(window));
  }
  metrics::setUpdating(true);
  if (load.failed() > 0) {
    throw std::runtime_error("a /healthz request failed under load");
  }
  const double rpsOn = median(on);
  const double rpsOff = median(off);
  note("healthz: metrics on " + std::to_string(rpsOn) + "/s, off " + std::to_string(rpsOff) +
       "/s, medians of " + std::to_string(kWindows) + " windows of " + std::to_string(window) +
       " s");
  const std::string name(backendName(backend));
  result("healthz_metrics.rps_on." + name, rpsOn);
  result("healthz_metrics.rps_off." + name, rpsOff);
  return 0;
}

}  // namespace velmora::bench
