#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace velmora::engine::qwen {

using WebSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// One deadline over every step of opening a provider session: when it
// passes, the name lookup is cancelled and the connection closed, so whatever
// step is waiting fails at once. Lives on the stream's strand.
class OpeningDeadline {
 public:
  OpeningDeadline(const Strand& strand, std::chrono::steady_clock::time_point at);
  ~OpeningDeadline();
  OpeningDeadline(const OpeningDeadline&) = delete;
  OpeningDeadline& operator=(const OpeningDeadline&) = delete;

  // The connection the deadline closes once it exists.
  void watch(std::shared_ptr<WebSocket> ws);
  boost::asio::ip::tcp::resolver& resolver();
  bool passed() const;
  std::chrono::steady_clock::time_point at() const { return at_; }
  // Disarms the deadline; the connection stays open.
  void release();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point at_;
};

// Where and how to open the provider WebSocket.
struct Target {
  std::string host;        // name or address to resolve and verify
  std::string port;        // service port
  std::string hostHeader;  // the Host header: host, and the port when given
  std::string path;        // path and query
  std::string apiKey;
};

// Resolves, connects, verifies the server's certificate for host and opens
// the WebSocket with the Authorization header, within the deadline.
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> openWebSocket(
    Strand strand, boost::asio::ssl::context& tls, const Target& target,
    std::size_t readLimit, OpeningDeadline& deadline);

// Closes the connection at once, without a closing handshake; harmless twice.
void closeNow(WebSocket& ws);

}  // namespace velmora::engine::qwen
