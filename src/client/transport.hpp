#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/service_url.hpp"
#include "client/ws_connection.hpp"

// The client's one way to the service: HTTP requests and the WebSocket, over
// plain TCP or TLS as the service address says, on an io_context that the
// calling thread runs for the length of one task.
namespace velmora::client {

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

class Transport {
 public:
  // tls: the settings of https:// connections (makeTlsContext).
  Transport(ServiceUrl url, std::unique_ptr<boost::asio::ssl::context> tls);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const ServiceUrl& url() const { return url_; }
  boost::asio::io_context& io() { return io_; }

  // Runs the task to its end on the calling thread, which is the I/O thread
  // meanwhile; blocking work belongs before or after a run, never inside.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) {
        result.emplace(std::move(value));
      }
    });
    io_.restart();
    io_.run();
    // Only programming errors throw; they end the program as they would anywhere.
    if (failure) {
      std::rethrow_exception(failure);
    }
    return std::move(*result);
  }

  // One request on a fresh connection; a JSON body when body is not empty, a
  // bearer token when given. Any HTTP status is an answer; failures to get
  // one are ErrNetwork.
  boost::asio::awaitable<Result<HttpAnswer>> request(boost::beast::http::verb method,
                                                     std::string_view apiPath, std::string body,
                                                     std::string bearer);

  // Opens the WebSocket at apiPath with the bearer token. A refused token is
  // ErrAccessRejected.
  boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> openWebSocket(
      std::string_view apiPath, std::string bearer);

 private:
  ServiceUrl url_;
  boost::asio::io_context io_{1};
  std::unique_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace velmora::client
