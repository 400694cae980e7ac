#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "net/http.hpp"

namespace velmora::net {

// Whether this instance can serve: empty when it can, else the reason code.
// Blocking; bounded by the context's deadline.
using ReadinessProbe = std::function<std::string(const Ctx& ctx)>;
inline constexpr std::chrono::milliseconds kReadyTimeout{1000};

// GET /readyz: asks the probe off the I/O threads, under `timeout`, and
// answers 200 {"status":"ready"} or 503 {"status":"not_ready","reason":...}.
// Without a probe the instance is ready.
boost::asio::awaitable<void> answerReadiness(Exchange& ex, boost::asio::thread_pool& blocking,
                                             const ReadinessProbe& probe,
                                             std::chrono::milliseconds timeout = kReadyTimeout);

}  // namespace velmora::net
