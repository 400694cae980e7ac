#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

// The thin HTTP surface the service code sees: a request, a response to fill,
// the peer's address, and the WebSocket upgrade.
namespace velmora::net {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class WebSocket;

struct WebSocketOptions {
  std::size_t readLimit = 65536;  // larger messages close with 1009
  // Headers set on the upgrade response.
  std::function<void(http::response_header<>&)> decorate;
};

// One request/response exchange handed to a handler.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  // True when the body was longer than the server's body limit; request().body()
  // then holds only its first part and the connection is closed after the answer.
  virtual bool bodyTruncated() const = 0;
  virtual const boost::asio::ip::tcp::endpoint& remote() const = 0;
  virtual Response& response() = 0;

  // Takes the connection over as a WebSocket. Accepts requests without an
  // Origin header or whose Origin host equals Host (case ignored); otherwise,
  // or when the request is no valid upgrade, writes the refusal itself (403 or
  // 400, with the decorate headers) and returns null. No subprotocol, no
  // compression. Headers already set on response() go on the 101 answer and on
  // the refusals too. After a call the server writes no response for this
  // exchange.
  virtual boost::asio::awaitable<std::shared_ptr<WebSocket>> upgrade(WebSocketOptions opts) = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// Sets status, Content-Type and body on the exchange's response.
void setBody(Response& res, http::status status, std::string contentType, std::string body);

}  // namespace velmora::net
