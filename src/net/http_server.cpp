/*
 * Binds the listener, accepts sockets and ends the server, all on a core that the accept loop and
 * the connections share. listen() runs on the calling thread and must succeed before start(), or
 * the accept loop ends at its first error. Each admitted socket then lives in its own connection
 * coroutine, and stopping sets flags first, then posts the closes to the strands that own the
 * sockets.
 */
#include "net/http_server.hpp"

#include "net/http_connection.hpp"

namespace velmora::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace detail {

asio::awaitable<void> acceptLoop(std::shared_ptr<ServerCore> core) {
  auto backoff = 5ms;
  for (;;) {
    // Successive accepts take the executors in turn: with three, sockets land on 0, 1, 2, 0. The
    // counter needs no lock because this loop runs on acceptStrand.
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
      // Repeated failures wait 5, 10, 20 ms and so on up to 640 ms, then 1 s each time.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    auto slot = ConnectionSlots::take(core->slots);
    if (!slot) {
      // Over the cap: closed at once and unanswered, which costs nothing to
      // read or write, so the connections within the cap keep being served.
      error_code ignored;
      socket.close(ignored);
      metrics::metrics().connectionsRefused.inc();
      continue;
    }
    auto conn = std::make_shared<Connection>(core, std::move(socket), std::move(*slot));
    // Refusing here keeps a late accept from slipping in after shutdown has collected the
    // connections to close.
    if (!core->track(conn)) {
      continue;  // shutting down; the socket closes with conn
    }
    // The coroutine's argument keeps the connection alive, since the core tracks it only weakly.
    asio::co_spawn(conn->executor(), Connection::run(conn), asio::detached);
  }
}

}  // namespace detail

struct HttpServer::Impl : detail::ServerCore {
  using ServerCore::ServerCore;
  // Set by shutdown() alone, whereas the destructor also sets shuttingDown; it tells the
  // destructor that nothing is left to do.
  bool shutDown = false;  // guarded by mu
};

HttpServer::HttpServer(asio::any_io_executor ex, Handler handler, ServerOptions opts)
    : impl_(std::make_shared<Impl>(ex, std::move(handler), opts)) {
  impl_->connectionExecutors.push_back(std::move(ex));
}

HttpServer::HttpServer(std::vector<asio::any_io_executor> executors, Handler handler,
                       ServerOptions opts)
    : impl_(std::make_shared<Impl>(executors.at(0), std::move(handler), opts)) {
  // An empty list has already thrown at executors.at(0), so the modulo in the accept loop never
  // divides by zero.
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
  // The captured pointer keeps the core alive until the close has run, even though the server
  // object is gone by then.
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
  // The whole text must be digits in range: "80x" stops at the x, and "70000" parses but is too
  // large.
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
  // Closing lets a later listen() open the acceptor again.
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail(ec.message());
  }
  // Read back from the socket, so that port 0 yields the port the system picked.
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
        // An active connection fails this exchange and is left to finish its request until the
        // deadline.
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
    // Waiting releases mu, so that connections can remove themselves meanwhile.
    core.cv.wait_until(lock, deadline, [&] { return core.conns.empty(); });
    for (auto& [ptr, tracked] : core.conns) {
      if (auto c = tracked.conn.lock()) {
        remaining.push_back(std::move(c));
      }
    }
  }
  // Past the deadline: cut off whatever is still running.
  for (auto& c : remaining) {
    // This only posts the close, so shutdown() returns without waiting for these connections to
    // end.
    c->closeFromOutside();
  }
}

}  // namespace velmora::net
