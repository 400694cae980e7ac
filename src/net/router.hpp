#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace velmora::net {

// Routes by method and exact path. HEAD is answered for GET routes; an unknown
// path gets a plain-text 404, a known path with another method a plain-text
// 405 with an Allow header.
class Router {
 public:
  void add(http::verb method, std::string path, Handler handler);
  boost::asio::awaitable<void> dispatch(Exchange& ex) const;

 private:
  std::map<std::string, std::vector<std::pair<http::verb, Handler>>, std::less<>> routes_;
};

}  // namespace velmora::net
