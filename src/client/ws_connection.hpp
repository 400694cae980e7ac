#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "client/connect.hpp"
#include "client/service_url.hpp"

// The live translation WebSocket, over plain TCP or TLS alike. One reader and
// one writer may be busy at the same time; both belong to the I/O thread.
namespace velmora::client {

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next message. The connection is watched: when nothing arrives for
  // kNetworkTimeout (a ping goes out halfway), the read fails. Failures,
  // including the service closing the connection, are ErrNetwork.
  virtual boost::asio::awaitable<Result<std::string>> read() = 0;
  // One message; a write that takes longer than kNetworkTimeout closes the
  // connection and fails with ErrNetwork.
  virtual boost::asio::awaitable<Error> writeText(std::string text) = 0;
  virtual boost::asio::awaitable<Error> writeBinary(std::string bytes) = 0;
  // Closes at once, without a closing handshake: pending reads and writes fail.
  virtual void closeNow() = 0;
};

// Upgrades a connected stream at target with the bearer token. A refused
// token is ErrAccessRejected; another refusal is ErrUnexpectedAnswer.
boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> upgradeToWebSocket(
    std::unique_ptr<PlainStream> stream, const ServiceUrl& url, std::string target,
    std::string bearer);
boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> upgradeToWebSocket(
    std::unique_ptr<TlsStream> stream, const ServiceUrl& url, std::string target,
    std::string bearer);

}  // namespace velmora::client
