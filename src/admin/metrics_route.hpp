#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/readiness.hpp"

// GET /metrics: the service's metrics in the Prometheus text format, on the
// admin listener or, without one, on a loopback listener of its own. It needs
// no credential and names nothing personal.
namespace velmora::admin {

// Writes the exposition; it is built on the blocking pool, since refreshing
// the gauges read from the store blocks.
boost::asio::awaitable<void> serveMetrics(net::Exchange& ex, boost::asio::thread_pool& blocking);

// The handler of the listener that serves the metrics without a console:
// GET /metrics, and GET /readyz answered as the client listener answers it,
// so that a standby, which opens no other listener, can say what it is. The
// admin listener's security headers and Host rule, and no other route.
// The probe says "standby" while a standby waits for the database's lock.
net::Handler metricsOnlyHandler(boost::asio::thread_pool& blocking,
                                net::ReadinessProbe readiness);

// VELMORA_METRICS_LISTEN must be a literal loopback IP with a port, written
// differently from the other listeners; otherwise the error's text is the
// fatal line "指标监听必须使用独立回环地址".
Error checkMetricsListen(const std::string& metricsListen, const std::string& clientListen,
                         const std::string& adminListen);

// "Velmora 指标仅在 <address> 内部监听", logged once the listener is open.
std::string metricsListeningLine(const std::string& metricsListen);

}  // namespace velmora::admin
