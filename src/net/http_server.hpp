#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace velmora::net {

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{5000};  // reading one request's header
  std::chrono::milliseconds idleTimeout{60000};   // keep-alive between requests
  // Reading one request's whole body, however steadily it trickles in.
  std::chrono::milliseconds bodyTimeout{10000};
  std::size_t headerLimit = 16384;
  // The body limit of routes and handlers that name none of their own.
  std::size_t bodyLimit = 8192;
  // Open connections at most, WebSockets taken over from this server
  // included. A connection accepted beyond it is closed at once, unanswered,
  // so that the cap and not the descriptor table turns the excess away.
  std::size_t maxConnections = 4096;
  // Set on every answer of this server: the handler finds them already on
  // its response, and the server's own refusals (a malformed request line,
  // an oversized header, ambiguous framing, a missing Host) and the 500 of a
  // failed handler carry them too.
  HeaderList headers;
  // The listener's name in the metrics: "client", "admin" or "metrics".
  std::string listener = "client";
};

// HTTP/1.1 server: one coroutine per connection on its own strand, keep-alive,
// graceful shutdown. Connections taken over by a WebSocket are no longer the
// server's and are not waited for, but they count against maxConnections
// until closed. The io_context behind the executor must outlive the server.
// Handlers run once the header is in; the body is read when a handler (or
// the router, with the route's limit) asks for it, and must arrive within
// bodyTimeout. A request whose framing could smuggle a second request (a
// Transfer-Encoding not ending in chunked, a folded header line) gets 400 and
// the connection closes. Writing an answer fails when the peer makes no
// progress for idleTimeout.
class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor ex, Handler handler, ServerOptions opts = {});
  // Accepts on the first executor and spreads connections over all of them,
  // e.g. one single-threaded I/O context per core.
  HttpServer(std::vector<boost::asio::any_io_executor> executors, Handler handler,
             ServerOptions opts = {});
  ~HttpServer();

  // Opens the listener on "host:port" (IPv6 hosts in brackets). Port 0 picks one.
  Error listen(const std::string& hostPort);
  boost::asio::ip::tcp::endpoint localEndpoint() const;
  // Starts accepting; returns at once.
  void start();
  // Stops accepting, closes idle connections, and waits until active requests
  // have answered or the deadline has passed (then closes them). Thread-safe;
  // blocks the caller, so never call it on an I/O thread.
  void shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::net
