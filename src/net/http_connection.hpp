#pragma once

// The server side of one HTTP connection and the state it shares with its
// listener. Internal to the HTTP server.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "net/connection_slots.hpp"
#include "net/ip.hpp"
#include "net/websocket_session.hpp"

#include "net/http_server.hpp"

namespace velmora::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Connection;

// State shared by the listener and its connections; outlives both through
// shared ownership, so a connection never touches a destroyed server.
struct ServerCore {
  ServerCore(asio::any_io_executor executor, Handler h, ServerOptions o)
      : ex(std::move(executor)),
        handler(std::move(h)),
        opts(o),
        http(&metrics::metrics().http(o.listener)),
        slots(std::make_shared<ConnectionSlots>(o.maxConnections, http->connectionsActive)),
        acceptStrand(asio::make_strand(ex)),
        acceptor(acceptStrand) {}

  struct Tracked {
    std::weak_ptr<Connection> conn;
  };

  // Registers a new connection; false once shutdown has begun.
  bool track(const std::shared_ptr<Connection>& conn);
  // Forgets a connection (closed, or taken over by a WebSocket).
  void untrack(Connection* conn);
  // Marks a connection active or idle; false when it should close instead
  // because the server is shutting down.
  bool setActive(Connection* conn, bool active);

  asio::any_io_executor ex;
  // Connections are spread round-robin over these (one per I/O thread).
  std::vector<asio::any_io_executor> connectionExecutors;
  std::size_t nextExecutor = 0;  // used on acceptStrand only
  Handler handler;
  ServerOptions opts;
  const metrics::HttpListener* http;       // this listener's metrics
  std::shared_ptr<ConnectionSlots> slots;  // every open socket holds one
  asio::strand<asio::any_io_executor> acceptStrand;
  tcp::acceptor acceptor;  // used on acceptStrand once started
  tcp::endpoint local;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;                      // signalled when conns shrinks
  std::unordered_map<Connection*, Tracked> conns;  // guarded by mu
  bool shuttingDown = false;                       // guarded by mu
};


class ConnectionExchange;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> core, tcp::socket socket, ConnectionSlots::Slot slot)
      : core_(std::move(core)), slot_(std::move(slot)), stream_(std::move(socket)) {
    error_code ec;
    remote_ = stream_.socket().remote_endpoint(ec);
    local_ = stream_.socket().local_endpoint(ec);
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Idle between requests, serving one, or claimed by shutdown for closing.
  static constexpr int kIdle = 0;
  static constexpr int kActive = 1;
  static constexpr int kClosed = 2;
  std::atomic<int> state_{kIdle};

  // Serves requests until the connection ends. Takes the connection by
  // value so that the coroutine frame keeps it alive.
  static asio::awaitable<void> run(std::shared_ptr<Connection> self);

  // Closes the socket from any thread; pending reads and writes fail.
  void closeFromOutside() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      // A connection taken over by a WebSocket has given its socket away.
      if (!self->upgraded_) {
        error_code ec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.socket().close(ec);
      }
    });
  }

  asio::awaitable<std::shared_ptr<WebSocket>> upgrade(ConnectionExchange& ex,
                                                      WebSocketOptions opts);
  asio::awaitable<bool> readBody(ConnectionExchange& ex, std::optional<std::size_t> limit);

 private:
  asio::awaitable<void> serve();
  asio::awaitable<bool> serveRequest(Clock::time_point headerDeadline);
  asio::awaitable<void> writeSimple(http::status status, std::string body);
  asio::awaitable<void> lingeringClose();

  std::shared_ptr<ServerCore> core_;
  // This socket's place under the server's connection cap, handed on to the
  // WebSocket on upgrade; declared before the stream so that it is given
  // back only once the socket is shut.
  ConnectionSlots::Slot slot_;
  beast::tcp_stream stream_;
  tcp::endpoint remote_;
  tcp::endpoint local_;
  beast::flat_buffer buffer_;
  std::string writeBuf_;  // the answer being written, reused between requests
  // Touched only on the connection's strand.
  bool upgraded_ = false;
  bool refusedUpgrade_ = false;
};

using RequestParser = http::request_parser<http::string_body>;

class ConnectionExchange final : public Exchange {
 public:
  // Where the request's body stands.
  enum class Body {
    none,       // the request has none
    pending,    // announced, not read (yet)
    read,       // read whole
    truncated,  // read up to the limit; the rest is left unread
    failed,     // the read ended early (deadline, peer gone): no answer
    malformed,  // the chunked framing was broken: answered 400
  };

  ConnectionExchange(Connection& conn, RequestParser& parser, const tcp::endpoint& remote,
                     const tcp::endpoint& local, const HeaderList& headers)
      : conn_(conn),
        parser_(parser),
        remote_(remote),
        local_(local),
        body_(parser.is_done() ? Body::none : Body::pending) {
    setHeaders(res_.base(), headers);
  }

  const Request& request() const override { return parser_.get(); }
  bool bodyTruncated() const override { return body_ == Body::truncated; }
  bool bodyPending() const override { return body_ == Body::pending; }
  asio::awaitable<bool> readBody(std::optional<std::size_t> limit) override {
    return conn_.readBody(*this, limit);
  }
  const tcp::endpoint& remote() const override { return remote_; }
  const tcp::endpoint& local() const override { return local_; }
  Response& response() override { return res_; }
  asio::awaitable<std::shared_ptr<WebSocket>> upgrade(WebSocketOptions opts) override {
    return conn_.upgrade(*this, std::move(opts));
  }

  RequestParser& parser() { return parser_; }
  Body bodyState() const { return body_; }
  // True when nothing of the request is left unread on the stream.
  bool bodyDone() const { return body_ == Body::none || body_ == Body::read; }
  void setBodyState(Body b) { body_ = b; }

  // Set by upgrade(): the server writes no response for this exchange.
  bool taken = false;

 private:
  Connection& conn_;
  RequestParser& parser_;
  const tcp::endpoint& remote_;
  const tcp::endpoint& local_;
  Body body_;
  Response res_;
};


// Accepts connections until the acceptor closes.
asio::awaitable<void> acceptLoop(std::shared_ptr<ServerCore> core);

}  // namespace velmora::net::detail
