#include "net/http_server.hpp"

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
#include <unordered_map>
#include <vector>

#include "net/ip.hpp"
#include "net/websocket_session.hpp"

namespace velmora::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace detail {

class Connection;

// State shared by the listener and its connections; outlives both through
// shared ownership, so a connection never touches a destroyed server.
struct ServerCore {
  ServerCore(asio::any_io_executor executor, Handler h, ServerOptions o)
      : ex(std::move(executor)),
        handler(std::move(h)),
        opts(o),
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
  asio::strand<asio::any_io_executor> acceptStrand;
  tcp::acceptor acceptor;  // used on acceptStrand once started
  tcp::endpoint local;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;                      // signalled when conns shrinks
  std::unordered_map<Connection*, Tracked> conns;  // guarded by mu
  bool shuttingDown = false;                       // guarded by mu
};

namespace {

constexpr std::size_t kReadChunk = 4096;
// How long a closing connection keeps draining unread input, so that the
// peer gets our last answer instead of a reset.
constexpr auto kLingerTime = 500ms;
// Bounds writing an upgrade answer or refusal.
constexpr std::chrono::milliseconds kUpgradeTimeout = 5s;
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// Failures that only mean the peer went away or we closed the socket.
bool isNoise(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
         ec == beast::error::timeout || ec == beast::http::error::end_of_stream ||
         ec == beast::http::error::partial_message;
}

}  // namespace

class ConnectionExchange;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerCore> core, tcp::socket socket)
      : core_(std::move(core)), stream_(std::move(socket)) {
    error_code ec;
    remote_ = stream_.socket().remote_endpoint(ec);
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

 private:
  asio::awaitable<void> serve();
  asio::awaitable<bool> serveRequest(Clock::time_point headerDeadline);
  asio::awaitable<void> writeSimple(http::status status, std::string body);
  asio::awaitable<void> lingeringClose();

  std::shared_ptr<ServerCore> core_;
  beast::tcp_stream stream_;
  tcp::endpoint remote_;
  beast::flat_buffer buffer_;
  std::string writeBuf_;  // the answer being written, reused between requests
  // Touched only on the connection's strand.
  bool upgraded_ = false;
  bool refusedUpgrade_ = false;
};

class ConnectionExchange final : public Exchange {
 public:
  ConnectionExchange(Connection& conn, const Request& req, bool truncated,
                     const tcp::endpoint& remote)
      : conn_(conn), req_(req), truncated_(truncated), remote_(remote) {}

  const Request& request() const override { return req_; }
  bool bodyTruncated() const override { return truncated_; }
  const tcp::endpoint& remote() const override { return remote_; }
  Response& response() override { return res_; }
  asio::awaitable<std::shared_ptr<WebSocket>> upgrade(WebSocketOptions opts) override {
    return conn_.upgrade(*this, std::move(opts));
  }

  // Set by upgrade(): the server writes no response for this exchange.
  bool taken = false;

 private:
  Connection& conn_;
  const Request& req_;
  bool truncated_;
  const tcp::endpoint& remote_;
  Response res_;
};

bool ServerCore::track(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu);
  if (shuttingDown) {
    return false;
  }
  conns.emplace(conn.get(), Tracked{conn});
  return true;
}

void ServerCore::untrack(Connection* conn) {
  std::lock_guard lock(mu);
  if (conns.erase(conn) > 0) {
    cv.notify_all();
  }
}

bool ServerCore::setActive(Connection* conn, bool active) {
  // Lock-free on the request path: shutdown claims idle connections with the
  // same compare-and-swap, so a connection is either claimed or serving.
  if (active) {
    int expected = Connection::kIdle;
    if (!conn->state_.compare_exchange_strong(expected, Connection::kActive)) {
      return false;
    }
    return !stopping.load();
  }
  conn->state_.store(Connection::kIdle);
  return !stopping.load();
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) { co_await self->serve(); }

asio::awaitable<void> Connection::serve() {
  const auto& opts = core_->opts;
  // The first request's header must arrive within the header limit of the
  // accept; later ones get the idle limit to start and then the header limit.
  auto headerDeadline = Clock::now() + opts.headerTimeout;
  bool first = true;
  for (;;) {
    if (buffer_.size() == 0) {
      stream_.expires_at(first ? headerDeadline : Clock::now() + opts.idleTimeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) {
        break;
      }
      buffer_.commit(n);
    }
    if (!first) {
      headerDeadline = Clock::now() + opts.headerTimeout;
    }
    first = false;
    if (!core_->setActive(this, true)) {
      break;
    }
    bool keepAlive = co_await serveRequest(headerDeadline);
    if (upgraded_) {
      // The WebSocket owns the socket now and the server has forgotten us.
      co_return;
    }
    if (!keepAlive || !core_->setActive(this, false)) {
      break;
    }
  }
  co_await lingeringClose();
  core_->untrack(this);
}

asio::awaitable<void> Connection::lingeringClose() {
  auto& socket = stream_.socket();
  if (!socket.is_open()) {
    co_return;
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    stream_.expires_after(kLingerTime);
    char discard[kReadChunk];
    for (;;) {
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(discard),
                                                       asio::as_tuple(asio::use_awaitable));
      if (rec) {
        break;
      }
    }
  }
  stream_.close();
}

asio::awaitable<void> Connection::writeSimple(http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, kPlainText);
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  stream_.expires_after(core_->opts.idleTimeout);
  co_await http::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
}

namespace {

// Status line, fields, blank line and (unless headOnly) the body, as HTTP/1.x bytes.
void serializeResponse(const Response& res, bool withBody, std::string& out) {
  out.clear();
  out.append(res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(res.result_int()));
  out.push_back(' ');
  auto reason = res.reason();
  if (reason.empty()) {
    reason = http::obsolete_reason(res.result());
  }
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& f : res) {
    auto name = f.name_string();
    auto value = f.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  out.append("\r\n");
  if (withBody) {
    out.append(res.body());
  }
}

}  // namespace

asio::awaitable<bool> Connection::serveRequest(Clock::time_point headerDeadline) {
  const auto& opts = core_->opts;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
  // The body limit is applied below, so that an oversized body still
  // reaches the handler cut to the limit.
  parser.body_limit(boost::none);

  // A header that has already arrived whole is parsed on the spot; only an
  // incomplete one waits for more under the header deadline.
  error_code ec;
  parser.eager(false);
  buffer_.consume(parser.put(buffer_.data(), ec));
  if (ec == http::error::need_more) {
    ec = {};
  }
  if (!ec && !parser.is_header_done()) {
    stream_.expires_at(headerDeadline);
    std::tie(ec, std::ignore) = co_await http::async_read_header(
        stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) {
    if (ec == http::error::header_limit) {
      co_await writeSimple(http::status::request_header_fields_too_large,
                           "431 Request Header Fields Too Large");
    } else if (!isNoise(ec)) {
      co_await writeSimple(http::status::bad_request, "400 Bad Request");
    }
    co_return false;
  }

  const auto& header = parser.get();
  if (header.version() >= 11 && header.count(http::field::host) != 1) {
    co_await writeSimple(http::status::bad_request,
                         "400 Bad Request: missing required Host header");
    co_return false;
  }

  bool truncated = false;
  std::string cutBody;
  if (!parser.is_done()) {
    if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      stream_.expires_after(opts.idleTimeout);
      auto [cec, cn] =
          co_await http::async_write(stream_, cont, asio::as_tuple(asio::use_awaitable));
      if (cec) {
        co_return false;
      }
    }
    auto length = parser.content_length();
    if (length && *length > opts.bodyLimit) {
      // Keep only what fits; the rest is never read and the connection
      // closes after the answer.
      truncated = true;
      std::size_t have = std::min(buffer_.size(), opts.bodyLimit);
      cutBody = beast::buffers_to_string(beast::buffers_prefix(have, buffer_.data()));
      buffer_.consume(have);
      while (cutBody.size() < opts.bodyLimit) {
        std::size_t want = std::min(opts.bodyLimit - cutBody.size(), std::size_t{64 * 1024});
        std::size_t old = cutBody.size();
        cutBody.resize(old + want);
        stream_.expires_after(opts.idleTimeout);
        auto [rec, rn] = co_await stream_.async_read_some(asio::buffer(cutBody.data() + old, want),
                                                          asio::as_tuple(asio::use_awaitable));
        cutBody.resize(old + rn);
        if (rec) {
          co_return false;
        }
      }
    } else {
      parser.body_limit(opts.bodyLimit);
      while (!parser.is_done()) {
        // No limit on the whole body, but a peer that stops sending is dropped.
        stream_.expires_after(opts.idleTimeout);
        auto [rec, rn] = co_await http::async_read_some(stream_, buffer_, parser,
                                                        asio::as_tuple(asio::use_awaitable));
        if (rec == http::error::body_limit) {
          truncated = true;
          break;
        }
        if (rec) {
          if (!isNoise(rec)) {
            co_await writeSimple(http::status::bad_request, "400 Bad Request");
          }
          co_return false;
        }
      }
    }
  }

  Request req = parser.release();
  if (truncated && !cutBody.empty()) {
    req.body() = std::move(cutBody);
  }
  ConnectionExchange ex(*this, req, truncated, remote_);
  bool failed = false;
  try {
    co_await core_->handler(ex);
  } catch (const std::exception&) {
    // A handler bug must not take the process down; the client sees a 500.
    failed = true;
  }
  if (ex.taken) {
    co_return !upgraded_ && !refusedUpgrade_;
  }

  Response& res = ex.response();
  if (failed) {
    res = Response{};
    setBody(res, http::status::internal_server_error, kPlainText, "Internal Server Error\n");
  }
  bool keepAlive =
      !truncated && !failed && req.keep_alive() && res.keep_alive() && !core_->stopping.load();
  res.version(req.version() == 10 ? 10 : 11);
  res.keep_alive(keepAlive);
  unsigned code = res.result_int();
  if (code < 200 || code == 204 || code == 304) {
    res.body().clear();
  }
  res.prepare_payload();
  // The answer goes out as one buffer; HEAD sends the header only. Most answers
  // fit the socket buffer at once, so try that before arming the write deadline.
  serializeResponse(res, req.method() != http::verb::head, writeBuf_);
  error_code wec;
  std::size_t written = 0;
  auto& socket = stream_.socket();
  if (!socket.non_blocking()) {
    socket.non_blocking(true, wec);
  }
  if (!wec) {
    written = socket.write_some(asio::buffer(writeBuf_), wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) {
      wec = {};
    }
  }
  if (!wec && written < writeBuf_.size()) {
    stream_.expires_after(opts.idleTimeout);
    std::tie(wec, std::ignore) =
        co_await asio::async_write(stream_, asio::buffer(writeBuf_.data() + written,
                                                         writeBuf_.size() - written),
                                   asio::as_tuple(asio::use_awaitable));
  }
  co_return !wec && keepAlive;
}

asio::awaitable<std::shared_ptr<WebSocket>> Connection::upgrade(ConnectionExchange& ex,
                                                                WebSocketOptions opts) {
  if (ex.taken) {
    co_return nullptr;
  }
  ex.taken = true;
  const Request& req = ex.request();
  // Headers the handler already put on its response go on the upgrade
  // answer as well (the framing ones are the upgrade's own).
  http::fields extra;
  for (const auto& f : ex.response()) {
    switch (f.name()) {
      case http::field::content_length:
      case http::field::transfer_encoding:
      case http::field::connection:
      case http::field::upgrade:
        continue;
      case http::field::unknown:
        extra.insert(f.name_string(), f.value());
        break;
      default:
        extra.insert(f.name(), f.value());
    }
  }

  auto check = detail::checkUpgradeRequest(req);
  if (check != UpgradeCheck::ok) {
    refusedUpgrade_ = true;
    Response res{
        check == UpgradeCheck::forbidden ? http::status::forbidden : http::status::bad_request, 11};
    for (const auto& f : extra) {
      res.insert(f.name(), f.name_string(), f.value());
    }
    if (opts.decorate) {
      opts.decorate(res.base());
    }
    res.set(http::field::content_type, kPlainText);
    res.body() = check == UpgradeCheck::forbidden ? "Forbidden\n" : "Bad Request\n";
    res.keep_alive(false);
    res.prepare_payload();
    stream_.expires_after(kUpgradeTimeout);
    co_await http::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
    co_return nullptr;
  }

  // From here the connection is the WebSocket's: shutdown neither waits for
  // it nor closes it.
  core_->untrack(this);
  upgraded_ = true;
  stream_.expires_never();
  co_return co_await detail::acceptWebSocket(std::move(stream_), req, std::move(extra),
                                             std::move(opts), kUpgradeTimeout);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ServerCore> core) {
  auto backoff = 5ms;
  for (;;) {
    auto [ec, socket] = co_await core->acceptor.async_accept(
        asio::make_strand(core->connectionExecutors[core->nextExecutor++ %
                                                    core->connectionExecutors.size()]),
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !core->acceptor.is_open() ||
          core->stopping.load()) {
        co_return;
      }
      // Out of descriptors and the like: wait a little and try again.
      asio::steady_timer timer(core->acceptStrand, backoff);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    auto conn = std::make_shared<Connection>(core, std::move(socket));
    if (!core->track(conn)) {
      continue;  // shutting down; the socket closes with conn
    }
    asio::co_spawn(conn->executor(), Connection::run(conn), asio::detached);
  }
}

}  // namespace detail

struct HttpServer::Impl : detail::ServerCore {
  using ServerCore::ServerCore;
  bool shutDown = false;  // guarded by mu
};

HttpServer::HttpServer(asio::any_io_executor ex, Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(ex, std::move(handler), opts)) {
  impl_->connectionExecutors.push_back(std::move(ex));
}

HttpServer::HttpServer(std::vector<asio::any_io_executor> executors, Handler handler,
                       ServerOptions opts)
    : impl_(std::make_shared<Impl>(executors.at(0), std::move(handler), opts)) {
  impl_->connectionExecutors = std::move(executors);
}

HttpServer::~HttpServer() {
  // Without a shutdown, stop at once without waiting for anything.
  std::vector<std::shared_ptr<detail::Connection>> conns;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutDown) {
      return;
    }
    impl_->shuttingDown = true;
    for (auto& [ptr, tracked] : impl_->conns) {
      if (auto c = tracked.conn.lock()) {
        conns.push_back(std::move(c));
      }
    }
  }
  impl_->stopping = true;
  asio::post(impl_->acceptStrand, [core = impl_] {
    error_code ec;
    core->acceptor.close(ec);
  });
  for (auto& c : conns) {
    c->closeFromOutside();
  }
}

Error HttpServer::listen(const std::string& hostPort) {
  auto fail = [&](const std::string& why) {
    return Error::make("listen tcp " + hostPort + ": " + why);
  };
  std::string host;
  std::string portText;
  if (!splitHostPort(hostPort, host, portText)) {
    return fail("invalid address");
  }
  unsigned port = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return fail("invalid port");
  }
  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else if (auto ip = parseIp(host)) {
    endpoint = tcp::endpoint(*ip, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl_->ex);
    auto results = resolver.resolve(host, portText, ec);
    if (ec || results.empty()) {
      return fail(ec ? ec.message() : "no address");
    }
    endpoint = results.begin()->endpoint();
  }

  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6() && host.empty()) {
    // An empty host listens on IPv4 and IPv6 alike.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail(ec.message());
  }
  impl_->local = acceptor.local_endpoint(ec);
  return {};
}

tcp::endpoint HttpServer::localEndpoint() const { return impl_->local; }

void HttpServer::start() {
  std::shared_ptr<detail::ServerCore> core = impl_;
  asio::co_spawn(impl_->acceptStrand, detail::acceptLoop(core), asio::detached);
}

void HttpServer::shutdown(Clock::time_point deadline) {
  auto& core = *impl_;
  core.stopping = true;
  asio::post(core.acceptStrand, [keep = impl_] {
    error_code ec;
    keep->acceptor.close(ec);
  });

  std::vector<std::shared_ptr<detail::Connection>> idle;
  {
    std::lock_guard lock(core.mu);
    core.shuttingDown = true;
    core.shutDown = true;
    // A connection marked idle stays idle from now on (setActive refuses),
    // so closing it cannot cut a request short.
    for (auto& [ptr, tracked] : core.conns) {
      if (auto c = tracked.conn.lock()) {
        int expected = detail::Connection::kIdle;
        if (c->state_.compare_exchange_strong(expected, detail::Connection::kClosed)) {
          idle.push_back(std::move(c));
        }
      }
    }
  }
  for (auto& c : idle) {
    c->closeFromOutside();
  }

  std::vector<std::shared_ptr<detail::Connection>> remaining;
  {
    std::unique_lock lock(core.mu);
    core.cv.wait_until(lock, deadline, [&] { return core.conns.empty(); });
    for (auto& [ptr, tracked] : core.conns) {
      if (auto c = tracked.conn.lock()) {
        remaining.push_back(std::move(c));
      }
    }
  }
  // Past the deadline: cut off whatever is still running.
  for (auto& c : remaining) {
    c->closeFromOutside();
  }
}

}  // namespace velmora::net
