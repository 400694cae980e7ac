/*
 * Answers a metrics request and builds the handler for a listener that has no console. That
 * handler sets the security headers, checks the Host and then dispatches to a router, whose
 * metrics route calls serveMetrics. The remaining functions check the listen address and word its
 * log line.
 */
#include "admin/metrics_route.hpp"

#include <memory>

#include "admin/console.hpp"
#include "base/metrics.hpp"
#include "net/ip.hpp"
#include "net/readiness.hpp"
#include "net/offload.hpp"
#include "net/router.hpp"

namespace velmora::admin {

boost::asio::awaitable<void> serveMetrics(net::Exchange& ex, boost::asio::thread_pool& blocking) {
  std::string text =
      co_await net::offload(blocking, [] { return metrics::metrics().exposition(); });
  net::setBody(ex.response(), net::http::status::ok,
               std::string(metrics::kExpositionContentType), std::move(text));
}

// The routes hold the pool by reference, so it must outlive the returned handler.
net::Handler metricsOnlyHandler(boost::asio::thread_pool& blocking,
                                net::ReadinessProbe readiness) {
  auto router = std::make_shared<net::Router>();
  router->add(
      net::http::verb::get, "/metrics",
      [&blocking](net::Exchange& ex) { return serveMetrics(ex, blocking); },
      net::RouteLimits{.body = 0});
  router->add(
      net::http::verb::get, "/readyz",
      [&blocking, readiness = std::move(readiness)](net::Exchange& ex) {
        return net::answerReadiness(ex, blocking, readiness);
      },
      net::RouteLimits{.body = 0});
  // Copies of the handler share one router. The captures live in the closure, not the coroutine
  // frame, so the handler must outlive each call.
  return [router](net::Exchange& ex) -> boost::asio::awaitable<void> {
    // Set before the Host check, so a refusal carries these headers too.
    net::setHeaders(ex.response().base(), securityHeaders());
    if (refusedMisdirected(ex)) {
      co_return;
    }
    co_await router->dispatch(ex);
  };
}

Error checkMetricsListen(const std::string& metricsListen, const std::string& clientListen,
                         const std::string& adminListen) {
  // The admin listener's own rule, and apart from the admin listener as well.
  std::string host;
  std::string port;
  if (checkAdminListen(metricsListen, clientListen) || metricsListen == adminListen ||
      !net::splitHostPort(metricsListen, host, port) || port.empty()) {
    return Error::make("指标监听必须使用独立回环地址");
  }
  return {};
}

std::string metricsListeningLine(const std::string& metricsListen) {
  return "Velmora 指标仅在 " + metricsListen + " 内部监听";
}

}  // namespace velmora::admin
