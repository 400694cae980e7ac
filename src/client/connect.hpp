#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>

#include "base/error.hpp"
#include "client/service_url.hpp"

// Opening a connection to the service: plain TCP on loopback, or TLS with the
// certificate and the host name verified.
namespace velmora::client {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Every network step (connect, TLS, a request and its answer, the WebSocket
// upgrade, one write) must finish within this time.
inline constexpr std::chrono::seconds kNetworkTimeout{30};

// Client TLS settings: TLS 1.2 or newer, certificates checked against the
// system's trusted authorities (SSL_CERT_FILE and SSL_CERT_DIR apply), or,
// when caFile is given, against the PEM certificates of that file alone.
// ErrCaFile when that file cannot be read or holds no certificate.
Result<std::unique_ptr<boost::asio::ssl::context>> makeTlsContext(const std::string& caFile = {});

// Resolves and connects within kNetworkTimeout, whose deadline stays set on
// the stream for the caller's next steps. Plain connections go to loopback
// addresses only (ErrPlainRemote otherwise). Failures are ErrNetwork.
boost::asio::awaitable<Result<std::unique_ptr<PlainStream>>> connectPlain(
    boost::asio::any_io_executor ex, const ServiceUrl& url);
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> connectTls(
    boost::asio::any_io_executor ex, boost::asio::ssl::context& tls, const ServiceUrl& url);

// Closes the connection at once, without any closing handshake.
void closeNow(PlainStream& s);
void closeNow(TlsStream& s);

}  // namespace velmora::client
