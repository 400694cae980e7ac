#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace velmora::net {

// Why a WebSocket operation failed.
extern const Error
    ErrWebSocketTimeout;  // "websocket timeout": the deadline passed (connection closed)
extern const Error ErrWebSocketClosed;  // "websocket closed": closed by either side, or broken
extern const Error ErrWebSocketTooBig;  // "websocket message too big": closed with 1009

// A server-side WebSocket connection. All operations are coroutines that run
// on the connection's strand. Writes are serialised internally (one writer at
// a time, in arrival order), so several tasks may write concurrently.
class WebSocket {
 public:
  struct Message {
    bool text = false;
    std::string data;
  };
  virtual ~WebSocket() = default;

  // Reads one message. Fails on timeout, on a closed connection and on a
  // message over the read limit (closed with 1009). A failed read leaves the
  // connection closed. One read at a time.
  virtual boost::asio::awaitable<Result<Message>> read(std::chrono::milliseconds timeout) = 0;
  // Writes one text message; waiting for the turn and the write itself must
  // finish within timeout, or the write fails (and the connection is closed).
  virtual boost::asio::awaitable<Error> writeText(std::string text,
                                                  std::chrono::milliseconds timeout) = 0;
  // Closes the TCP connection at once, without a closing handshake. Safe from
  // any thread; never blocks; pending reads and writes fail.
  virtual void closeNow() = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
};

}  // namespace velmora::net
