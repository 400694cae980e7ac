#include "net/router.hpp"

#include <algorithm>

namespace velmora::net {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

void Router::add(http::verb method, std::string path, Handler handler, RouteLimits limits) {
  routes_[std::move(path)].push_back(Route{method, std::move(handler), limits});
}

void Router::getFallback(Handler handler, RouteLimits limits) {
  getFallback_ = Route{http::verb::get, std::move(handler), limits};
}

std::vector<std::pair<http::verb, std::string>> Router::routes() const {
  std::vector<std::pair<http::verb, std::string>> out;
  for (const auto& [path, handlers] : routes_) {
    for (const auto& r : handlers) {
      out.emplace_back(r.method, path);
    }
  }
  return out;
}

boost::asio::awaitable<void> Router::dispatch(Exchange& ex) const {
  static const std::vector<Route> kNoRoutes;
  const Request& req = ex.request();
  auto route = routes_.find(pathOf(req.target()));
  const auto& handlers = route == routes_.end() ? kNoRoutes : route->second;
  http::verb method = req.method();
  const Route* match = nullptr;
  for (const auto& r : handlers) {
    if (r.method == method) {
      match = &r;
      break;
    }
  }
  if (!match && method == http::verb::head) {
    // HEAD runs the GET handler; the server leaves the body out.
    for (const auto& r : handlers) {
      if (r.method == http::verb::get) {
        match = &r;
        break;
      }
    }
  }
  if (!match && getFallback_ && (method == http::verb::get || method == http::verb::head)) {
    match = &*getFallback_;
  }
  // Only status, body, Content-Type and Allow are set here, so headers that a
  // wrapper put on the response before dispatching stay on 404 and 405.
  if (!match && handlers.empty() && !getFallback_) {
    setBody(ex.response(), http::status::not_found, kPlainText, "404 page not found\n");
    co_return;
  }
  if (match) {
    // The route is known only now, so its body is read only now: never more
    // than this route can take.
    if (ex.bodyPending() && !co_await ex.readBody(match->limits.body)) {
      co_return;
    }
    co_await match->handler(ex);
    co_return;
  }

  std::vector<std::string> allowed;
  if (getFallback_) {
    allowed = {"GET", "HEAD"};
  }
  for (const auto& r : handlers) {
    allowed.emplace_back(http::to_string(r.method));
    if (r.method == http::verb::get) {
      allowed.emplace_back("HEAD");
    }
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) {
      allow += ", ";
    }
    allow += m;
  }
  ex.response().set(http::field::allow, allow);
  setBody(ex.response(), http::status::method_not_allowed, kPlainText, "Method Not Allowed\n");
}

}  // namespace velmora::net
