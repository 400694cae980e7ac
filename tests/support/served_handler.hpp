#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/http_server.hpp"

namespace velmora::test {

// A handler served on 127.0.0.1, on a free port, by two I/O threads. Stopping
// takes two steps, shutdown() and then stop(), so that a harness can wind down
// its own work in between and join its blocking pool after; the server and
// the I/O context (with any abandoned handlers) go with this object, so a
// harness declares it after everything the handler refers to.
class ServedHandler {
 public:
  explicit ServedHandler(net::Handler handler, net::ServerOptions opts = {})
      : http_(ioc_.get_executor(), std::move(handler), std::move(opts)) {
    if (Error e = http_.listen("127.0.0.1:0")) {
      throw std::runtime_error(e.text());
    }
    http_.start();
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { ioc_.run(); });
    }
  }
  ServedHandler(const ServedHandler&) = delete;
  ServedHandler& operator=(const ServedHandler&) = delete;
  ~ServedHandler() { stop(); }

  unsigned short port() const { return http_.localEndpoint().port(); }
  // Stops accepting and waits for active requests until the deadline.
  void shutdown(std::chrono::steady_clock::time_point deadline) { http_.shutdown(deadline); }
  // Stops the I/O threads; whatever is still queued on them is abandoned.
  void stop() {
    ioc_.stop();
    for (auto& t : threads_) {
      t.join();
    }
    threads_.clear();
  }

 private:
  // Destroyed in reverse: the server before the I/O context it runs on.
  boost::asio::io_context ioc_;
  net::HttpServer http_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::test
