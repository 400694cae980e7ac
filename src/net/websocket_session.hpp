#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "net/http.hpp"
#include "net/websocket.hpp"

// The server side of the upgrade, used by the HTTP connection.
namespace velmora::net::detail {

enum class UpgradeCheck { ok, badRequest, forbidden };

// Whether req is a valid WebSocket upgrade (version 13, a proper key) and
// passes the origin rule: no Origin header, or an Origin URL whose host[:port]
// equals the Host header, ignoring letter case.
UpgradeCheck checkUpgradeRequest(const Request& req);

// Answers the already validated upgrade request with 101 (carrying extra and
// then the decorate headers) and returns the WebSocket, or null when the
// handshake fails. The stream must use a strand executor; the WebSocket runs
// all its operations on it. handshakeTimeout bounds the answer and, later,
// the closing handshake after a protocol failure.
boost::asio::awaitable<std::shared_ptr<WebSocket>> acceptWebSocket(
    boost::beast::tcp_stream stream, const Request& req, http::fields extra, WebSocketOptions opts,
    std::chrono::milliseconds handshakeTimeout);

}  // namespace velmora::net::detail
