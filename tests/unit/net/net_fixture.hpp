#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "net/http_server.hpp"
#include "support/wait.hpp"

// A real HttpServer on 127.0.0.1:0 driven by two I/O threads, and small
// clients that talk to it over TCP.
namespace velmora::net::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class ServerHarness {
 public:
  explicit ServerHarness(Handler handler, ServerOptions opts = {})
      : server_(io_.get_executor(), std::move(handler), opts) {
    Error err = server_.listen("127.0.0.1:0");
    if (err) {
      throw std::runtime_error(err.text());
    }
    server_.start();
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~ServerHarness() {
    if (!shutDown_) {
      server_.shutdown(std::chrono::steady_clock::now() + 2s);
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }

  unsigned short port() const { return server_.localEndpoint().port(); }
  void shutdown(std::chrono::steady_clock::time_point deadline) {
    shutDown_ = true;
    server_.shutdown(deadline);
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  HttpServer server_;
  std::vector<std::thread> threads_;
  bool shutDown_ = false;
};

// Runs one client coroutine to completion on the client's own io_context.
template <class T>
T runClient(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    out = std::move(v);
  });
  io.restart();
  // A bound on every client step, so a broken server fails instead of hanging.
  io.run_for(std::chrono::seconds(20));
  if (error) {
    std::rethrow_exception(error);
  }
  if (!out) {
    throw std::runtime_error("client step did not finish");
  }
  return std::move(*out);
}

using ClientResponse = beast::http::response<beast::http::string_body>;

// A plain HTTP/1.1 client over one TCP connection. Every wait is bounded so
// that a broken server fails the test instead of hanging it.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(std::string_view raw) {
    boost::system::error_code ec;
    asio::write(stream_.socket(), asio::buffer(raw), ec);
  }

  void request(beast::http::verb method, std::string target, std::string body = {}) {
    beast::http::request<beast::http::string_body> req{method, target, 11};
    req.set(beast::http::field::host, "127.0.0.1");
    if (!body.empty() || method == beast::http::verb::post) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    beast::http::write(stream_.socket(), req);
  }

  // Reads one response; an error code when the connection ended instead.
  std::pair<boost::system::error_code, ClientResponse> receive(bool head = false) {
    return runClient(io_, receiveOp(head));
  }

  // Waits until the server closes the connection; the time it took, or
  // nullopt when it is still open after limit.
  std::optional<std::chrono::milliseconds> waitClosed(std::chrono::milliseconds limit) {
    return runClient(io_, waitClosedOp(limit));
  }

 private:
  asio::awaitable<std::pair<boost::system::error_code, ClientResponse>> receiveOp(bool head) {
    beast::http::response_parser<beast::http::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    stream_.expires_after(10s);
    auto [ec, n] = co_await beast::http::async_read(stream_, buffer_, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, parser.release()};
  }

  asio::awaitable<std::optional<std::chrono::milliseconds>> waitClosedOp(
      std::chrono::milliseconds limit) {
    // A timer of our own: the stream's expiry would close our side.
    auto start = std::chrono::steady_clock::now();
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer timer(io_, limit);
    auto& socket = stream_.socket();
    timer.async_wait([timedOut, &socket](boost::system::error_code ec) {
      if (!ec) {
        *timedOut = true;
        socket.cancel();
      }
    });
    char buf[4096];
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        timer.cancel();
        if (*timedOut) {
          co_return std::nullopt;
        }
        co_return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      }
    }
  }

  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
};

// True once a GET of target on a fresh connection gets an answer, tried
// again until a server place frees up (20 s at most).
inline bool servedSoon(unsigned short port, const std::string& target) {
  return velmora::test::waitUntil(
      [&] {
        HttpClient next(port);
        next.request(beast::http::verb::get, target);
        return !next.receive().first;
      },
      20s);
}

}  // namespace velmora::net::test
