#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // The request; its body is empty until readBody() has read it.
  virtual const Request& request() const = 0;
  // True when the body was longer than the limit it was read with;
  // request().body() then holds only its first part and the connection is
  // closed after the answer.
  virtual bool bodyTruncated() const = 0;

  // True while the header announced a body that readBody() has not read yet.
  // An exchange built with its whole body already in hand has none pending.
  virtual bool bodyPending() const { return false; }
  // Reads the pending body into request().body(): at most `limit` bytes, or
  // the server's default limit when empty; anything longer is cut there
  // (bodyTruncated()) and the rest never read. The whole body must arrive
  // within the server's body deadline. False when it could not be read (the
  // deadline passed, the peer left, the chunked framing was broken): the
  // handler then returns at once and the server closes the connection
  // without the handler's answer. Without a pending body it returns true.
  // A body that no handler reads is never read; the connection then closes
  // after the answer. The router reads it with the route's limit before the
  // route's handler runs.
  virtual boost::asio::awaitable<bool> readBody(std::optional<std::size_t> /*limit*/) {
    co_return true;
  }
  // readBody() with the server's default limit, for handlers used without a router.
  boost::asio::awaitable<bool> readBody() { return readBody(std::nullopt); }

  virtual const boost::asio::ip::tcp::endpoint& remote() const = 0;
  // The address the request arrived at: the listener's own address.
  virtual const boost::asio::ip::tcp::endpoint& local() const = 0;
  virtual Response& response() = 0;

  // Takes the connection over as a WebSocket. Accepts requests without an
  // Origin header or whose Origin names the same host and port as Host (see
  // checkUpgradeRequest); otherwise, or when the request is no valid upgrade
  // or carries a body, writes the refusal itself (403 or 400, with the
  // decorate headers) and returns null. No subprotocol, no
  // compression. Headers already set on response() go on the 101 answer and on
  // the refusals too. After a call the server writes no response for this
  // exchange.
  virtual boost::asio::awaitable<std::shared_ptr<WebSocket>> upgrade(WebSocketOptions opts) = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// Header fields (name, value) that a listener puts on every answer.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
void setHeaders(http::response_header<>& res, const HeaderList& headers);

// Sets status, Content-Type and body on the exchange's response.
void setBody(Response& res, http::status status, std::string contentType, std::string body);

}  // namespace velmora::net
