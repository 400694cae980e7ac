#include "engine/qwen/connect.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace velmora::engine::qwen {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What a TLS record carries at most, less the longest client frame header.
constexpr std::size_t kWriteBufferBytes = 16 * 1024 - 14;

struct OpeningDeadline::State {
  explicit State(const Strand& strand) : timer(strand), resolver(strand) {}
  asio::steady_timer timer;
  tcp::resolver resolver;
  std::shared_ptr<WebSocket> ws;
  bool passed = false;
};

OpeningDeadline::OpeningDeadline(const Strand& strand, std::chrono::steady_clock::time_point at)
    : state_(std::make_shared<State>(strand)), at_(at) {
  state_->timer.expires_at(at);
  // The handler owns the state, so it may run after this object is gone.
  state_->timer.async_wait([state = state_](boost::system::error_code ec) {
    // An error here means release() cancelled the wait: the deadline did not pass, and nothing may
    // be closed.
    if (ec) {
      return;
    }
    state->passed = true;
    state->resolver.cancel();
    if (state->ws) {
      closeNow(*state->ws);
    }
  });
}

// The pending handler keeps the state alive by itself, so without this the timer could still close
// a connection that opened in time.
OpeningDeadline::~OpeningDeadline() { release(); }

void OpeningDeadline::watch(std::shared_ptr<WebSocket> ws) { state_->ws = std::move(ws); }

tcp::resolver& OpeningDeadline::resolver() { return state_->resolver; }

bool OpeningDeadline::passed() const { return state_->passed; }

void OpeningDeadline::release() {
  state_->timer.cancel();
  // A handler already queued when the timer is cancelled can still run; with no connection left in
  // the state it has nothing to close.
  state_->ws.reset();
}

void closeNow(WebSocket& ws) {
  auto& socket = beast::get_lowest_layer(ws).socket();
  // The deadline can fire before a socket is open, and a failed step may close one the deadline
  // has closed already.
  if (!socket.is_open()) {
    return;
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> openWebSocket(
    Strand strand, asio::ssl::context& tls, const Target& target, std::size_t readLimit,
    OpeningDeadline& deadline) {
  auto fail = [&deadline](const std::string& what) -> Error {
    // A step cut short by the deadline fails with whatever error the closed
    // socket gave; the deadline is the cause worth reporting.
    if (deadline.passed()) {
      return ErrDeadlineExceeded;
    }
    return Error::make(what);
  };
  auto ws = std::make_shared<WebSocket>(strand, tls);
  deadline.watch(ws);

  auto [rec, endpoints] = co_await deadline.resolver().async_resolve(
      target.host, target.port, asio::as_tuple(asio::use_awaitable));
  if (rec || deadline.passed()) {
    co_return fail("resolve " + target.host + ": " + rec.message());
  }
  auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(
      endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec || deadline.passed()) {
    closeNow(*ws);
    co_return fail("connect: " + cec.message());
  }
  // Audio goes out in small frames that must not wait for the provider's
  // delayed acknowledgments.
  boost::system::error_code nodelayEc;
  beast::get_lowest_layer(*ws).socket().set_option(asio::ip::tcp::no_delay(true), nodelayEc);

  SSL* ssl = ws->next_layer().native_handle();
  boost::system::error_code addrEc;
  asio::ip::make_address(target.host, addrEc);
  // Server names are sent for host names only; an address is no name.
  if (addrEc && SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) {
    closeNow(*ws);
    co_return Error::make("cannot set the TLS server name");
  }
  ws->next_layer().set_verify_mode(asio::ssl::verify_peer);
  ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(target.host));
  auto [tec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                         asio::as_tuple(asio::use_awaitable));
  if (tec || deadline.passed()) {
    closeNow(*ws);
    co_return fail("TLS handshake: " + tec.message());
  }

  ws->read_message_max(readLimit);
  ws->auto_fragment(false);
  // A client masks what it sends in a buffer of this size, one write per
  // filling: with room for an audio message of up to ~380 ms beside its
  // frame header (what the TLS layer takes in one record), each goes to the
  // provider as one record instead of several.
  ws->write_buffer_bytes(kWriteBufferBytes);
  ws->set_option(websocket::stream_base::decorator(
      [auth = "Bearer " + target.apiKey](websocket::request_type& req) {
        req.set(http::field::authorization, auth);
        // The upgrade carries the provider's credentials and nothing else of ours.
        req.erase(http::field::user_agent);
      }));
  websocket::response_type res;
  auto [hec] = co_await ws->async_handshake(res, target.hostHeader, target.path,
                                            asio::as_tuple(asio::use_awaitable));
  if (hec || deadline.passed()) {
    closeNow(*ws);
    if (hec == websocket::error::upgrade_declined) {
      co_return fail("WebSocket upgrade declined: HTTP " + std::to_string(res.result_int()));
    }
    co_return fail("WebSocket handshake: " + hec.message());
  }
  ws->text(true);
  co_return ws;
}

}  // namespace velmora::engine::qwen
