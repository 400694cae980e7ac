#include "net/router.hpp"

#include <algorithm>

namespace velmora::net {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

void Router::add(http::verb method, std::string path, Handler handler) {
  routes_[std::move(path)].emplace_back(method, std::move(handler));
}

boost::asio::awaitable<void> Router::dispatch(Exchange& ex) const {
  const Request& req = ex.request();
  auto route = routes_.find(pathOf(req.target()));
  // Only status, body, Content-Type and Allow are set here, so headers that a
  // wrapper put on the response before dispatching stay on 404 and 405.
  if (route == routes_.end()) {
    setBody(ex.response(), http::status::not_found, kPlainText, "404 page not found\n");
    co_return;
  }
  const auto& handlers = route->second;
  http::verb method = req.method();
  const Handler* match = nullptr;
  for (const auto& [m, h] : handlers) {
    if (m == method) {
      match = &h;
      break;
    }
  }
  if (!match && method == http::verb::head) {
    // HEAD runs the GET handler; the server leaves the body out.
    for (const auto& [m, h] : handlers) {
      if (m == http::verb::get) {
        match = &h;
        break;
      }
    }
  }
  if (match) {
    co_await (*match)(ex);
    co_return;
  }

  std::vector<std::string> allowed;
  for (const auto& [m, h] : handlers) {
    allowed.emplace_back(http::to_string(m));
    if (m == http::verb::get) {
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
