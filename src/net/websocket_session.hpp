#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "net/connection_slots.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

// The server side of the upgrade, used by the HTTP connection.
namespace velmora::net::detail {

enum class UpgradeCheck { ok, badRequest, forbidden };

// Whether req is a valid WebSocket upgrade (version 13, a proper key) and
// passes the origin rule: no Origin header, or exactly one Origin holding
// scheme://host[:port] and nothing else (no user information, path, query or
// fragment) whose host and port are those of the one Host header. Hosts
// compare without regard to letter case and as written (no DNS, no
// normalising of addresses); ports compare as written, so a default port
// matches only when both sides write it or both leave it out. The scheme is
// not compared: behind a proxy that ends TLS the service cannot know it.
UpgradeCheck checkUpgradeRequest(const Request& req);

// Answers the already validated upgrade request with 101 (carrying extra and
// then the decorate headers) and returns the WebSocket, or null when the
// handshake fails. The stream must use a strand executor; the WebSocket runs
// all its operations on it. handshakeTimeout bounds the answer and, later,
// the closing handshake after a protocol failure. The WebSocket keeps the
// connection's slot until it is destroyed.
boost::asio::awaitable<std::shared_ptr<WebSocket>> acceptWebSocket(
    boost::beast::tcp_stream stream, const Request& req, http::fields extra, WebSocketOptions opts,
    std::chrono::milliseconds handshakeTimeout, ConnectionSlots::Slot slot);

}  // namespace velmora::net::detail
