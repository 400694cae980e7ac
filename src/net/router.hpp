#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace velmora::net {

// What one route lets a request hold.
struct RouteLimits {
  // Body bytes read at most; a longer body reaches the handler cut to this
  // (Exchange::bodyTruncated()). Empty: the server's default.
  std::optional<std::size_t> body;
};

// Routes by method and exact path. HEAD is answered for GET routes; an unknown
// path gets a plain-text 404, a known path with another method a plain-text
// 405 with an Allow header. A route's body is read with its limit just before
// its handler runs; a request that matches no route has its body left unread
// (the connection then closes after the answer).
class Router {
 public:
  void add(http::verb method, std::string path, Handler handler, RouteLimits limits = {});
  // Makes handler the catch-all for GET (and HEAD): a GET on a path without
  // a GET route of its own reaches it. Every path then has a GET route, so
  // no request gets the 404; any other method without a route for it gets
  // the 405, whose Allow names GET and HEAD besides the path's own methods.
  void getFallback(Handler handler, RouteLimits limits = {});
  boost::asio::awaitable<void> dispatch(Exchange& ex) const;
  // Every registered (method, path), by path: what the published API
  // document is held to. The GET fallback is not among them.
  std::vector<std::pair<http::verb, std::string>> routes() const;
  bool hasGetFallback() const { return getFallback_.has_value(); }

 private:
  struct Route {
    http::verb method;
    Handler handler;
    RouteLimits limits;
  };
  std::map<std::string, std::vector<Route>, std::less<>> routes_;
  std::optional<Route> getFallback_;
};

}  // namespace velmora::net
