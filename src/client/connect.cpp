/*
 * Turns a service URL into a connected stream, plain or TLS, as coroutines that report failures as
 * values. Both connect functions look the host up first, then connect under a deadline; the plain
 * one refuses remote addresses in between, and the TLS one sets up the peer name check before its
 * handshake. The TLS context is built separately and passed in by reference, so it has to exist
 * before connectTls() is called.
 */
#include "client/connect.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/exit_status.hpp"
#include "net/ip.hpp"

namespace velmora::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<Result<tcp::resolver::results_type>> resolve(asio::any_io_executor ex,
                                                             const ServiceUrl& url) {
  tcp::resolver resolver(ex);
  // The resolver has no deadline of its own; a timer cancels it.
  asio::steady_timer deadline(ex, kNetworkTimeout);
  deadline.async_wait([&resolver](boost::system::error_code ec) {
    if (!ec) {
      resolver.cancel();
    }
  });
  // as_tuple returns the error code as a value; use_awaitable alone would throw on a failed
  // lookup.
  auto [ec, results] =
      co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  deadline.cancel();
  // A lookup cut off by the timer ends with an error too, so a timeout is reported like a host
  // that was not found.
  if (ec) {
    co_return because(ErrNetwork, "cannot find " + url.host + ": " + ec.message());
  }
  co_return results;
}

std::string where(const ServiceUrl& url) { return url.hostHeader; }

}  // namespace

Result<std::unique_ptr<asio::ssl::context>> makeTlsContext(const std::string& caFile) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    // A fresh context trusts nothing yet: the file's certificates are all it knows.
    ctx->load_verify_file(caFile, ec);
    if (ec) {
      return because(ErrCaFile, caFile);
    }
  }
  // Without verify_peer a client handshake would succeed even when the certificate or host name
  // check fails.
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  return ctx;
}

asio::awaitable<Result<std::unique_ptr<PlainStream>>> connectPlain(asio::any_io_executor ex,
                                                                   const ServiceUrl& url) {
  auto found = co_await resolve(ex, url);
  if (!found.ok()) {
    co_return found.error();
  }
  // Tokens travel in the clear here, so they must not leave the machine.
  for (const auto& entry : found.value()) {
    // All addresses are checked before connecting, since async_connect may try each in turn. A
    // name with one loopback and one remote address is refused outright.
    if (!net::isLoopback(entry.endpoint().address())) {
      co_return because(ErrPlainRemote, url.host + " is not a loopback address");
    }
  }
  auto stream = std::make_unique<PlainStream>(ex);
  stream->expires_after(kNetworkTimeout);
  auto [ec, ep] =
      co_await stream->async_connect(found.value(), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return because(ErrNetwork, "connect to " + where(url) + ": " + ec.message());
  }
  co_return stream;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> connectTls(asio::any_io_executor ex,
                                                               asio::ssl::context& tls,
                                                               const ServiceUrl& url) {
  auto found = co_await resolve(ex, url);
  if (!found.ok()) {
    co_return found.error();
  }
  auto stream = std::make_unique<TlsStream>(ex, tls);
  auto& tcpLayer = beast::get_lowest_layer(*stream);
  // Set once for both the connect and the handshake. The lookup had its own 30 seconds, so the
  // whole call can take about 60.
  tcpLayer.expires_after(kNetworkTimeout);
  auto [ec, ep] =
      co_await tcpLayer.async_connect(found.value(), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return because(ErrNetwork, "connect to " + where(url) + ": " + ec.message());
  }
  SSL* ssl = stream->native_handle();
  // The parameters belong to ssl and are not freed here. The expected name or address must be set
  // before the handshake, which is when the certificate is checked.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is checked against the certificate's IP entries; a name is
  // also sent as the server name, so a shared host picks the right one.
  if (net::parseIp(url.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
      co_return because(ErrNetwork, "cannot check the certificate of " + url.host);
    }
  } else if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 ||
             SSL_set1_host(ssl, url.host.c_str()) != 1) {
    co_return because(ErrNetwork, "cannot check the certificate of " + url.host);
  }
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
  if (hec) {
    std::string why = hec.message();
    // The handshake error alone does not say what was wrong with a certificate. When verification
    // passed, as with a timeout or a protocol mismatch, the first message is kept.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      why = std::string("certificate not valid: ") + X509_verify_cert_error_string(verify);
    }
    co_return because(ErrNetwork, "TLS with " + where(url) + ": " + why);
  }
  co_return stream;
}

void closeNow(PlainStream& s) {
  auto& socket = s.socket();
  // Makes a second call harmless. Errors below are ignored because the peer may already have
  // dropped the connection.
  if (!socket.is_open()) {
    return;
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Goes straight to the TCP layer, so no TLS close message is sent or waited for.
void closeNow(TlsStream& s) { closeNow(beast::get_lowest_layer(s)); }

}  // namespace velmora::client
